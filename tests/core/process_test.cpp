#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "../support/test_time.hpp"
#include "async_test_util.hpp"
#include "core/process.hpp"

using namespace quellmar;
using namespace std::chrono_literals;
using test::run_on;

namespace {

core::ProcessOptions shell(std::string script) {
  core::ProcessOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", std::move(script)};
  return o;
}

// True once `pid` is neither running nor a zombie of ours.
bool fully_gone(int pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD &&
         !std::filesystem::exists("/proc/" + std::to_string(pid));
}

// True when `pid` no longer runs now (gone, or a zombie waiting for whoever
// adopted it).
bool ended_now(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!stat || !std::getline(stat, text)) return true;
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// True once `pid` no longer runs. How soon is not what is tested: the wait
// only has to outlast a kill's delivery on a machine that is busy (a
// sanitizer's build with every core taken), and returns as soon as it ends.
bool ended(int pid) {
  auto until = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    if (ended_now(pid)) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// Where a grandchild goes: it stays in the child's group, leaves for a
// session of its own, or does that and clears its environment too (as
// `nohup env -i ./server &` does).
enum class Escape { none, own_session, own_session_cleared };

// A shell that starts a background sleep, prints the sleep's pid, then
// either waits or exits at once (as an agent that relaunches itself does).
core::ProcessOptions starts_a_grandchild(bool leader_exits, Escape escape = Escape::none) {
  const char* start = escape == Escape::none ? "" : escape == Escape::own_session ? "setsid " : "setsid env -i ";
  core::ProcessOptions options =
      shell(std::string(start) + "sleep 30 >/dev/null 2>&1 & echo $!; " + (leader_exits ? "exit 0" : "wait"));
  options.end_descendants = escape != Escape::none;
  return options;
}

// True when `pid` has ended (gone, or a zombie) after `wait`.
bool ended_within(int pid, std::chrono::milliseconds wait) {
  std::this_thread::sleep_for(wait);
  return ended_now(pid);
}

awaitable<int> grandchild_pid(core::ChildProcess& child) {
  auto out = child.take_stdout();
  auto line = co_await out->read_line();
  co_return line.ok() && line->has_value() ? std::stoi(**line) : -1;
}

}  // namespace

TEST(ChildProcess, flood_of_standard_output_is_read_completely) {
  core::Runtime rt(2, 1);
  run_on(rt, [&]() -> awaitable<void> {
    // 80,000 lines of 100 bytes: 8 MB, far beyond a pipe's buffer.
    auto child = core::ChildProcess::start(
        rt.executor(), shell("i=0; line=$(printf '%099d' 0); while [ $i -lt 80000 ]; do echo \"$line\"; "
                             "i=$((i+1)); done | cat; echo tail >&2"));
    CO_ASSERT_TRUE(child.ok());
    auto out = child->take_stdout();
    auto err = child->take_stderr();
    CO_ASSERT_TRUE(out && err);
    std::size_t lines = 0, bytes = 0;
    for (;;) {
      auto line = co_await out->read_line();
      CO_ASSERT_TRUE(line.ok());
      if (!*line) break;
      ++lines;
      bytes += (*line)->size();
    }
    EXPECT_EQ(lines, 80000u);
    EXPECT_EQ(bytes, 80000u * 99);
    auto rest = co_await err->read_all();
    CO_ASSERT_TRUE(rest.ok());
    EXPECT_EQ(*rest, "tail\n");
    auto status = co_await child->wait();
    EXPECT_TRUE(status.success());
    EXPECT_EQ(status.describe(), "exit status: 0");
  });
}

TEST(ChildProcess, writing_to_a_child_that_exited_fails_cleanly_and_its_status_is_read) {
  core::Runtime rt(2, 1);
  run_on(rt, [&]() -> awaitable<void> {
    auto child = core::ChildProcess::start(rt.executor(), shell("exit 3"));
    CO_ASSERT_TRUE(child.ok());
    auto in = child->take_stdin();
    CO_ASSERT_TRUE(in.has_value());
    auto status = co_await child->wait();
    EXPECT_EQ(status.code, 3);
    EXPECT_FALSE(status.success());
    EXPECT_EQ(status.describe(), "exit status: 3");
    EXPECT_EQ(child->try_wait()->code, 3);
    // The reader is gone: the write fails (EPIPE), the test process lives on.
    auto written = co_await in->write(std::string(1 << 20, 'x'));
    CO_ASSERT_TRUE(!written.ok());
    EXPECT_NE(written.error().find("pipe"), std::string::npos) << written.error();
    in->close();
    auto again = co_await in->write("more");
    EXPECT_FALSE(again.ok());
  });
}

TEST(ChildProcess, standard_input_reaches_the_child_and_kill_reports_the_signal) {
  core::Runtime rt(2, 1);
  run_on(rt, [&]() -> awaitable<void> {
    auto child = core::ChildProcess::start(rt.executor(), shell("read a; echo \"got $a\"; exec sleep 30"));
    CO_ASSERT_TRUE(child.ok());
    auto in = child->take_stdin();
    auto out = child->take_stdout();
    EXPECT_TRUE((co_await in->write("hello\n")).ok());
    auto line = co_await out->read_line();
    CO_ASSERT_TRUE(line.ok() && line->has_value());
    EXPECT_EQ(**line, "got hello");
    EXPECT_FALSE(child->try_wait().has_value());
    auto status = co_await child->kill();
    CO_ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->signal, SIGKILL);
    EXPECT_EQ(status->describe(), "signal: 9 (SIGKILL)");
    EXPECT_TRUE(fully_gone(child->pid()));
  });
}

