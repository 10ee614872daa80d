// The daemon commands' decisions without a real daemon: what is installed
// and running, the exit cleanup when nothing listens, and the texts of a
// desktop application that never connects. The desktop stand-in is
// installed at a path of each test; a listening socket of the test plays a
// daemon where one is needed. The real daemon is driven in tests/e2e/agents.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "agent_fixture.hpp"
#include "agents/daemon/daemon_commands.hpp"

namespace quellmar::agents {
namespace {

using namespace std::chrono_literals;
using quellmar::testing::eventually;
using quellmar::testing::run_task;
using quellmar::testing::TempDir;

class DaemonCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string home = (dir.path() / "codex-home").string();
    ctx.runtime = &runtime;
    // The same home goes into both the overlay for child processes and the lookup used for
    // discovery, so neither side falls back to the home of the machine running the tests.
    ctx.env.child_overlay = {{"CODEX_HOME", home}};
    ctx.env.discovery = core::map_env_lookup({{"CODEX_HOME", home}});
    // The path is listed before anything exists there; a test makes the application installed by
    // calling install_desktop().
    ctx.desktop_executables = {desktop_path()};
  }
  void TearDown() override {
    for (int pid : desktops_) ::kill(pid, SIGKILL);
    children_.clear();
    runtime.stop();
  }

