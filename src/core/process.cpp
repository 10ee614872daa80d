#include "core/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "core/channel.hpp"

extern char** environ;

namespace quellmar::core {

namespace asio = boost::asio;
using asio::posix::stream_descriptor;

namespace {

constexpr std::size_t kReadChunk = 256 * 1024;
constexpr std::string_view kTimedOutPrefix = "command timed out";

std::string os_error(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

// Writes to a pipe whose reader has gone must fail with EPIPE rather than
// end the application (also when no Runtime was made, as in small tools).
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

ExitStatus decode_wait_status(int status) {
  ExitStatus out;
  if (WIFEXITED(status)) {
    out.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.signal = WTERMSIG(status);
  }
  return out;
}

// Blocks until `pid` is reaped; EINTR is retried.
void reap_blocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// The child's environment: the parent's, minus every overlay name, plus the
// overlay's set values. The parent's own environment is only read.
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

// Resolves a bare program name through the search path the child will see.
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

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() { return std::exchange(fd, -1); }
};

struct Pipe {
  Fd read, write;
};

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

// ---- descendants ----------------------------------------------------------
//
// A child started with `end_descendants` carries "QUELLMAR_PROCESS_LINE=<id>"
// in its environment, and so does everything it starts unless that clears
// its environment. Ending the child's group also ends every process that
// carries its line, wherever in the process tree it went.

constexpr std::string_view kLineVariable = "QUELLMAR_PROCESS_LINE";
std::atomic<std::uint64_t> next_line_number{0};

std::string new_line_entry() {
  return std::string(kLineVariable) + "=" + std::to_string(::getpid()) + "." +
         std::to_string(next_line_number.fetch_add(1) + 1);
}

std::string read_small_file(const std::string& path) {
  // Plain reads: a process that ends while its /proc files are read makes the
  // read fail (ESRCH), which a stream buffer would throw out of its iterator.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      if (got < 0) text.clear();
      break;
    }
  }
  ::close(fd);
  return text;
}

// Whether the environment of `pid` holds `entry`.
bool environment_holds(pid_t pid, const std::string& entry) {
  const std::string environment = read_small_file("/proc/" + std::to_string(pid) + "/environ");
  for (std::size_t at = 0; at < environment.size();) {
    const std::size_t stop = std::min(environment.find('\0', at), environment.size());
    if (std::string_view(environment).substr(at, stop - at) == entry) return true;
    at = stop + 1;
  }
  return false;
}

// Every pid under /proc.
std::vector<pid_t> all_pids() {
  std::vector<pid_t> pids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  while (dirent* d = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(d->d_name, &end, 10);
    if (pid > 0 && *end == '\0') pids.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return pids;
}

// What /proc/<pid>/stat says of a process: its parent, group, whether it has
// ended (a zombie) and when it started (clock ticks since boot: with the pid,
// which process it is).
struct ProcState {
  pid_t parent = 0;
  pid_t group = 0;
  bool zombie = false;
  std::uint64_t started = 0;
};
std::optional<ProcState> proc_state(pid_t pid) {
  const std::string stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return std::nullopt;
  ProcState state;
  state.zombie = stat[close + 2] == 'Z' || stat[close + 2] == 'X';
  // The fields after the name, from the state (the third) on.
  const char* at = stat.c_str() + close + 4;
  char* end = nullptr;
  state.parent = static_cast<pid_t>(std::strtol(at, &end, 10));
  state.group = static_cast<pid_t>(std::strtol(end, &end, 10));
  for (int field = 6; field < 22; ++field) (void)std::strtoull(end, &end, 10);
  state.started = std::strtoull(end, &end, 10);
  return state;
}

// What this process knows of the children it starts, for telling the
// descendants of a line that were handed to it (it is their subreaper)
// from its own children.
struct Children {
  std::mutex m;
  // Children started here and not reaped yet. A start holds `m` from the
  // spawn until its pid is in, so a process found without `m` held and
  // not in here under `m` is none of them.
  std::set<pid_t> started;
  // The lines whose leader still runs, with the leader's start.
  std::vector<std::pair<std::string, std::uint64_t>> live_lines;
  // The other children (commands, and programs left running): when each
  // started and, once reaped, ended. What was handed here and started while
  // one of them ran may be theirs (a daemon that a start command forks and
  // leaves behind, meant to outlive it), and is spared.
  struct LeftRunning {
    pid_t pid = 0;
    std::uint64_t started = 0;
    std::uint64_t ended = UINT64_MAX;
  };
  std::vector<LeftRunning> left_running;
};

// Now, in the clock ticks since boot that process start times are given in.
std::uint64_t ticks_now() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const auto per_second = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  return static_cast<std::uint64_t>(now.tv_sec) * per_second +
         static_cast<std::uint64_t>(now.tv_nsec) / (1'000'000'000 / per_second);
}
Children& children() {
  static auto* known = new Children;  // never destroyed: detached reapers use it at exit
  return *known;
}
void forget_started(pid_t pid) {
  std::lock_guard lock(children().m);
  children().started.erase(pid);
  for (auto& left : children().left_running) {
    if (left.pid == pid && left.ended == UINT64_MAX) left.ended = ticks_now() + 1;
  }
}

// ---- records of running lines ---------------------------------------------
//
// While a line runs, a file of this process in the records folder names it:
// "<boot id> <pid> <start>" of this process on the first line, then
// "<leader pid> <leader start> <line entry>" for each line. When this process
// is killed its lines' leaders end with it (their parent-death signal), but
// what they started may not; the next start ends what the file of a process
// that no longer runs names, and removes the file.

std::string boot_id() {
  std::string id = read_small_file("/proc/sys/kernel/random/boot_id");
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id.empty() ? "-" : id;
}

struct Records {
  std::mutex m;
  std::filesystem::path dir;       // empty: nothing is recorded
  std::string header;              // "<boot id> <pid> <start>" of this process
  std::vector<std::string> lines;  // "<leader pid> <leader start> <entry>"
};
Records& records() {
  static auto* kept = new Records;
  return *kept;
}

std::filesystem::path own_record(const std::filesystem::path& dir) {
  return dir / (std::to_string(::getpid()) + ".lines");
}

// Writes this process's file anew (removes it when no line runs). Call with
// the records' mutex held. Failures are ignored: the record only helps a
// later start clean up.
void write_record_locked(Records& r) {
  if (r.dir.empty()) return;
  std::error_code ec;
  const std::filesystem::path file = own_record(r.dir);
  if (r.lines.empty()) {
    std::filesystem::remove(file, ec);
    return;
  }
  std::string text = r.header + "\n";
  for (const auto& line : r.lines) text += line + "\n";
  std::filesystem::create_directories(r.dir, ec);
  const std::filesystem::path temporary = file.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return;
  }
  std::filesystem::rename(temporary, file, ec);
}