TEST(ChildProcess, dropping_the_handle_kills_and_reaps_the_process) {
  core::Runtime rt(2, 1);
  int pid = -1;
  run_on(rt, [&]() -> awaitable<void> {
    auto child = core::ChildProcess::start(rt.executor(), shell("exec sleep 30"));
    CO_ASSERT_TRUE(child.ok());
    pid = child->pid();
    EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(pid)));
    co_return;  // dropped here, still running
  });
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(fully_gone(pid));
}

TEST(ChildProcess, what_a_child_started_ends_with_it_on_drop_kill_and_from_a_group_handle) {
  // As the application is: what the children leave behind is handed here.
  core::become_child_subreaper();
  core::Runtime rt(2, 1);
  enum class End { drop, kill, kill_after_leader_exited, group_handle };
  // A grandchild in the child's group; one in a session of its own that only
  // the child's mark in its environment still ties to it; and one that left
  // the session and cleared its environment, which only having been handed
  // to this process ties to it.
  for (Escape escape : {Escape::none, Escape::own_session, Escape::own_session_cleared})
    for (End how : {End::drop, End::kill, End::kill_after_leader_exited, End::group_handle}) {
      SCOPED_TRACE(static_cast<int>(escape));
      int grandchild = -1;
      run_on(rt, [&]() -> awaitable<void> {
        auto child =
            core::ChildProcess::start(rt.executor(), starts_a_grandchild(how == End::kill_after_leader_exited, escape));
        CO_ASSERT_TRUE(child.ok());
        grandchild = co_await grandchild_pid(*child);
        CO_ASSERT_TRUE(grandchild > 0);
        switch (how) {
          case End::drop:
            break;
          case End::kill:
            EXPECT_TRUE((co_await child->kill()).ok());
            break;
          case End::kill_after_leader_exited:
            EXPECT_EQ((co_await child->wait()).code, 0);
            EXPECT_TRUE((co_await child->kill()).ok());
            break;
          case End::group_handle:
            child->group_handle().kill();
            EXPECT_EQ((co_await child->wait()).signal, SIGKILL);
            break;
        }
      });
      EXPECT_TRUE(ended(grandchild)) << static_cast<int>(how);
    }
}