  std::filesystem::path desktop_path() const { return dir.path() / "Codex.app/Contents/MacOS/Codex"; }
  void install_desktop() {
    std::filesystem::create_directories(desktop_path().parent_path());
    std::filesystem::copy_file(QUELLMAR_FAKE_DESKTOP, desktop_path());
  }
  int run_desktop() {
    core::ProcessOptions options;
    options.program = desktop_path();
    options.pipe_stdin = options.pipe_stdout = options.pipe_stderr = false;
    auto child = core::ChildProcess::start(runtime.executor(), options);
    EXPECT_TRUE(child.ok());
    // The pid is read before the child is moved into children_; TearDown and the tests signal the
    // process by this number.
    desktops_.push_back(child.value().pid());
    children_.push_back(std::move(child).value());
    return desktops_.back();
  }
  /// A Codex CLI that answers "--version" and nothing else.
  std::string cli() {
    const auto path = dir.path() / "codex";
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it is made executable. Repeated calls rewrite the same file and return the same path.
    std::ofstream(path) << "#!/bin/sh\n[ \"$1\" = --version ] && exit 0\nexit 1\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  }
  /// A socket listening where the daemon's would be.
  int listen_as_daemon() {
    const auto path = dir.path() / "codex-home/app-server-control/app-server-control.sock";
    std::filesystem::create_directories(path.parent_path());
    // The caller owns the descriptor and closes it. Nothing accepts on it: a Unix stream connect
    // succeeds while the backlog has room, which is enough to look like a listening daemon.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // One byte less than the field is copied, so the zeroed address keeps its terminator.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(fd, 16), 0);
    return fd;
  }

  core::Runtime runtime{4};
  TempDir dir;
  CodexDaemonContext ctx;
  std::vector<int> desktops_;
  std::vector<core::ChildProcess> children_;
};

TEST_F(DaemonCommandsTest, the_state_says_what_is_missing_before_what_runs) {
  auto inspect = [&](std::string binary) {
    return run_task(runtime, inspect_codex_startup(ctx, StartRuntimeConfig{std::move(binary)}));
  };
  auto status = inspect(cli());
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(status->kind, "notInstalled");
  EXPECT_EQ(status->message, "本机未找到 Codex Desktop，请先安装 Codex");
  EXPECT_EQ(status->executable, cli());

  install_desktop();
  // This path is never created, so the desktop application is now found and the CLI is the missing
  // part.
  status = inspect((dir.path() / "no-codex").string());
  EXPECT_EQ(status->kind, "notInstalled");
  EXPECT_EQ(status->message, "本机未找到可运行的 Codex CLI，请先安装 Codex");
  EXPECT_EQ(status->desktop_executable, desktop_path().string());

  status = inspect(cli());
  EXPECT_EQ(status.value(),
            (CodexStartupStatus{"notRunning", cli(), desktop_path().string(), {}, {}, false, false, std::nullopt}));

  const int desktop = run_desktop();
  ASSERT_TRUE(eventually([&] { return inspect(cli())->kind != "notRunning"; }, test_support::kPatience));
  status = inspect(cli());
  EXPECT_EQ(status->kind, "runningWithoutDaemon");
  EXPECT_EQ(status->process_ids, std::vector<std::uint32_t>{static_cast<std::uint32_t>(desktop)});
  EXPECT_EQ(status->message, "检测到 Codex Desktop 正以非 daemon 模式运行");

  // A start would take the running application over: refused, nothing stopped.
  auto started = run_task(runtime, start_codex_daemon(ctx, StartRuntimeConfig{cli()}));
  EXPECT_EQ(started.error(), "检测到非 daemon 模式的 Codex，请先确认是否重启");
  // Signal 0 delivers nothing and only checks that the process still exists.
  EXPECT_EQ(::kill(desktop, 0), 0);
}

TEST_F(DaemonCommandsTest, the_exit_cleanup_with_no_daemon_listening_stops_nothing) {
  install_desktop();
  const int desktop = run_desktop();
  ASSERT_TRUE(eventually(
      [&] { return run_task(runtime, inspect_codex_exit_cleanup(ctx, StartRuntimeConfig{cli()}))->codex_running; },
      5s));
  auto cleaned = run_task(runtime, cleanup_codex_daemon_for_exit(ctx, StartRuntimeConfig{cli()}));
  ASSERT_TRUE(cleaned.ok()) << cleaned.error();
  EXPECT_EQ(to_json(cleaned.value()).dump(), R"({"daemonRunning":false,"codexRunning":true})");
  EXPECT_EQ(::kill(desktop, 0), 0);
}

TEST_F(DaemonCommandsTest, a_listening_daemon_without_a_runnable_cli_cannot_be_stopped) {
  const int listener = listen_as_daemon();
  const StartRuntimeConfig no_cli{(dir.path() / "no-codex").string()};
  // A missing CLI is an error here, even for the inspection, whereas inspect_codex_startup returns
  // it as a notInstalled status.
  EXPECT_EQ(run_task(runtime, inspect_codex_exit_cleanup(ctx, no_cli)).error(),
            "本机未找到 Codex CLI，无法关闭 daemon");
  EXPECT_EQ(run_task(runtime, cleanup_codex_daemon_for_exit(ctx, no_cli)).error(),
            "本机未找到 Codex CLI，无法关闭 daemon");
  auto with_cli = run_task(runtime, inspect_codex_exit_cleanup(ctx, StartRuntimeConfig{cli()}));
  // The daemon counts as running because of the listener; no desktop application was started in
  // this test.
  EXPECT_EQ(with_cli.value(), (CodexExitStatus{true, false}));
  ::close(listener);
}

TEST_F(DaemonCommandsTest, a_desktop_application_that_never_connects_is_reported_after_the_wait) {
  install_desktop();
  const std::vector<std::string> candidates = {cli()};
  // Not running at all.
  auto waited = run_task(runtime, wait_codex_desktop_connected(ctx, candidates, 300ms));
  // The wait passed in is 300 ms, yet the expected text names 20 seconds: the wording does not
  // follow the argument.
  EXPECT_EQ(waited.error(), "已启动 Codex Desktop，但在 20 秒内未检测到进程");
  // Running, but on its own Codex.
  run_desktop();
  // The process must be visible before the second wait, or that wait could end with the first
  // message, about no process, instead of the one about no connection.
  ASSERT_TRUE(eventually(
      [&] { return run_task(runtime, inspect_codex_startup(ctx, StartRuntimeConfig{cli()}))->codex_running; }, 5s));
  waited = run_task(runtime, wait_codex_desktop_connected(ctx, candidates, 300ms));
  EXPECT_EQ(waited.error(), "Codex Desktop 已启动，但在 20 秒内未连接当前 daemon");
}

}  // namespace
}  // namespace quellmar::agents