void record_line(pid_t leader, std::uint64_t started, const std::string& entry) {
  Records& r = records();
  std::lock_guard lock(r.m);
  if (r.dir.empty()) return;
  r.lines.push_back(std::to_string(leader) + " " + std::to_string(started) + " " + entry);
  write_record_locked(r);
}

void forget_line(const std::string& entry) {
  Records& r = records();
  std::lock_guard lock(r.m);
  const auto before = r.lines.size();
  std::erase_if(r.lines, [&](const std::string& line) { return line.ends_with(" " + entry); });
  if (r.lines.size() != before) write_record_locked(r);
}

// Ends what one record names: a leader still running as the same process
// (same pid, same start) with its group, the rest of its group once it is
// gone, and every process carrying the line in its environment.
void end_recorded_line(pid_t leader, std::uint64_t started, const std::string& entry) {
  const auto state = proc_state(leader);
  const bool same = state && !state->zombie && state->started == started;
  // A pid is not given to a new process while a group of its number lives,
  // so with the leader gone its group is still the line's.
  const bool group_is_ours = same || !state;
  if (same) (void)::kill(leader, SIGKILL);
  for (int round = 0; round < 100; ++round) {
    bool running = false;
    for (pid_t pid : all_pids()) {
      if (pid == ::getpid()) continue;
      const auto member = proc_state(pid);
      if (!member || member->zombie) continue;
      if ((group_is_ours && member->group == leader) || environment_holds(pid, entry)) {
        (void)::kill(pid, SIGKILL);
        running = true;
      }
    }
    if (!running) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Ends every process of the line `entry`, whose leader `leader` (started at
// `leader_start`) was just sent SIGKILL with its group, wherever in the
// process tree they went:
//  - those that carry the line in their environment;
//  - those of the leader's group;
//  - those handed to this process (its subreaper) that left this process's
//    group, started no earlier than the leader, and that no line still
//    running nor another child of ours may have started (none of them was
//    running at their start):
//    a descendant that cleared its environment and left the session is
//    found this way once the processes between it and the leader ended.
// It waits, 5 ms at a time for at most half a second, until none of them
// still runs, so that descendants orphaned by the kill are found too.
// Those that end as this process's children are reaped by a small thread
// of their own.
void end_line(const std::string& entry, pid_t leader, std::uint64_t leader_start) {
  Children& known = children();
  {
    std::lock_guard lock(known.m);
    std::erase_if(known.live_lines, [&](const auto& line) { return line.first == entry; });
  }
  const pid_t self = ::getpid();
  const pid_t own_group = ::getpgrp();
  std::vector<pid_t> killed;
  const auto end = [&killed](pid_t pid) {
    if (::kill(pid, SIGKILL) == 0 && std::find(killed.begin(), killed.end(), pid) == killed.end()) {
      killed.push_back(pid);
    }
  };
  for (int round = 0; round < 100; ++round) {
    // The leader itself, while it dies: what it started is handed here only
    // once it has ended.
    const auto leader_state = proc_state(leader);
    bool running = leader_state && !leader_state->zombie && leader_state->started == leader_start;
    for (pid_t pid : all_pids()) {
      if (pid == self || pid == leader) continue;
      const auto state = proc_state(pid);
      if (!state || state->zombie) continue;
      if (state->group == leader || environment_holds(pid, entry)) {
        end(pid);
        running = true;
        continue;
      }
      if (state->parent != self || state->group == own_group || state->started < leader_start) continue;
      std::lock_guard lock(known.m);
      if (known.started.contains(pid)) continue;
      const bool other_line = std::any_of(known.live_lines.begin(), known.live_lines.end(),
                                          [&](const auto& line) { return line.second <= state->started; });
      const bool left_running =
          std::any_of(known.left_running.begin(), known.left_running.end(),
                      [&](const auto& left) { return left.started <= state->started && state->started <= left.ended; });
      if (other_line || left_running) continue;
      end(pid);
      running = true;
    }
    if (!running) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (killed.empty()) return;
  std::thread([killed = std::move(killed)]() mutable {
    const pid_t self = ::getpid();
    // A killed process is handed to us only once the processes between have
    // ended too; two seconds is far more than SIGKILL needs.
    for (int tick = 0; tick < 100 && !killed.empty(); ++tick) {
      std::erase_if(killed, [&](pid_t pid) {
        auto state = proc_state(pid);
        if (!state) return true;  // gone: reaped by its own parent
        if (state->parent != self || !state->zombie) return false;
        int status = 0;
        return ::waitpid(pid, &status, WNOHANG) != 0;
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }).detach();
}

/// Waits until the process behind `pidfd` may have changed state: the pidfd
/// turns readable, or without one a 20 ms tick passes. Each wait watches its
/// own copy of the pidfd, so that two tasks can wait for the same process
/// (e.g. one waits while another kills).
awaitable<void> wait_for_exit_signal(const asio::any_io_executor& ex, int pidfd) {
  boost::system::error_code ec;
  int watch_fd = pidfd >= 0 ? ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0) : -1;
  if (watch_fd >= 0) {
    stream_descriptor watch(ex, watch_fd);
    co_await watch.async_wait(stream_descriptor::wait_read, asio::redirect_error(use_awaitable, ec));
  } else {
    asio::steady_timer tick(ex, std::chrono::milliseconds(20));
    co_await tick.async_wait(asio::redirect_error(use_awaitable, ec));
  }
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

// ---- starting a child -------------------------------------------------------

// Everything the child does between vfork and exec, prepared beforehand: the
// child shares this process's memory until it execs, so it only reads this
// and makes system calls.
struct SpawnPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int stdin_fd = -1;  // -1: /dev/null
  int stdout_fd = -1;
  int stderr_fd = -1;
  const char* cwd = nullptr;
  bool own_group = false;
  bool end_with_parent = false;
  pid_t parent = 0;
};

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

// Starts the child of `plan` (vfork, then exec: nothing of this process's
// memory is copied); 0 with its pid, or the errno of what failed.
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

}  // namespace

void become_child_subreaper() {
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  static std::once_flag once;
  std::call_once(once, [] {
    // A process forked while the reaper holds the table's lock (a test's,
    // say, that starts processes of its own) would wait for it for ever: the
    // child, alone in its process, takes a lock of its own. Nothing is locked
    // before the fork: a start holds the lock over its vfork, which a
    // sanitizer's runtime turns into a fork.
    (void)::pthread_atfork(nullptr, nullptr, [] { new (&children().m) std::mutex(); });
    std::thread([] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        (void)reap_adopted_children();
      }
    }).detach();
  });
}

std::size_t reap_adopted_children() {
  const pid_t self = ::getpid();
  const pid_t own_group = ::getpgrp();
  // The children of every thread of this process, else every process.
  std::vector<pid_t> candidates;
  bool listed = false;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (dirent* d = ::readdir(tasks)) {
      if (d->d_name[0] == '.') continue;
      const std::string file = std::string("/proc/self/task/") + d->d_name + "/children";
      listed = listed || ::access(file.c_str(), R_OK) == 0;
      const std::string text = read_small_file(file);
      const char* at = text.c_str();
      char* end = nullptr;
      for (long pid = std::strtol(at, &end, 10); end != at; pid = std::strtol(at, &end, 10)) {
        candidates.push_back(static_cast<pid_t>(pid));
        at = end;
      }
    }
    ::closedir(tasks);
  }
  if (!listed) candidates = all_pids();
  Children& known = children();
  std::size_t reaped = 0;
  for (pid_t pid : candidates) {
    // A child outside this process's group that no handle of ours waits for
    // was handed here: what a child of ours started leads or joins a group
    // of its own, while the toolkit's children stay in this process's group.
    const auto state = proc_state(pid);
    if (!state || !state->zombie || state->parent != self || state->group == own_group) continue;
    std::lock_guard lock(known.m);
    if (known.started.contains(pid)) continue;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) ++reaped;
  }
  return reaped;
}

void keep_line_records(const std::filesystem::path& dir) {
  const std::string boot = boot_id();
  std::error_code ec;
  for (const auto& item : std::filesystem::directory_iterator(dir, ec)) {
    const std::filesystem::path file = item.path();
    if (file.extension() != ".lines" || file == own_record(dir)) continue;
    std::ifstream in(file);
    std::string record_boot;
    long owner = 0;
    std::uint64_t owner_start = 0;
    if (!(in >> record_boot >> owner >> owner_start)) {
      std::filesystem::remove(file, ec);
      continue;
    }
    // The run that wrote it still runs: its lines are its own.
    const auto state = proc_state(static_cast<pid_t>(owner));
    if (record_boot == boot && state && !state->zombie && state->started == owner_start) continue;
    long leader = 0;
    std::uint64_t started = 0;
    std::string entry;
    while (in >> leader >> started >> entry) {
      // Processes of an earlier boot are all gone; an entry that is not a
      // line's could match what is not ours.
      if (record_boot != boot || leader <= 0 || !entry.starts_with(std::string(kLineVariable) + "=")) continue;
      end_recorded_line(static_cast<pid_t>(leader), started, entry);
    }
    std::filesystem::remove(file, ec);
  }
  const auto self = proc_state(::getpid());
  Records& r = records();
  std::lock_guard lock(r.m);
  r.dir = dir;
  r.header = boot + " " + std::to_string(::getpid()) + " " + std::to_string(self ? self->started : 0);
  write_record_locked(r);
}

// ---- ExitStatus ---------------------------------------------------------------

std::string ExitStatus::describe() const {
  if (code) return "exit status: " + std::to_string(*code);
  if (signal) {
    std::string out = "signal: " + std::to_string(*signal);
    if (const char* name = ::sigabbrev_np(*signal)) out += std::string(" (SIG") + name + ")";
    return out;
  }
  return "exit status: unknown";
}

// ---- LineReader ---------------------------------------------------------------

struct LineReader::Impl {
  Impl(asio::any_io_executor ex, int fd) : pipe(ex, fd) {}
  stream_descriptor pipe;
  // Bytes read and not yet taken are data[start, size). The buffer is kept
  // and reused: a read neither zero-fills nor allocates unless a line is
  // longer than everything before it.
  std::unique_ptr<char[]> data;
  std::size_t capacity = 0;
  std::size_t size = 0;
  std::size_t start = 0;    // first unread byte
  std::size_t scanned = 0;  // bytes from `start` known to hold no newline
  bool eof = false;
  bool too_long = false;
  bool too_long_next = false;  // read_lines found a long line after those it gave

  [[nodiscard]] std::string_view unread() const { return {data.get() + start, size - start}; }

  // Room for `bytes` in an empty buffer.
  void make_room_for(std::size_t bytes) {
    if (capacity >= bytes) return;
    data.reset(new char[std::max(bytes, kReadChunk)]);  // left uninitialised on purpose
    capacity = std::max(bytes, kReadChunk);
  }

  void make_room() {
    if (start > 0 && start >= size / 2) {
      std::memmove(data.get(), data.get() + start, size - start);
      size -= start;
      start = 0;
    }
    if (capacity - size >= kReadChunk) return;
    const std::size_t grown = std::max(capacity * 2, size + kReadChunk);
    std::unique_ptr<char[]> bigger(new char[grown]);  // left uninitialised on purpose
    if (size > 0) std::memcpy(bigger.get(), data.get(), size);
    data = std::move(bigger);
    capacity = grown;
  }

  // Appends one chunk; false with `error` set on a read failure.
  awaitable<bool> fill(std::string& error) {
    make_room();
    boost::system::error_code ec;
    std::size_t n = co_await pipe.async_read_some(asio::buffer(data.get() + size, capacity - size),
                                                  asio::redirect_error(use_awaitable, ec));
    size += n;
    if (ec == asio::error::eof) {
      eof = true;
    } else if (ec) {
      error = ec.message();
      co_return false;
    }
    co_return true;
  }

  void take(std::string& line, std::size_t length, std::size_t skip) {
    line.assign(data.get() + start, length);
    start += length + skip;
    scanned = 0;
  }
};

LineReader::LineReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LineReader::LineReader(LineReader&&) noexcept = default;
LineReader& LineReader::operator=(LineReader&&) noexcept = default;
LineReader::~LineReader() = default;

awaitable<Result<bool>> LineReader::read_line_into(std::string& line) {
  Impl& s = *impl_;
  for (;;) {
    const std::string_view unread = s.unread();
    const auto nl = unread.find('\n', s.scanned);
    if (nl != std::string_view::npos) {
      if (nl > max_line) break;
      s.take(line, nl, 1);
      co_return true;
    }
    s.scanned = unread.size();
    if (s.scanned > max_line) break;
    if (s.eof) {
      if (s.scanned == 0) co_return false;
      s.take(line, unread.size(), 0);
      co_return true;
    }
    std::string error;
    if (!co_await s.fill(error)) co_return Error{error};
  }
  s.too_long = true;
  co_return Error{"line longer than " + std::to_string(max_line) + " bytes"};
}

awaitable<Result<std::optional<std::string>>> LineReader::read_line() {
  std::string line;
  auto read = co_await read_line_into(line);
  if (!read) co_return std::move(read).take_error();
  if (!*read) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::move(line));
}