// Polls `condition` until it holds or the slow machine's patience ends.
bool holds_within_patience(const std::function<bool()>& condition) {
  const auto until = std::chrono::steady_clock::now() + test_support::kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// What a child started here leaves behind is handed to this process when the
// child ends; once it ends too it is reaped, not left a zombie. Children that
// others wait for keep their statuses: one a handle waits for, and one forked
// by other code in this process's group (as the toolkit's are).
TEST(ChildProcess, processes_handed_here_are_reaped_once_they_end_and_no_one_elses_status_is_taken) {
  core::become_child_subreaper();
  core::Runtime rt(2, 1);
  int orphan = -1;
  run_on(rt, [&]() -> awaitable<void> {
    // Not killed with its handle: the orphan ends by itself.
    auto options = shell("sleep 0.5 >/dev/null 2>&1 & echo $!");
    options.kill_on_drop = false;
    auto child = core::ChildProcess::start(rt.executor(), options);
    CO_ASSERT_TRUE(child.ok());
    orphan = co_await grandchild_pid(*child);
    EXPECT_EQ((co_await child->wait()).code, 0);
  });
  ASSERT_GT(orphan, 0);
  // Handed here once the shell ended, and still running.
  EXPECT_FALSE(ended_now(orphan));
  // Gone, not a zombie (the test reaps nothing itself).
  EXPECT_TRUE(holds_within_patience([&] { return !std::filesystem::exists("/proc/" + std::to_string(orphan)); }))
      << orphan;

  const pid_t forked = ::fork();
  if (forked == 0) ::_exit(7);
  ASSERT_GT(forked, 0);
  run_on(rt, [&]() -> awaitable<void> {
    auto child = core::ChildProcess::start(rt.executor(), shell("exit 5"));
    CO_ASSERT_TRUE(child.ok());
    const int pid = child->pid();
    EXPECT_TRUE(holds_within_patience([&] { return ended_now(pid) && ended_now(forked); }));
    (void)core::reap_adopted_children();
    EXPECT_EQ((co_await child->wait()).code, 5);
  });
  int status = 0;
  ASSERT_EQ(::waitpid(forked, &status, 0), forked);
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

// A process handed to this one that no child of a line started is left
// alone when a line ends: one that started before the line did, one still
// in this process's own group, and one a command of ours left running.
TEST(ChildProcess, ending_a_line_spares_processes_it_did_not_start) {
  core::become_child_subreaper();
  core::Runtime rt(2, 1);
  auto orphan = [](const char* how) {
    // The shell exits at once: its background sleep is handed to us.
    const std::string script = std::string(how) + "sleep 30 >/dev/null 2>&1 & echo $!";
    int pids[2];
    if (::pipe(pids) != 0) return -1;
    const pid_t shell_pid = ::fork();
    if (shell_pid == 0) {
      ::dup2(pids[1], 1);
      ::execl("/bin/sh", "sh", "-c", script.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(pids[1]);
    char text[32] = {};
    const auto n = ::read(pids[0], text, sizeof text - 1);
    ::close(pids[0]);
    ::waitpid(shell_pid, nullptr, 0);
    return n > 0 ? std::atoi(text) : -1;
  };
  const int before_line = orphan("setsid ");
  ASSERT_GT(before_line, 0);
  std::this_thread::sleep_for(20ms);  // a clock tick apart from the line's start
  int in_our_group = -1, daemon = -1;
  run_on(rt, [&]() -> awaitable<void> {
    auto child = core::ChildProcess::start(rt.executor(), starts_a_grandchild(false, Escape::own_session_cleared));
    CO_ASSERT_TRUE(child.ok());
    const int grandchild = co_await grandchild_pid(*child);
    in_our_group = orphan("");
    // A daemon that a command of ours started and left behind when it ended
    // (start times are told apart in clock ticks of 10 ms).
    co_await test::sleep_for(30ms);
    auto started = co_await core::run_command(shell("setsid sleep 30 >/dev/null 2>&1 & echo $!; sleep 0.2"), 10s);
    CO_ASSERT_TRUE(started.ok());
    daemon = std::stoi(started->stdout_text);
    EXPECT_TRUE((co_await child->kill()).ok());
    EXPECT_TRUE(ended(grandchild));
  });
  for (int pid : {before_line, in_our_group, daemon}) {
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(ended_within(pid, 100ms)) << pid << " of " << before_line << " " << in_our_group << " " << daemon;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

// The application killed outright: its agent, which ignores SIGTERM and the
// end of its input, ends with it; what the agent started in a session of its
// own is ended by the next start, from the record the killed run kept. A
// record naming a pid that is now another process ends nothing.
TEST(ChildProcess, a_killed_applications_agents_end_with_it_and_the_next_start_ends_what_they_left) {
  // Only the adoption, without the reaper's thread: the application below is
  // a fork of this process and starts threads, which ThreadSanitizer allows
  // only in a fork of a process with one thread.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
  const auto dir = std::filesystem::temp_directory_path() / ("quellmar-lines-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto pids_file = dir / "pids";
  const pid_t application = ::fork();
  if (application == 0) {
    core::keep_line_records(dir);
    core::Runtime rt(1, 1);
    auto o = shell("trap '' TERM HUP; setsid sleep 30 >/dev/null 2>&1 & echo $$ $! > '" + pids_file.string() +
                   ".tmp'; mv '" + pids_file.string() + ".tmp' '" + pids_file.string() + "'; exec sleep 30");
    o.end_descendants = true;
    o.pipe_stdout = o.pipe_stderr = false;
    auto agent = core::ChildProcess::start(rt.executor(), o);
    if (!agent) ::_exit(2);
    for (;;) ::pause();
  }
  ASSERT_GT(application, 0);
  int agent = -1, left = -1;
  for (int i = 0; i < 500 && agent < 0; ++i) {
    std::ifstream in(pids_file);
    if (!(in >> agent >> left)) agent = -1;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(agent, 0);
  ASSERT_GT(left, 0);
  ::kill(application, SIGKILL);
  ::waitpid(application, nullptr, 0);
  EXPECT_TRUE(ended(agent));
  EXPECT_FALSE(ended_within(left, 100ms));

  // A record of another dead run naming a process that is not its own.
  core::Runtime rt(1, 1);
  auto stranger = core::ChildProcess::start(rt.executor(), shell("exec sleep 30"));
  ASSERT_TRUE(stranger.ok());
  std::string boot;
  std::ifstream("/proc/sys/kernel/random/boot_id") >> boot;
  std::ofstream(dir / "1.lines") << boot << " 1 1\n" << stranger->pid() << " 1 QUELLMAR_PROCESS_LINE=1.1\n";

  core::keep_line_records(dir);  // the next start
  EXPECT_TRUE(ended(left));
  EXPECT_FALSE(stranger->try_wait().has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / (std::to_string(application) + ".lines")));
  EXPECT_FALSE(std::filesystem::exists(dir / "1.lines"));
  std::filesystem::remove_all(dir);
}

namespace {

// Field `field` (counted from 1, as proc(5) does) of /proc/<pid>/stat, or
// "" when the process is gone.
std::string stat_field(int pid, int field) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text) || text.rfind(')') == std::string::npos) return {};
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string value;
  for (int at = 3; at <= field; ++at) {
    if (!(fields >> value)) return {};
  }
  return value;
}

void tell(int fd, const std::string& name, const std::string& value) {
  const std::string line = name + " " + value + "\n";
  (void)!::write(fd, line.data(), line.size());
}

// Runs `scenario` in a forked child, which tells the test what it saw as
// "name value" lines written to the descriptor it is given (tell), and
// gathers them once the child and all it forked without an exec have ended.
std::map<std::string, std::string> told_by_a_child(const std::function<void(int out)>& scenario) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {{"failed", "no pipe"}};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    scenario(fds[1]);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[512];
  for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (got > 0) text.append(buffer, static_cast<std::size_t>(got));
    if (got < 0 && errno != EINTR) break;
  }
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  std::map<std::string, std::string> told;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const auto space = line.find(' ');
    told[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
  }
  return told;
}

// Forks `sleep 30` with `environment` as its whole environment, in this
// process's group, a group of its own or a session of its own.
enum class Where { this_group, own_group, own_session };
pid_t sleeper(Where where, std::vector<std::string> environment = {}) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (where == Where::own_group) ::setpgid(0, 0);
  if (where == Where::own_session) ::setsid();
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  char sleep[] = "sleep";
  char thirty[] = "30";
  char* argv[] = {sleep, thirty, nullptr};
  ::execve("/bin/sleep", argv, envp.data());
  ::_exit(127);
}

std::string yes(bool b) { return b ? "yes" : "no"; }

}  // namespace

// A killed run's agent whose number went, after it ended, to a program of
// the person's that leads a group of its own and left a server in it: the
// next start ends what carries the agent's line, and the agent of another
// line that is still the same process, but not the stranger's group. In a
// pid namespace of its own the test chooses the number a process gets, and
// everything in it ends with the namespace's first process.
TEST(ChildProcess, the_next_start_spares_a_strangers_group_that_took_an_earlier_agents_number) {
  const auto dir = std::filesystem::temp_directory_path() / ("quellmar-reused-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto told = told_by_a_child([&](int out) {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS | (uid == 0 ? 0 : CLONE_NEWUSER)) != 0) {
      tell(out, "skip", std::string("no private pid namespace here: ") + std::strerror(errno));
      return;
    }
    if (uid != 0) {
      std::ofstream("/proc/self/setgroups") << "deny";
      std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
      std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    }
    const pid_t first = ::fork();
    if (first != 0) {
      ::close(out);
      if (first > 0) ::waitpid(first, nullptr, 0);
      return;
    }
    // The namespace's first process from here on, with a /proc of its own.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
      tell(out, "skip", std::string("no /proc of a private pid namespace here: ") + std::strerror(errno));
      ::_exit(0);
    }
    const std::string line = "QUELLMAR_PROCESS_LINE=7.1";
    const std::string other_line = "QUELLMAR_PROCESS_LINE=7.2";
    // The killed run's agent, what it left in a session of its own, and the
    // agent's end with its run.
    const pid_t agent = sleeper(Where::own_group, {line});
    const std::string agent_start = stat_field(agent, 22);
    const pid_t left = sleeper(Where::own_session, {line});
    ::kill(agent, SIGKILL);
    ::waitpid(agent, nullptr, 0);
    // The stranger gets the agent's number, starts a server in its group and
    // ends. Another process or thread may take the number asked for first (a
    // sanitizer's runtime starts threads of its own): then it is asked again.
    int server_pipe[2];
    if (::pipe(server_pipe) != 0) ::_exit(1);
    pid_t stranger = -1;
    for (int attempt = 0; attempt < 100 && stranger != agent; ++attempt) {
      std::ofstream("/proc/sys/kernel/ns_last_pid") << agent - 1;
      stranger = ::fork();
      if (stranger == 0) {
        if (::getpid() != agent) ::_exit(0);
        ::setpgid(0, 0);
        const pid_t server = sleeper(Where::this_group);
        (void)!::write(server_pipe[1], &server, sizeof server);
        ::_exit(0);
      }
      ::waitpid(stranger, nullptr, 0);
    }
    ::close(server_pipe[1]);
    if (stranger != agent) {
      tell(out, "skip", "the agent's number was not given again (" + std::to_string(stranger) + ")");
      ::_exit(0);
    }
    pid_t server = -1;
    if (::read(server_pipe[0], &server, sizeof server) != sizeof server) ::_exit(1);
    // Another line of the run whose agent outlived it.
    const pid_t other_agent = sleeper(Where::own_group, {other_line});
    const pid_t other_left = sleeper(Where::own_session, {other_line});
    // The record of the killed run.
    const pid_t run = ::fork();
    if (run == 0) ::_exit(0);
    ::waitpid(run, nullptr, 0);
    std::string boot;
    std::ifstream("/proc/sys/kernel/random/boot_id") >> boot;
    std::ofstream(dir / (std::to_string(run) + ".lines"))
        << boot << " " << run << " 1\n"
        << agent << " " << agent_start << " " << line << "\n"
        << other_agent << " " << stat_field(other_agent, 22) << " " << other_line << "\n";

    core::keep_line_records(dir);  // the next start
    tell(out, "server-left-running", yes(!ended_within(server, 100ms)));
    tell(out, "server-group", stat_field(server, 5) + " (" + std::to_string(agent) + ")");
    tell(out, "what-the-agent-left-ended", yes(ended(left)));
    tell(out, "other-agent-ended", yes(ended(other_agent)));
    tell(out, "what-the-other-agent-left-ended", yes(ended(other_left)));
    ::_exit(0);
  });
  std::filesystem::remove_all(dir);
  if (told.contains("skip")) GTEST_SKIP() << told["skip"];
  EXPECT_EQ(told["server-left-running"], "yes") << "server in group " << told["server-group"];
  EXPECT_EQ(told["what-the-agent-left-ended"], "yes");
  EXPECT_EQ(told["other-agent-ended"], "yes");
  EXPECT_EQ(told["what-the-other-agent-left-ended"], "yes");
}

