// Addresses handed to the desktop's handler through GLib's real launch, with
// handlers of the test's own (a private XDG data and configuration folder
// whose defaults run short scripts), in a process that is its descendants'
// subreaper as the application is.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/process.hpp"
#include "platform/hand_off.hpp"
#include "support/test_time.hpp"

namespace quellmar {
namespace {

namespace fs = std::filesystem;
using test_support::kPatience;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The children of this process (of any of its threads) that have ended and
// are not reaped.
std::vector<pid_t> zombie_children() {
  std::vector<pid_t> zombies;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::istringstream children(read_file(task.path() / "children"));
    for (pid_t pid = 0; children >> pid;) {
      const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
      const auto close = stat.rfind(')');
      if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') zombies.push_back(pid);
    }
  }
  return zombies;
}

// Whether `pid` no longer runs: gone, or ended and not reaped.
bool ended(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

bool holds_within(std::chrono::milliseconds limit, const auto& condition) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The desktop of these tests. The https handler is a script that notes its
// pid and address in `opened`, then lives 0.2 s (30 s for an address with
// "long" in it). Two more start a program (a shell that notes "<pid>
// <address>" in `programs`, then sleeps 30 s) and leave at once, as editors'
// and browsers' command-line launchers do: the handler of the scheme
// "quellmar-test-detached" starts it in a session of its own (setsid), the
// one of "quellmar-test-stays" leaves it in the handler's session. Set up
// once per process, before GLib reads the folders.
class HandOff : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/quellmar-hand-off-XXXXXX";
    root_ = new fs::path(::mkdtemp(pattern));
    const fs::path data = *root_ / "data";
    const fs::path config = *root_ / "config";
    fs::create_directories(data / "applications");
    fs::create_directories(config);
    fs::create_directories(*root_ / "none");
    const std::string program =
        "sh -c 'echo \"$$ $0\" >> " + (*root_ / "programs").string() + "; exec sleep 30' \"$1\"";
    const struct {
      const char* name;
      std::string script;
      const char* scheme;
    } handlers[] = {
        {"fake-browser",
         "echo \"$$ $1\" >> '" + (*root_ / "opened").string() +
             "'\ncase \"$1\" in *long*) exec sleep 30 ;; *) exec sleep 0.2 ;; esac\n",
         "https"},
        {"fake-editor", "setsid -f " + program + "\n", "quellmar-test-detached"},
        {"fake-viewer", program + " &\n", "quellmar-test-stays"},
    };
    std::ofstream defaults(config / "mimeapps.list");
    defaults << "[Default Applications]\n";
    for (const auto& handler : handlers) {
      const fs::path script = *root_ / (std::string(handler.name) + ".sh");
      std::ofstream(script) << "#!/bin/sh\n" << handler.script;
      fs::permissions(script, fs::perms::owner_all);
      std::ofstream(data / "applications" / (std::string(handler.name) + ".desktop"))
          << "[Desktop Entry]\nType=Application\nName=" << handler.name << "\nExec=" << script.string()
          << " %u\nMimeType=x-scheme-handler/" << handler.scheme << ";\n";
      defaults << "x-scheme-handler/" << handler.scheme << "=" << handler.name << ".desktop\n";
    }
    defaults.close();
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (*root_ / "none").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (*root_ / "none").c_str(), 1);
    ::unsetenv("XDG_CURRENT_DESKTOP");
    // As the application: what its children leave behind comes to it.
    core::become_child_subreaper();
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    fs::remove_all(*root_, ignored);
    delete root_;
  }

  // "<pid> <address>" of every handler started so far (of every program
  // the handlers that leave at once started, from `programs`).
  static std::vector<std::pair<pid_t, std::string>> opened(const char* file = "opened") {
    std::vector<std::pair<pid_t, std::string>> out;
    std::istringstream lines(read_file(*root_ / file));
    pid_t pid = 0;
    std::string uri;
    while (lines >> pid >> uri) out.emplace_back(pid, uri);
    return out;
  }

  static fs::path* root_;
};
fs::path* HandOff::root_ = nullptr;

// Handlers end a moment after they were started and nobody of this process
// waits for them: the reaper takes them within a few of its ticks. A child
// of this process's own group that a GLib child watch waits for keeps its
// status for that watch, however often the reaper ran meanwhile.
TEST_F(HandOff, handlers_leave_no_zombie_and_a_child_watch_keeps_its_status) {
  const char* argv[] = {"/bin/sh", "-c", "exit 7", nullptr};
  GPid watched = 0;
  GError* error = nullptr;
  ASSERT_TRUE(g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
                            &watched, &error))
      << (error != nullptr ? error->message : "");
  ASSERT_EQ(::getpgid(watched), ::getpgrp());

  const std::size_t before = opened().size();
  for (const char* uri : {"https://example.invalid/1", "https://example.invalid/2", "https://example.invalid/3"}) {
    const auto result = platform::open_with_desktop(uri);
    ASSERT_TRUE(result.ok()) << result.error();
  }
  ASSERT_TRUE(holds_within(kPatience, [&] { return opened().size() == before + 3; })) << read_file(*root_ / "opened");

  // Once the handlers have ended, the reaper (once a second) takes them
  // within a few of its ticks; the watched child is left a zombie.
  for (const auto& [pid, uri] : opened()) {
    EXPECT_TRUE(holds_within(kPatience, [pid = pid] { return ended(pid); })) << pid << " " << uri;
  }
  const auto only_the_watched = [&] { return zombie_children() == std::vector<pid_t>{watched}; };
  const bool settled = holds_within(std::chrono::seconds(4) * test_support::kSlowBuildFactor, only_the_watched);
  std::string left;
  for (pid_t pid : zombie_children()) left += " " + std::to_string(pid);
  EXPECT_TRUE(settled) << "zombie children:" << left << " (the watched child is " << watched << ")";
  (void)core::reap_adopted_children();

  // The watch added only now still gets the child's own status.
  struct Watch {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    int status = -1;
  } watch;
  g_child_watch_add(
      watched,
      [](GPid pid, gint status, gpointer data) {
        auto* w = static_cast<Watch*>(data);
        w->status = status;
        g_spawn_close_pid(pid);
        g_main_loop_quit(w->loop);
      },
      &watch);
  g_timeout_add_seconds(
      30 * test_support::kSlowBuildFactor,
      [](gpointer data) {
        g_main_loop_quit(static_cast<Watch*>(data)->loop);
        return G_SOURCE_REMOVE;
      },
      &watch);
  g_main_loop_run(watch.loop);
  g_main_loop_unref(watch.loop);
  ASSERT_NE(watch.status, -1) << "the child watch never fired";
  EXPECT_TRUE(WIFEXITED(watch.status) && WEXITSTATUS(watch.status) == 7) << watch.status;
}