void LineBlock::reserve_more(std::size_t more) {
  if (capacity_ - size_ >= more) return;
  const std::size_t grown = std::max(capacity_ * 2, size_ + more);
  std::unique_ptr<char[]> bigger(new char[grown + kPadding]);  // left uninitialised on purpose
  if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
  data_ = std::move(bigger);
  capacity_ = grown;
}

std::optional<std::string_view> LineBlock::next_line() {
  if (cursor_ >= size_) return std::nullopt;
  const char* begin = data_.get() + cursor_;
  const std::size_t left = size_ - cursor_;
  const auto* nl = static_cast<const char*>(std::memchr(begin, '\n', left));
  const std::size_t length = nl != nullptr ? static_cast<std::size_t>(nl - begin) : left;
  cursor_ += nl != nullptr ? length + 1 : length;
  return std::string_view(begin, length);
}

awaitable<Result<bool>> LineReader::read_lines(LineBlock& block) {
  Impl& s = *impl_;
  const auto too_long = [&]() -> Result<bool> {
    s.too_long = true;
    return Error{"line longer than " + std::to_string(max_line) + " bytes"};
  };
  if (s.too_long_next) co_return too_long();
  // An unfinished line left by the last read comes first.
  block.size_ = 0;
  block.cursor_ = 0;
  const std::string_view left = s.unread();
  std::size_t scanned = s.scanned;  // bytes of the block known to hold no newline
  // A block read into for the first time gets at once the room it settles
  // at after a few reads (two reads' worth), rather than growing to it, into
  // fresh memory and with a copy, on a later read.
  block.reserve_more(left.size() + (block.capacity_ == 0 ? 2 * kReadChunk : kReadChunk));
  if (!left.empty()) std::memcpy(block.data_.get(), left.data(), left.size());
  block.size_ = left.size();
  s.size = s.start = s.scanned = 0;
  for (;;) {
    char* data = block.data_.get();
    const void* last = scanned < block.size_ ? ::memrchr(data + scanned, '\n', block.size_ - scanned) : nullptr;
    if (last != nullptr) {
      const std::size_t whole = static_cast<std::size_t>(static_cast<const char*>(last) - data) + 1;
      // What follows the last line end waits for the next read.
      const std::size_t rest = block.size_ - whole;
      if (rest > 0) {
        s.make_room_for(rest);
        std::memcpy(s.data.get(), data + whole, rest);
        s.size = rest;
        s.scanned = rest;
      }
      block.size_ = whole;
      // Only a block longer than the limit can hold a line longer than it.
      if (whole > max_line) {
        std::size_t begin = 0;
        while (begin < whole) {
          const auto* nl = static_cast<const char*>(std::memchr(data + begin, '\n', whole - begin));
          const std::size_t length = static_cast<std::size_t>(nl - (data + begin));
          if (length > max_line) {
            s.too_long_next = true;
            s.size = s.scanned = 0;
            block.size_ = begin;
            if (begin == 0) co_return too_long();
            break;
          }
          begin += length + 1;
        }
      }
      co_return true;
    }
    scanned = block.size_;
    if (scanned > max_line) co_return too_long();
    if (s.eof) co_return block.size_ > 0;  // the last line has no "\n"
    block.reserve_more(kReadChunk);
    boost::system::error_code ec;
    const std::size_t n =
        co_await s.pipe.async_read_some(asio::buffer(block.data_.get() + block.size_, block.capacity_ - block.size_),
                                        asio::redirect_error(use_awaitable, ec));
    block.size_ += n;
    if (ec == asio::error::eof) {
      s.eof = true;
    } else if (ec) {
      co_return Error{ec.message()};
    }
  }
}