// A link's handler starts its program while an agent runs; the program
// leaves the handler's session and makes itself non-dumpable, so that the
// application, not allowed to trace it, cannot read its environment (run as
// nobody where the test runs as root: root may read it). The agent's end
// leaves the program alone, and still ends what the agent left in a session
// of its own with its environment cleared.
TEST(ChildProcess, an_agents_end_spares_a_handed_off_program_whose_environment_cannot_be_read) {
  const std::string handler = QUELLMAR_HIDDEN_PROGRAM_HANDLER;
  const auto dir = std::filesystem::temp_directory_path() / ("quellmar-hidden-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  constexpr uid_t kNobody = 65534;
  if (::getuid() == 0) {
    ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
  }
  auto told = told_by_a_child([&](int out) {
    if (::getuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      tell(out, "skip", std::string("cannot become nobody: ") + std::strerror(errno));
      return;
    }
    if (::access(handler.c_str(), X_OK) != 0) {
      tell(out, "skip", handler + " cannot be run by uid " + std::to_string(::getuid()));
      return;
    }
    // Only the adoption, without the reaper's thread: the child starts
    // threads, which ThreadSanitizer allows only in a fork of a process with
    // one thread.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    boost::asio::io_context io;
    const std::string escapee_file = (dir / "escapee").string();
    auto options = shell("setsid env -i sleep 30 >/dev/null 2>&1 & echo $! > '" + escapee_file + ".tmp'; mv '" +
                         escapee_file + ".tmp' '" + escapee_file + "'; exec sleep 30");
    options.end_descendants = true;
    options.pipe_stdin = options.pipe_stdout = options.pipe_stderr = false;
    auto agent = core::ChildProcess::start(io.get_executor(), options);
    if (!agent) {
      tell(out, "failed", agent.error());
      return;
    }
    int escapee = -1;
    (void)holds_within_patience([&] { return static_cast<bool>(std::ifstream(escapee_file) >> escapee); });
    tell(out, "escapee", std::to_string(escapee));

    int program = -1;
    // As GLib launches: forked twice, the process between let go at once.
    core::hand_off([&](const core::HandOffStart& start) {
      int output[2];
      if (::pipe2(output, O_CLOEXEC) != 0) return;
      const pid_t between = ::fork();
      if (between == 0) {
        if (::fork() == 0) {
          start.setup(nullptr);
          ::dup2(output[1], 1);
          std::string mark = start.mark_name + "=" + start.mark_value;
          std::vector<char*> envp;
          for (char** entry = environ; *entry != nullptr; ++entry) envp.push_back(*entry);
          envp.push_back(mark.data());
          envp.push_back(nullptr);
          std::string path = handler;
          char* argv[] = {path.data(), nullptr};
          ::execve(path.c_str(), argv, envp.data());
          ::_exit(127);
        }
        ::_exit(0);
      }
      ::close(output[1]);
      ::waitpid(between, nullptr, 0);
      std::string text;
      char buffer[64];
      for (ssize_t got; (got = ::read(output[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(got));
      }
      ::close(output[0]);
      int handler_pid = -1;
      std::istringstream(text) >> handler_pid >> program;
      if (handler_pid > 0) start.started(handler_pid);
    });
    tell(out, "program", std::to_string(program));
    if (program <= 0) return;
    // Handed here once the handler ended.
    const std::string self = std::to_string(::getpid());
    (void)holds_within_patience([&] { return stat_field(program, 4) == self; });
    tell(out, "program-parent", stat_field(program, 4) + " (" + self + ")");
    const int environment = ::open(("/proc/" + std::to_string(program) + "/environ").c_str(), O_RDONLY | O_CLOEXEC);
    tell(out, "program-environment-hidden", yes(environment < 0));
    if (environment >= 0) ::close(environment);

    agent->group_handle().kill();
    tell(out, "escapee-ended", yes(escapee > 0 && ended(escapee)));
    tell(out, "program-left-running", yes(!ended_within(program, 100ms)));
    ::kill(program, SIGKILL);
  });
  std::filesystem::remove_all(dir);
  if (told.contains("program") && std::atoi(told["program"].c_str()) > 0) {
    ::kill(std::atoi(told["program"].c_str()), SIGKILL);
  }
  if (told.contains("skip")) GTEST_SKIP() << told["skip"];
  ASSERT_FALSE(told.contains("failed")) << told["failed"];
  ASSERT_GT(std::atoi(told["escapee"].c_str()), 0);
  ASSERT_GT(std::atoi(told["program"].c_str()), 0);
  EXPECT_EQ(told["program-environment-hidden"], "yes");
  EXPECT_EQ(told["escapee-ended"], "yes");
  EXPECT_EQ(told["program-left-running"], "yes") << "handed here: " << told["program-parent"];
}

// Without a pipe a child's standard input is /dev/null, never ours.
TEST(ChildProcess, a_child_without_a_pipe_reads_nothing_of_ours) {
  int ours[2];
  ASSERT_EQ(::pipe(ours), 0);
  const int saved = ::dup(0);
  ::dup2(ours[0], 0);
  core::Runtime rt(2, 1);
  run_on(rt, [&]() -> awaitable<void> {
    auto o = shell("readlink /proc/self/fd/0");
    o.pipe_stdin = false;
    auto child = core::ChildProcess::start(rt.executor(), o);
    CO_ASSERT_TRUE(child.ok());
    auto out = child->take_stdout();
    auto line = co_await out->read_line();
    CO_ASSERT_TRUE(line.ok() && line->has_value());
    EXPECT_EQ(**line, "/dev/null");
    auto run = co_await core::run_command(o, 10s);
    CO_ASSERT_TRUE(run.ok());
    EXPECT_EQ(run->stdout_text, "/dev/null\n");
  });
  ::dup2(saved, 0);
  ::close(saved);
  ::close(ours[0]);
  ::close(ours[1]);
}

TEST(ChildProcess, an_exit_watch_sees_the_end_and_leaves_the_status_to_the_owner) {
  core::Runtime rt(2, 1);
  run_on(rt, [&]() -> awaitable<void> {
    auto child = core::ChildProcess::start(rt.executor(), shell("sleep 0.1; exit 7"));
    CO_ASSERT_TRUE(child.ok());
    core::ExitWatch watch = child->exit_watch();
    auto seen = co_await watch.exited();
    CO_ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->code, 7);
    EXPECT_EQ((co_await child->wait()).code, 7);  // not reaped by the watch
    // Once reaped, a watch still tells how it ended.
    core::ExitWatch later = child->exit_watch();
    auto again = co_await later.exited();
    CO_ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->code, 7);
  });
}

TEST(ChildProcess, kill_fails_when_the_process_cannot_be_waited_for) {
  core::Runtime rt(2, 1);
  run_on(rt, [&]() -> awaitable<void> {
    auto child = core::ChildProcess::start(rt.executor(), shell("exec sleep 30"));
    CO_ASSERT_TRUE(child.ok());
    // Someone else reaps it: its end can no longer be observed.
    ::kill(child->pid(), SIGKILL);
    int raw = 0;
    EXPECT_EQ(::waitpid(child->pid(), &raw, 0), child->pid());
    auto killed = co_await child->kill();
    CO_ASSERT_TRUE(!killed.ok());
    EXPECT_EQ(killed.error(), "No child processes (os error 10)");
  });
}

TEST(ChildProcess, a_group_handle_outliving_its_child_signals_nothing) {
  core::Runtime rt(2, 1);
  core::ProcessGroupHandle handle;
  int pid = -1;
  run_on(rt, [&]() -> awaitable<void> {
    auto child = core::ChildProcess::start(rt.executor(), shell("exit 0"));
    CO_ASSERT_TRUE(child.ok());
    pid = child->pid();
    handle = child->group_handle();
    (void)co_await child->wait();
  });
  EXPECT_TRUE(fully_gone(pid));
  handle.kill();  // the pid may be someone else's by now: nothing is sent
}

TEST(ChildProcess, handle_started_not_to_be_killed_leaves_the_process_running_and_reaps_it_later) {
  core::Runtime rt(2, 1);
  auto o = shell("exec sleep 0.2");
  o.kill_on_drop = false;
  int pid = -1;
  {
    auto child = core::ChildProcess::start(rt.executor(), o);
    ASSERT_TRUE(child.ok());
    pid = child->pid();
  }
  EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(pid)));
  auto until = std::chrono::steady_clock::now() + 5s;
  while (std::filesystem::exists("/proc/" + std::to_string(pid)) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(fully_gone(pid));
}

