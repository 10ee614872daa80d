#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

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