bool LineReader::line_too_long() const { return impl_ && impl_->too_long; }

awaitable<Result<std::string>> LineReader::read_all(std::size_t limit) {
  Impl& s = *impl_;
  while (!s.eof) {
    std::string error;
    if (!co_await s.fill(error)) co_return Error{error};
    if (s.size - s.start > limit)
      co_return Error{"output longer than " + std::to_string(limit) + " bytes", ErrorKind::too_large};
  }
  std::string out(s.unread());
  s.size = s.start = s.scanned = 0;
  co_return out;
}

void LineReader::close() {
  if (!impl_) return;
  boost::system::error_code ignored;
  impl_->pipe.close(ignored);
}

// ---- PipeWriter ---------------------------------------------------------------

struct PipeWriter::Impl {
  Impl(asio::any_io_executor ex, int fd) : pipe(ex, fd) {}
  stream_descriptor pipe;
};

PipeWriter::PipeWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PipeWriter::PipeWriter(PipeWriter&&) noexcept = default;
PipeWriter& PipeWriter::operator=(PipeWriter&&) noexcept = default;
PipeWriter::~PipeWriter() = default;

awaitable<Result<void>> PipeWriter::write(std::string text) {
  if (!impl_ || !impl_->pipe.is_open()) co_return Error{os_error(EPIPE)};
  boost::system::error_code ec;
  co_await asio::async_write(impl_->pipe, asio::buffer(text), asio::redirect_error(use_awaitable, ec));
  if (ec) co_return Error{ec.message()};
  co_return Result<void>();
}