TEST(ChildProcess, environment_overlay_applies_to_the_child_only) {
  ::setenv("QUELLMAR_TEST_KEEP", "kept", 1);  // before any worker thread runs
  ::setenv("QUELLMAR_TEST_DROP", "parent", 1);
  core::Runtime rt(2, 1);
  run_on(rt, [&]() -> awaitable<void> {
    auto o = shell("echo \"${QUELLMAR_TEST_SET-unset} ${QUELLMAR_TEST_DROP-unset} ${QUELLMAR_TEST_KEEP-unset}\"");
    o.env_overlay["QUELLMAR_TEST_SET"] = "child value";
    o.env_overlay["QUELLMAR_TEST_DROP"] = std::nullopt;
    auto r = co_await core::run_command(o, 5s);
    CO_ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->stdout_text, "child value unset kept\n");
  });
  EXPECT_EQ(std::getenv("QUELLMAR_TEST_SET"), nullptr);
  EXPECT_STREQ(std::getenv("QUELLMAR_TEST_DROP"), "parent");
}

TEST(ChildProcess, start_fails_with_the_systems_description) {
  core::Runtime rt(1, 1);
  auto plain = std::filesystem::temp_directory_path() / ("quellmar-plain-" + std::to_string(::getpid()));
  { std::ofstream(plain) << "not a program\n"; }
  std::filesystem::permissions(plain, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  struct Case {
    std::string program;
    std::string expected;
  };
  for (const Case& c : {Case{"/nonexistent/quellmar-tool", "No such file or directory"},
                        Case{"quellmar-no-such-tool-on-path", "No such file or directory"},
                        Case{plain.string(), "Permission denied"}}) {
    core::ProcessOptions o;
    o.program = c.program;
    auto child = core::ChildProcess::start(rt.executor(), o);
    ASSERT_FALSE(child.ok()) << c.program;
    EXPECT_NE(child.error().find(c.expected), std::string::npos) << child.error();
  }
  std::filesystem::remove(plain);
}

TEST(ChildProcess, working_directory_and_bare_program_names_are_honoured) {
  core::Runtime rt(2, 1);
  run_on(rt, [&]() -> awaitable<void> {
    core::ProcessOptions o;
    o.program = "pwd";  // found through PATH
    o.cwd = "/tmp";
    auto r = co_await core::run_command(o, 5s);
    CO_ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->stdout_text, "/tmp\n");
  });
}

