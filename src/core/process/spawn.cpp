#include "core/process/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

extern char** environ;

namespace quellmar::core::process_detail {

std::vector<std::string> child_environment(const ProcessOptions& options) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string name(entry.substr(0, eq));
    if (options.env_overlay.count(name) != 0) continue;
    env.emplace_back(entry);
  }
  for (const auto& [name, value] : options.env_overlay) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

Result<std::string> resolve_program(const ProcessOptions& options, const std::vector<std::string>& env) {
  std::string program = options.program.string();
  if (program.empty()) return Error{os_error(ENOENT)};
  if (program.find('/') != std::string::npos) return program;
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& entry : env) {
    if (entry.rfind("PATH=", 0) == 0) {
      path = entry.substr(5);
      break;
    }
  }
  int last_error = ENOENT;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      last_error = EACCES;
    }
    start = end + 1;
  }
  return Error{os_error(last_error)};
}

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error{os_error(errno)};
#ifdef F_SETPIPE_SZ
  // Agents stream a lot through these pipes; a 1 MiB buffer (the usual
  // unprivileged maximum) means far fewer wake-ups than the default 64 KiB.
  // Failure just keeps the default.
  (void)::fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);
#endif
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

namespace {

[[noreturn]] void exec_child(const SpawnPlan& plan, int report) {
  // Default handling for every signal (this process ignores SIGPIPE and
  // may handle others), nothing blocked once it runs the program.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &dfl, nullptr);
  }
  // What failed goes to the parent through `report`, which closes by itself
  // when the program runs (close-on-exec).
  auto fail = [report](int err) {
    (void)!::write(report, &err, sizeof err);
    ::_exit(127);
  };
  if (plan.own_group && ::setpgid(0, 0) != 0) fail(errno);
  if (plan.end_with_parent) {
    // Ended when the thread that started it ends: with this process, also
    // when it is killed and cannot end it itself.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) fail(errno);
    if (::getppid() != plan.parent) ::_exit(127);
  }
  if (plan.stdin_fd >= 0) {
    if (::dup2(plan.stdin_fd, 0) < 0) fail(errno);
  } else {
    // Never this process's own standard input: a child reading it would take
    // what is meant for the application (a terminal, a supervisor's pipe),
    // and one that set it non-blocking would change it for both.
    const int null = ::open("/dev/null", O_RDONLY);
    if (null < 0) fail(errno);
    if (null != 0 && (::dup2(null, 0) < 0 || ::close(null) != 0)) fail(errno);
  }
  if (plan.stdout_fd >= 0 && ::dup2(plan.stdout_fd, 1) < 0) fail(errno);
  if (plan.stderr_fd >= 0 && ::dup2(plan.stderr_fd, 2) < 0) fail(errno);
  // Nothing but the three standard streams reaches the child, whatever some
  // library opened without close-on-exec (our own pipes are close-on-exec
  // where the kernel cannot close the range).
  const auto kept = static_cast<unsigned>(report);
  if (kept > 3) (void)::syscall(SYS_close_range, 3U, kept - 1, 0U);
  (void)::syscall(SYS_close_range, kept + 1, ~0U, 0U);
  if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) fail(errno);
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.path, plan.argv, plan.envp);
  fail(errno);
  ::_exit(127);
}

}  // namespace

int spawn(const SpawnPlan& plan, pid_t& pid) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  // No signal handler may run in the child while it shares our memory.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t child = ::vfork();
  if (child == 0) exec_child(plan, report[1]);
  const int vfork_error = child < 0 ? errno : 0;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(report[1]);
  if (vfork_error != 0) {
    ::close(report[0]);
    return vfork_error;
  }
  // Nothing to read once the program runs; the errno of the step that
  // failed otherwise.
  int error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof error) && error != 0) {
    reap_blocking(child);
    return error;
  }
  pid = child;
  return 0;
}

}  // namespace quellmar::core::process_detail
