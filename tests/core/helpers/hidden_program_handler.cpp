// A desktop handler's stand-in for the child process tests. It starts the
// real program, which leaves the handler's session and makes itself
// non-dumpable (as programs that hold keys do), so that only a process that
// may trace it can read its environment. The handler writes its own pid and
// the program's to its standard output once the program has done both, and
// ends.
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>

int main() {
  int ready[2];
  if (::pipe(ready) != 0) return 1;
  const pid_t program = ::fork();
  if (program < 0) return 1;
  if (program == 0) {
    ::close(ready[0]);
    (void)::setsid();
    (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    (void)!::write(ready[1], "x", 1);
    ::close(ready[1]);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char done = 0;
  if (::read(ready[0], &done, 1) != 1) return 1;
  std::printf("%d %d\n", static_cast<int>(::getpid()), static_cast<int>(program));
  return 0;
}