TEST(LineReader, line_longer_than_the_limit_is_refused_while_shorter_ones_pass) {
  core::Runtime rt(2, 1);
  run_on(rt, [&]() -> awaitable<void> {
    auto child = core::ChildProcess::start(rt.executor(),
                                           shell("printf 'short\\r\\n'; head -c 300000 /dev/zero | tr '\\0' a; echo"));
    CO_ASSERT_TRUE(child.ok());
    auto out = child->take_stdout();
    out->max_line = 100000;
    auto first = co_await out->read_line();
    CO_ASSERT_TRUE(first.ok() && first->has_value());
    EXPECT_EQ(**first, "short\r");  // "\r" is kept for the caller
    auto second = co_await out->read_line();
    CO_ASSERT_TRUE(!second.ok());
    EXPECT_NE(second.error().find("100000"), std::string::npos) << second.error();
  });
}

TEST(LineReader, last_line_without_newline_is_still_delivered) {
  core::Runtime rt(2, 1);
  run_on(rt, [&]() -> awaitable<void> {
    auto child = core::ChildProcess::start(rt.executor(), shell("printf 'a\\n\\nb'"));
    CO_ASSERT_TRUE(child.ok());
    auto out = child->take_stdout();
    std::vector<std::string> lines;
    for (;;) {
      auto line = co_await out->read_line();
      CO_ASSERT_TRUE(line.ok());
      if (!*line) break;
      lines.push_back(**line);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "", "b"}));
  });
}