void PipeWriter::close() {
  if (!impl_) return;
  boost::system::error_code ignored;
  impl_->pipe.close(ignored);
}

// ---- ChildProcess -------------------------------------------------------------

// What the handle and its group handles share: the pid, and whether it has
// been reaped (after which the pid may belong to someone else).
struct ProcessGroupHandle::State {
  pid_t pid = -1;
  bool own_group = false;
  std::mutex m;  // guards everything below and the reaping of `pid`
  std::optional<ExitStatus> status;
  int wait_error = 0;            // errno of a failed wait (the status is then unknown)
  bool dropped = false;          // the owning handle is gone: signal nothing any more
  std::string line;              // "NAME=value" of its descendants, when they are followed
  std::uint64_t line_start = 0;  // when the process started (clock ticks since boot)

  // SIGKILL to the group, and to the process itself while it is not
  // reaped (it may have left its group). Returns the errno of a refused
  // signal; ESRCH (nobody left) is no failure. Call with `m` held.
  int signal_all_locked() {
    if (dropped) return 0;
    int refused = 0;
    if (own_group && ::kill(-pid, SIGKILL) != 0 && errno != ESRCH) refused = errno;
    if (!status) {
      if (::kill(pid, SIGKILL) == 0) {
        refused = 0;
      } else if (errno != ESRCH) {
        refused = errno;
      }
    }
    if (!line.empty()) {
      end_line(line, pid, line_start);
      forget_line(line);
      line.clear();
    }
    return refused;
  }
};