// A handler started while an agent's line runs is no descendant of that
// line: ending the line (its whole tree, also what it left behind and was
// handed here) leaves the handler running.
TEST_F(HandOff, ending_an_agents_line_spares_a_handler_started_meanwhile) {
  boost::asio::io_context io;
  core::ProcessOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", "sleep 30"};
  options.pipe_stdin = options.pipe_stdout = options.pipe_stderr = false;
  options.end_descendants = true;
  auto line = core::ChildProcess::start(io.get_executor(), options);
  ASSERT_TRUE(line.ok()) << line.error();

  const std::size_t before = opened().size();
  const auto result = platform::open_with_desktop("https://example.invalid/long");
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_TRUE(holds_within(kPatience, [&] { return opened().size() == before + 1; }));
  const pid_t handler = opened().back().first;
  // Handed to this process once GLib's process between has ended.
  ASSERT_TRUE(holds_within(kPatience, [&] {
    const std::string stat = read_file("/proc/" + std::to_string(handler) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && std::atoi(stat.c_str() + close + 4) == ::getpid();
  }));

  line->group_handle().kill();
  EXPECT_EQ(::kill(handler, 0), 0);
  const std::string stat = read_file("/proc/" + std::to_string(handler) + "/stat");
  EXPECT_EQ(stat[stat.rfind(')') + 2], 'S') << stat;

  ::kill(handler, SIGKILL);
  EXPECT_TRUE(holds_within(kPatience, [&] { return !fs::exists("/proc/" + std::to_string(handler)); }));
}

// Whether `pid` runs as a child of this process: handed here once the
// processes between it and this one have ended.
bool handed_here(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 4 < stat.size() && stat[close + 2] != 'Z' &&
         std::atoi(stat.c_str() + close + 4) == ::getpid();
}

// The programs that handlers started and left, one in a session of its own
// and one in the handler's, are the person's: an agent's line that ends after
// they were handed here leaves both running, while the agent's own
// descendants that left its group end with it, also the one that cleared its
// environment (found only as an orphan handed here since the line started).
TEST_F(HandOff, programs_handlers_started_and_left_outlive_an_agents_line_whose_escaped_descendants_end) {
  boost::asio::io_context io;
  const fs::path escaped = *root_ / "escaped";
  core::ProcessOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", "setsid sleep 30 >/dev/null 2>&1 & echo $! >> '" + escaped.string() +
                            "'; setsid env -i sleep 30 >/dev/null 2>&1 & echo $! >> '" + escaped.string() +
                            "'; exec sleep 30"};
  options.pipe_stdin = options.pipe_stdout = options.pipe_stderr = false;
  options.end_descendants = true;
  auto line = core::ChildProcess::start(io.get_executor(), options);
  ASSERT_TRUE(line.ok()) << line.error();
  std::vector<pid_t> descendants;
  ASSERT_TRUE(holds_within(kPatience, [&] {
    descendants.clear();
    std::istringstream pids(read_file(escaped));
    for (pid_t pid = 0; pids >> pid;) descendants.push_back(pid);
    return descendants.size() == 2;
  }));

  const std::size_t before = opened("programs").size();
  for (const char* uri : {"quellmar-test-detached:notes.txt", "quellmar-test-stays:notes.txt"}) {
    const auto result = platform::open_with_desktop(uri);
    ASSERT_TRUE(result.ok()) << uri << ": " << result.error();
  }
  ASSERT_TRUE(holds_within(kPatience, [&] { return opened("programs").size() == before + 2; }))
      << read_file(*root_ / "programs");
  auto programs = opened("programs");
  programs.erase(programs.begin(), programs.begin() + static_cast<std::ptrdiff_t>(before));
  for (const auto& [pid, uri] : programs) {
    // Their handlers have gone: nobody but this process is left between.
    ASSERT_TRUE(holds_within(kPatience, [pid = pid] { return handed_here(pid); })) << pid << " " << uri;
  }
  ASSERT_NE(::getsid(programs[0].first), ::getsid(programs[1].first));

  line->group_handle().kill();
  for (pid_t pid : descendants) EXPECT_TRUE(holds_within(kPatience, [pid] { return ended(pid); })) << pid;
  for (const auto& [pid, uri] : programs) {
    EXPECT_FALSE(ended(pid)) << uri << " (" << pid << ") was ended with the agent's line";
    ::kill(pid, SIGKILL);
  }
  for (const auto& [pid, uri] : programs) {
    EXPECT_TRUE(holds_within(kPatience, [pid = pid] { return !fs::exists("/proc/" + std::to_string(pid)); })) << pid;
  }
}

}  // namespace
}  // namespace quellmar