// Every line of a child's output read whole lines at a time; stops at the
// end or at the first failure (its text in `error`).
awaitable<std::vector<std::string>> lines_read_in_blocks(core::LineReader& out, std::string* error = nullptr,
                                                         std::size_t* blocks = nullptr) {
  std::vector<std::string> lines;
  core::LineBlock block;
  for (;;) {
    auto read = co_await out.read_lines(block);
    if (!read) {
      if (error) *error = read.error();
      break;
    }
    if (!*read) break;
    if (blocks) ++*blocks;
    EXPECT_GT(block.unread(), 0u);
    while (auto line = block.next_line()) lines.emplace_back(*line);
  }
  co_return lines;
}

TEST(LineReader, lines_read_in_blocks_are_the_lines_read_one_by_one) {
  // Lines longer than one read, lines split across reads, empty lines, "\r"
  // line ends (kept), and a last line without its newline.
  const std::string script =
      "i=0; while [ $i -lt 3000 ]; do echo \"line $i\"; i=$((i+1)); done; "
      "head -c 700000 /dev/zero | tr '\\0' x; echo; printf 'crlf\\r\\n\\n\\nlast'";
  core::Runtime rt(2, 1);
  run_on(rt, [&]() -> awaitable<void> {
    auto one = core::ChildProcess::start(rt.executor(), shell(script));
    auto many = core::ChildProcess::start(rt.executor(), shell(script));
    CO_ASSERT_TRUE(one.ok() && many.ok());
    auto one_out = one->take_stdout();
    auto many_out = many->take_stdout();
    std::vector<std::string> expected;
    for (;;) {
      auto line = co_await one_out->read_line();
      CO_ASSERT_TRUE(line.ok());
      if (!*line) break;
      expected.push_back(**line);
    }
    std::size_t blocks = 0;
    auto lines = co_await lines_read_in_blocks(*many_out, nullptr, &blocks);
    CO_ASSERT_TRUE(expected.size() == 3005u);
    EXPECT_EQ(expected[3000].size(), 700000u);
    EXPECT_EQ(expected[3001], "crlf\r");
    EXPECT_EQ(expected.back(), "last");
    EXPECT_EQ(lines, expected);
    EXPECT_LT(blocks, lines.size());  // lines that arrived together came together
  });
}