void ProcessGroupHandle::kill() const {
  if (!state_) return;
  std::lock_guard lock(state_->m);
  (void)state_->signal_all_locked();
}

struct ChildProcess::Impl {
  asio::any_io_executor ex;
  std::shared_ptr<ProcessGroupHandle::State> state = std::make_shared<ProcessGroupHandle::State>();
  pid_t pid = -1;
  int pidfd = -1;  // -1 where the kernel lacks pidfd_open
  bool kill_on_drop = true;
  std::optional<PipeWriter> in;
  std::optional<LineReader> out, err;

  // Reaps the process if it has ended. Only ever reaps under the state's
  // lock, so a signal is never sent to a pid that was reaped and may have
  // been reused.
  std::optional<ExitStatus> poll() {
    std::lock_guard lock(state->m);
    if (state->status) return state->status;
    int raw = 0;
    pid_t r = ::waitpid(pid, &raw, WNOHANG);
    if (r == pid) {
      state->status = decode_wait_status(raw);
      forget_started(pid);
    } else if (r < 0 && errno != EINTR) {
      // Reaped elsewhere (or never ours): the status is unknown.
      state->wait_error = errno;
      state->status = ExitStatus{};
      forget_started(pid);
    }
    return state->status;
  }

  ~Impl() {
    // Pipes first: a child blocked writing to us sees EPIPE.
    in.reset();
    out.reset();
    err.reset();
    std::unique_lock lock(state->m);
    if (kill_on_drop) {
      // The group too, even when the child itself has ended: what it
      // started must not outlive it.
      (void)state->signal_all_locked();
      // A killed process ends at once; reaping here leaves no zombie
      // behind and costs the caller well under a millisecond.
      if (!state->status) {
        reap_blocking(pid);
        forget_started(pid);
      }
    } else if (!state->status) {
      // Left running on purpose: a small thread of its own reaps it when
      // it ends, whether or not the runtime still runs by then.
      std::thread([p = pid] {
        reap_blocking(p);
        forget_started(p);
      }).detach();
    }
    state->dropped = true;
    if (pidfd >= 0) ::close(pidfd);
  }
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

Result<ChildProcess> ChildProcess::start(asio::any_io_executor ex, const ProcessOptions& options) {
  ignore_sigpipe_once();
  std::vector<std::string> env = child_environment(options);
  std::string line;
  if (options.end_descendants) {
    line = new_line_entry();
    std::erase_if(env, [](const std::string& e) { return e.starts_with(std::string(kLineVariable) + "="); });
    env.push_back(line);
  }
  auto program = resolve_program(options, env);
  if (!program) return std::move(program).take_error();

  Pipe in, out, err;
  if (options.pipe_stdin) {
    auto p = make_pipe();
    if (!p) return std::move(p).take_error();
    in = std::move(*p);
  }
  if (options.pipe_stdout) {
    auto p = make_pipe();
    if (!p) return std::move(p).take_error();
    out = std::move(*p);
  }
  if (options.pipe_stderr) {
    auto p = make_pipe();
    if (!p) return std::move(p).take_error();
    err = std::move(*p);
  }

  std::vector<char*> argv;
  std::string arg0 = options.program.string();
  argv.push_back(arg0.data());
  std::vector<std::string> args = options.args;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  SpawnPlan plan;
  plan.path = program->c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.stdin_fd = in.read.fd;
  plan.stdout_fd = out.write.fd;
  plan.stderr_fd = err.write.fd;
  std::string cwd;
  if (options.cwd) {
    cwd = options.cwd->string();
    plan.cwd = cwd.c_str();
  }
  plan.own_group = options.own_process_group;
  plan.end_with_parent = options.end_descendants;
  plan.parent = ::getpid();

  pid_t pid = -1;
  {
    // Held until the pid is known as a child of ours (see end_line).
    std::lock_guard lock(children().m);
    const int rc = spawn(plan, pid);
    if (rc != 0) return Error{os_error(rc)};
    children().started.insert(pid);
  }
  const auto state = proc_state(pid);
  std::uint64_t started = 0;
  if (!options.end_descendants) {
    std::lock_guard lock(children().m);
    auto& left = children().left_running;
    // A bound on what is kept: the oldest windows go first.
    if (left.size() >= 100'000) left.erase(left.begin(), left.begin() + 10'000);
    left.push_back({pid, state ? state->started : ticks_now()});
  } else {
    if (state) started = state->started;
    {
      std::lock_guard lock(children().m);
      children().live_lines.emplace_back(line, started);
    }
    record_line(pid, started, line);
  }

  auto impl = std::make_unique<Impl>();
  impl->ex = ex;
  impl->pid = pid;
  impl->state->pid = pid;
  impl->state->own_group = options.own_process_group;
  impl->state->line = std::move(line);
  impl->state->line_start = started;
  impl->kill_on_drop = options.kill_on_drop;
  impl->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // From here on `impl` owns the process: an early return kills and reaps it.
  in.read.reset();
  out.write.reset();
  err.write.reset();
  if (in.write.fd >= 0) impl->in.emplace(PipeWriter(std::make_unique<PipeWriter::Impl>(ex, in.write.release())));
  if (out.read.fd >= 0) impl->out.emplace(LineReader(std::make_unique<LineReader::Impl>(ex, out.read.release())));
  if (err.read.fd >= 0) impl->err.emplace(LineReader(std::make_unique<LineReader::Impl>(ex, err.read.release())));
  return ChildProcess(std::move(impl));
}

int ChildProcess::pid() const { return impl_->pid; }

std::optional<PipeWriter> ChildProcess::take_stdin() { return std::exchange(impl_->in, std::nullopt); }
std::optional<LineReader> ChildProcess::take_stdout() { return std::exchange(impl_->out, std::nullopt); }
std::optional<LineReader> ChildProcess::take_stderr() { return std::exchange(impl_->err, std::nullopt); }

std::optional<ExitStatus> ChildProcess::try_wait() { return impl_->poll(); }

awaitable<ExitStatus> ChildProcess::wait() {
  Impl& s = *impl_;
  for (;;) {
    if (auto st = s.poll()) co_return *st;
    co_await wait_for_exit_signal(s.ex, s.pidfd);
  }
}

awaitable<Result<ExitStatus>> ChildProcess::kill() {
  int refused = 0;
  {
    std::lock_guard lock(impl_->state->m);
    refused = impl_->state->signal_all_locked();
  }
  if (refused != 0) co_return Error{os_error(refused)};
  ExitStatus status = co_await wait();
  {
    std::lock_guard lock(impl_->state->m);
    if (impl_->state->wait_error != 0) co_return Error{os_error(impl_->state->wait_error)};
  }
  co_return status;
}

ProcessGroupHandle ChildProcess::group_handle() const { return ProcessGroupHandle(impl_->state); }

// ---- ExitWatch ----------------------------------------------------------------

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

struct ExitWatch::Impl {
  asio::any_io_executor ex;
  std::shared_ptr<ProcessGroupHandle::State> state;
  Fd pidfd;  // a copy of the child's, or -1
};

ExitWatch::ExitWatch() = default;
ExitWatch::ExitWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ExitWatch::ExitWatch(ExitWatch&&) noexcept = default;
ExitWatch& ExitWatch::operator=(ExitWatch&&) noexcept = default;
ExitWatch::~ExitWatch() = default;

awaitable<std::optional<ExitStatus>> ExitWatch::exited() {
  if (!impl_) {
    // An empty watch never ends: it waits on a timer nobody fires.
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await never.async_wait(use_awaitable);
    co_return std::nullopt;
  }
  Impl& s = *impl_;
  for (;;) {
    {
      std::lock_guard lock(s.state->m);
      if (s.state->status) co_return s.state->wait_error != 0 ? std::nullopt : s.state->status;
      // Ended but not yet reaped: the status is read and left for the owner.
      siginfo_t info{};
      const idtype_t type = s.pidfd.fd >= 0 ? static_cast<idtype_t>(P_PIDFD) : P_PID;
      const id_t id = s.pidfd.fd >= 0 ? static_cast<id_t>(s.pidfd.fd) : static_cast<id_t>(s.state->pid);
      const int rc = ::waitid(type, id, &info, WEXITED | WNOHANG | WNOWAIT);
      if (rc == 0 && info.si_pid != 0) {
        ExitStatus status;
        if (info.si_code == CLD_EXITED) {
          status.code = info.si_status;
        } else {
          status.signal = info.si_status;
        }
        co_return status;
      }
      if (rc != 0 && errno == ECHILD) co_return std::nullopt;  // reaped elsewhere
    }
    co_await wait_for_exit_signal(s.ex, s.pidfd.fd);
  }
}

ExitWatch ChildProcess::exit_watch() const {
  auto impl = std::make_unique<ExitWatch::Impl>();
  impl->ex = impl_->ex;
  impl->state = impl_->state;
  if (impl_->pidfd >= 0) impl->pidfd = Fd(::fcntl(impl_->pidfd, F_DUPFD_CLOEXEC, 0));
  return ExitWatch(std::move(impl));
}

// ---- run_command --------------------------------------------------------------

namespace {

// One bounded run. Its three tasks (two readers and the exit wait) and the
// time limit all run on one strand, so the limit may close the pipes under
// pending reads without racing them.
struct CommandRun {
  explicit CommandRun(ChildProcess c) : child(std::move(c)) {}
  ChildProcess child;
  std::optional<LineReader> out, err;
  Result<std::string> out_text = std::string();
  Result<std::string> err_text = std::string();
  ExitStatus status;
  int pending = 3;
  bool kill_on_drop = true;
  std::optional<OneshotSender<bool>> finished;