TEST(LineReader, a_long_line_within_a_block_fails_after_the_lines_before_it) {
  // Whether the long line comes in the same read as the lines around it or
  // grows over several reads, the lines before it are given and nothing after.
  const char* scripts[] = {
      "printf 'a\\nb\\n0123456789ABC\\nc\\n'",
      "printf 'a\\nb\\n'; sleep 0.05; printf '0123456789'; sleep 0.05; printf 'ABC\\nc\\n'",
      "printf 'a\\nb\\n0123456789ABC'",
  };
  core::Runtime rt(2, 1);
  for (const char* script : scripts) {
    run_on(rt, [&]() -> awaitable<void> {
      auto child = core::ChildProcess::start(rt.executor(), shell(script));
      CO_ASSERT_TRUE(child.ok());
      auto out = child->take_stdout();
      out->max_line = 12;
      std::string error;
      auto lines = co_await lines_read_in_blocks(*out, &error);
      EXPECT_EQ(lines, (std::vector<std::string>{"a", "b"})) << script;
      EXPECT_NE(error.find("12"), std::string::npos) << script;
      EXPECT_TRUE(out->line_too_long()) << script;
    });
  }
}

TEST(RunCommand, collects_both_outputs_whatever_the_exit_status) {
  core::Runtime rt(2, 1);
  run_on(rt, [&]() -> awaitable<void> {
    auto r = co_await core::run_command(shell("echo out; echo err >&2; exit 1"), 5s);
    CO_ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status.code, 1);
    EXPECT_EQ(r->stdout_text, "out\n");
    EXPECT_EQ(r->stderr_text, "err\n");
  });
}

TEST(RunCommand, output_past_the_cap_ends_the_run_at_once) {
  core::Runtime rt(2, 1);
  run_on(rt, [&]() -> awaitable<void> {
    struct Case {
      const char* script;
      const char* stream;
    } cases[] = {{"cat /dev/zero", "stdout"}, {"cat /dev/zero >&2", "stderr"}, {"cat /dev/zero | cat", "stdout"}};
    for (const auto& c : cases) {
      auto start = std::chrono::steady_clock::now();
      auto r = co_await core::run_command(shell(c.script), 20s, 1 << 20);
      CO_ASSERT_TRUE(!r.ok());
      EXPECT_EQ(r.error(), "output longer than 1048576 bytes") << c.stream;
      EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.stream;
      EXPECT_EQ(r.error_kind(), ErrorKind::too_large);
    }
    // Up to the cap everything arrives.
    auto exact = co_await core::run_command(shell("head -c 1048576 /dev/zero"), 20s, 1 << 20);
    CO_ASSERT_TRUE(exact.ok());
    EXPECT_EQ(exact->stdout_text.size(), std::size_t{1} << 20);
  });
}

TEST(RunCommand, stops_at_the_limit_with_a_time_out_error) {
  core::Runtime rt(2, 1);
  run_on(rt, [&]() -> awaitable<void> {
    auto start = std::chrono::steady_clock::now();
    // The background sleep keeps the output pipe open after the shell is
    // killed: the limit must not wait for it either.
    auto r = co_await core::run_command(shell("echo partial; sleep 30 & exec sleep 30"), 200ms);
    auto took = std::chrono::steady_clock::now() - start;
    CO_ASSERT_TRUE(!r.ok());
    EXPECT_EQ(r.error_kind(), ErrorKind::timed_out) << r.error();
    EXPECT_NE(r.error().find("200 ms"), std::string::npos) << r.error();
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 2s);

    core::ProcessOptions missing;
    missing.program = "/nonexistent/quellmar-tool";
    auto failed = co_await core::run_command(missing, 1s);
    CO_ASSERT_TRUE(!failed.ok());
    EXPECT_NE(failed.error_kind(), ErrorKind::timed_out);
  });
}