  void task_done() {
    if (--pending == 0 && finished) finished->send(true);
  }
  // Output past the cap: reading more is pointless, so the child (with its
  // group) is ended and the other pipe closed; the run then finishes with
  // the reader's error.
  std::optional<Error> overflow;
  void give_up(Error reason) {
    if (overflow) return;
    overflow = std::move(reason);
    if (out) out->close();
    if (err) err->close();
    if (kill_on_drop) child.group_handle().kill();
  }
};

awaitable<Result<CommandOutput>> run_on_strand(ProcessOptions options, std::chrono::milliseconds limit,
                                               std::size_t max_output) {
  auto strand = co_await asio::this_coro::executor;
  options.pipe_stdout = true;
  options.pipe_stderr = true;
  auto started = ChildProcess::start(strand, options);
  if (!started) co_return std::move(started).take_error();
  const bool unlimited = limit == std::chrono::milliseconds::max();
  const auto deadline =
      unlimited ? std::chrono::steady_clock::time_point::max() : std::chrono::steady_clock::now() + limit;

  auto run = std::make_shared<CommandRun>(std::move(*started));
  run->kill_on_drop = options.kill_on_drop;
  if (auto in = run->child.take_stdin()) in->close();
  run->out = run->child.take_stdout();
  run->err = run->child.take_stderr();
  auto [tx, rx] = make_oneshot<bool>();
  run->finished.emplace(std::move(tx));

  auto read_out = [run, max_output]() -> awaitable<void> {
    run->out_text = co_await run->out->read_all(max_output);
    if (!run->out_text) run->give_up(Error{run->out_text.error(), run->out_text.error_kind()});
    run->task_done();
  };
  auto read_err = [run, max_output]() -> awaitable<void> {
    run->err_text = co_await run->err->read_all(max_output);
    if (!run->err_text) run->give_up(Error{run->err_text.error(), run->err_text.error_kind()});
    run->task_done();
  };
  auto wait_exit = [run]() -> awaitable<void> {
    run->status = co_await run->child.wait();
    run->task_done();
  };
  asio::co_spawn(strand, std::move(read_out), asio::detached);
  asio::co_spawn(strand, std::move(read_err), asio::detached);
  asio::co_spawn(strand, std::move(wait_exit), asio::detached);

  ReceiveStatus how = ReceiveStatus::value;
  if (unlimited) {
    // No limit: the run lasts until the child has ended and its pipes closed.
    co_await rx.receive();
  } else {
    co_await rx.receive_for(deadline - std::chrono::steady_clock::now(), &how);
  }
  if (how != ReceiveStatus::value) {
    // Abandon the run: closing our ends ends the pending reads; the child is
    // killed and reaped when the last task lets go of it (or only reaped
    // when it was started not to be killed).
    run->out->close();
    run->err->close();
    if (options.kill_on_drop) (void)co_await run->child.kill();
    co_return Error{std::string(kTimedOutPrefix) + " after " + std::to_string(limit.count()) + " ms",
                    ErrorKind::timed_out};
  }
  if (run->overflow) co_return *run->overflow;
  if (!run->out_text) co_return Error{run->out_text.error()};
  if (!run->err_text) co_return Error{run->err_text.error()};
  co_return CommandOutput{run->status, std::move(*run->out_text), std::move(*run->err_text)};
}

}  // namespace

awaitable<Result<CommandOutput>> run_command(const ProcessOptions& options, std::chrono::milliseconds limit,
                                             std::size_t max_output) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // co_spawn needs a default-constructible result, hence the optional.
  auto body = [options, limit, max_output]() -> awaitable<std::optional<Result<CommandOutput>>> {
    co_return co_await run_on_strand(options, limit, max_output);
  };
  auto result = co_await asio::co_spawn(strand, std::move(body), use_awaitable);
  co_return std::move(*result);
}

}  // namespace quellmar::core
