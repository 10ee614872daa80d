// The real Codex binary as the shared daemon: a connect starts it the way
// the desktop application's own daemon is started, reaches it over its
// control socket, and drives a conversation through it; the conversation
// outlives our application; a daemon that dies or stops answering is
// reported; and nothing is left running at the end.

#include <signal.h>

#include <gmock/gmock.h>

#include "peer_test.hpp"

namespace quellmar::testing {
namespace {

constexpr AgentKind kCodex = AgentKind::codex;

std::string cmdline(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  return text;
}

/// "S" (sleeping), "R", "Z" (zombie), ... of /proc/<pid>/stat; "" when gone.
std::string process_state(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? "" : text.substr(close + 2, 1);
}

class CodexDaemonTest : public PeerTest {
 protected:
  void SetUp() override {
    PeerTest::SetUp();
    if (IsSkipped()) return;
    binary_ = peers::codex_binary();
    ASSERT_TRUE(binary_) << "the Codex package has no native binary for this machine";
    model_.emplace(h.runtime, scratch.root() / "model-requests.log");
    ASSERT_NE(model_->port(), 0) << "the fake model service did not start";
    sandbox_.emplace(scratch, *model_);
  }

  void TearDown() override {
    if (peers::installed() && binary_) {
      // Whatever a test left of the daemon goes before the common checks.
      for (int pid : peers::processes_marked(scratch.root().string())) ::kill(pid, SIGCONT);
      core::ProcessOptions stop;
      stop.program = *binary_;
      stop.args = {"app-server", "daemon", "stop"};
      for (const auto& [name, value] : sandbox_->env()) stop.env_overlay[name] = value;
      (void)run_command_sync(stop);
      for (int pid : peers::processes_marked(scratch.root().string())) ::kill(pid, SIGKILL);
    }
    PeerTest::TearDown();
  }

  core::CommandOutput run_command_sync(const core::ProcessOptions& options,
                                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto run = boost::asio::co_spawn(
        h.runtime.executor(),
        [&]() -> awaitable<core::CommandOutput> {
          auto out = co_await core::run_command(options, limit);
          co_return out ? out.value() : core::CommandOutput{};
        },
        boost::asio::use_future);
    return run.get();
  }

  Json connect_config() const { return {{"codexBinary", binary_->string()}}; }

  /// Starts the daemon with Codex's own command, without the connect's 10 s
  /// limit: the first start copies Codex's whole package into the Codex
  /// home, which a loaded machine may not finish in time. Tests that are not
  /// about that start use this.
  void start_daemon_directly() { start_daemon_directly(*sandbox_); }
  void start_daemon_directly(const peers::CodexSandbox& sandbox) {
    core::ProcessOptions start;
    start.program = *binary_;
    start.args = {"app-server", "daemon", "start"};
    for (const auto& [name, value] : sandbox.env()) start.env_overlay[name] = value;
    // Bounded only against a start that hangs: a loaded machine may take
    // long over the copy, and a start cut short leaves the daemon half set up.
    // Codex gives its server a few seconds of its own to open the control
    // socket, which a loaded machine can miss; such a start is tried again
    // from a clean slate, since the start is not what these tests are about.
    core::CommandOutput output;
    for (int attempt = 0; attempt < 3; ++attempt) {
      output = run_command_sync(start, std::chrono::seconds(120));
      if (output.status.success() || output.stderr_text.find("did not become ready") == std::string::npos) break;
      for (int pid : peers::processes_marked(scratch.root().string())) ::kill(pid, SIGKILL);
      ASSERT_TRUE(eventually([&] { return daemon_pid(sandbox.codex_home) == 0; }, test_support::kPatience));
    }
    ASSERT_TRUE(output.status.success()) << output.stderr_text;
  }
  /// Leaves Codex's package installed in the Codex home with no daemon
  /// running, so that a connect's start of the daemon is quick.
  void install_daemon_package() {
    start_daemon_directly();
    core::ProcessOptions stop;
    stop.program = *binary_;
    stop.args = {"app-server", "daemon", "stop"};
    for (const auto& [name, value] : sandbox_->env()) stop.env_overlay[name] = value;
    (void)run_command_sync(stop);
    for (int pid : peers::processes_marked(scratch.root().string())) ::kill(pid, SIGKILL);
    ASSERT_TRUE(eventually([&] { return daemon_pid() == 0; }, test_support::kPatience));
  }

  /// The daemon's app-server process (started for this test, of the Codex
  /// home given, by default the sandbox's), or 0.
  int daemon_pid() { return daemon_pid(sandbox_->codex_home); }
  int daemon_pid(const peers::fs::path& codex_home) {
    for (int pid : peers::processes_marked(codex_home.string())) {
      const std::string line = cmdline(pid);
      if (line.find(" app-server ") != std::string::npos && line.find("--listen unix://") != std::string::npos &&
          process_state(pid) != "Z") {
        return pid;
      }
    }
    return 0;
  }

  std::string start_thread(DispatchHarness& on) {
    auto answer =
        on.call("provider_request", {{"provider", "codex"},
                                     {"method", "thread/start"},
                                     {"params", {{"cwd", sandbox_->work.string()}, {"approvalPolicy", "never"}}}});
    EXPECT_TRUE(answer.ok) << answer.payload;
    return answer.ok ? Json::parse(answer.payload)["thread"].value("id", "") : "";
  }
  std::string start_turn(DispatchHarness& on, const std::string& thread_id, const std::string& text) {
    auto answer =
        on.call("provider_request",
                {{"provider", "codex"},
                 {"method", "turn/start"},
                 {"params", {{"threadId", thread_id}, {"input", Json::array({{{"type", "text"}, {"text", text}}})}}}});
    EXPECT_TRUE(answer.ok) << answer.payload;
    return answer.ok ? Json::parse(answer.payload)["turn"].value("id", "") : "";
  }

  agents::RuntimeStatus status_now() { return status(kCodex); }

  std::optional<peers::fs::path> binary_;
  std::optional<peers::FakeResponses> model_;
  std::optional<peers::CodexSandbox> sandbox_;
};

TEST_F(CodexDaemonTest, a_connect_starts_the_daemon_and_the_conversation_outlives_the_application) {
  install_daemon_package();
  auto connected = connect(kCodex, sandbox_->env(), connect_config(), 60s);
  ASSERT_TRUE(connected.ok) << connected.payload;
  // A daemon link: the executable that answered "--version", no process of ours.
  EXPECT_EQ(Json::parse(connected.payload),
            Json::parse(R"({"running":true,"executable":")" + binary_->string() + R"(","pid":null,"lastError":null})"));
  const int daemon = daemon_pid();
  ASSERT_NE(daemon, 0) << "no daemon app-server process was started";

  const std::string thread_id = start_thread(h);
  ASSERT_FALSE(thread_id.empty());
  const std::string turn_id = start_turn(h, thread_id, "hi");
  ASSERT_TRUE(wait_message(kCodex, turn_completed(turn_id)));
  EXPECT_EQ(deltas(kCodex, turn_id), (std::vector<std::string>{"Hello", " from", " the fake model"}));

  // The application goes away: its link ends, the daemon stays.
  ASSERT_TRUE(h.call("provider_stop").ok);
  EXPECT_EQ(daemon_pid(), daemon);

  // A new application attaches to the same daemon, which still holds the
  // conversation in memory, and carries it on.
  DispatchHarness again;
  Json config = connect_config();
  config["providerEnv"] = sandbox_->env();
  auto reattached = again.call("provider_connect", {{"config", config}}, 60s);
  ASSERT_TRUE(reattached.ok) << reattached.payload;
  EXPECT_EQ(Json::parse(reattached.payload)["pid"], nullptr);
  EXPECT_EQ(daemon_pid(), daemon) << "the running daemon was not reused";

  auto loaded = again.call("provider_request",
                           {{"provider", "codex"}, {"method", "thread/loaded/list"}, {"params", Json::object()}});
  ASSERT_TRUE(loaded.ok) << loaded.payload;
  EXPECT_THAT(Json::parse(loaded.payload)["data"], ::testing::Contains(Json(thread_id)));
  auto read = again.call("provider_request", {{"provider", "codex"},
                                              {"method", "thread/read"},
                                              {"params", {{"threadId", thread_id}, {"includeTurns", true}}}});
  ASSERT_TRUE(read.ok) << read.payload;
  const Json turns = Json::parse(read.payload)["thread"]["turns"];
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0]["id"], turn_id);
  EXPECT_EQ(turns[0]["status"], "completed");

  // Opening the conversation subscribes this client to its events.
  auto resumed = again.call(
      "provider_request", {{"provider", "codex"}, {"method", "thread/resume"}, {"params", {{"threadId", thread_id}}}});
  ASSERT_TRUE(resumed.ok) << resumed.payload;
  const std::string second = start_turn(again, thread_id, "and again");
  ASSERT_FALSE(second.empty());
  EXPECT_TRUE(eventually([&] {
    for (const auto& e : again.shell.events_named("provider-message-codex")) {
      const Json m = Json::parse(e.payload);
      if (m.value("method", "") == "turn/completed" && m["params"]["turn"].value("id", "") == second) return true;
    }
    return false;
  }));
  // Quitting: our link goes, then the exit cleanup stops the daemon, and
  // nothing started for this test is left.
  ASSERT_TRUE(again.call("provider_stop").ok);
  auto cleaned = again.call("cleanup_codex_daemon_for_exit", {{"config", connect_config()}}, 60s);
  ASSERT_TRUE(cleaned.ok) << cleaned.payload;
  EXPECT_EQ(cleaned.payload, R"({"daemonRunning":false,"codexRunning":false})");
  EXPECT_TRUE(
      eventually([&] { return peers::processes_marked(scratch.root().string()).empty(); }, test_support::kPatience))
      << "left running: " << ::testing::PrintToString(peers::processes_marked(scratch.root().string()));
  again.runtime.stop();
}

TEST_F(CodexDaemonTest, a_killed_daemon_ends_the_link_and_the_next_connect_starts_a_new_one) {
  start_daemon_directly();
  ASSERT_TRUE(connect(kCodex, sandbox_->env(), connect_config(), 60s).ok);
  const int daemon = daemon_pid();
  ASSERT_NE(daemon, 0);
  const std::string thread_id = start_thread(h);
  ASSERT_FALSE(thread_id.empty());

  ASSERT_EQ(::kill(daemon, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !status_now().running; }, test_support::kPatience));
  const auto ended = status_now();
  EXPECT_THAT(ended.last_error.value_or(""),
              ::testing::AnyOf("Codex daemon 连接已结束", ::testing::StartsWith("Codex daemon 连接中断: ")));
  EXPECT_EQ(ended.executable, binary_->string());
  EXPECT_THAT(event_texts("provider-status-codex"), ::testing::ElementsAre("\"disconnected\""));
  EXPECT_EQ(h.shell.events_named("codex-runtime-exited").size(), 1u);
  EXPECT_EQ(request(kCodex, "thread/list", Json::object()).payload, "Provider 尚未连接");

  // Nothing listens any more, so the next connect starts a daemon again.
  auto again = connect(kCodex, sandbox_->env(), connect_config(), 60s);
  ASSERT_TRUE(again.ok) << again.payload;
  EXPECT_TRUE(eventually([&] { return daemon_pid() != 0 && daemon_pid() != daemon; }, test_support::kPatience));
  EXPECT_TRUE(request(kCodex, "thread/list", Json::object()).ok);
}

TEST_F(CodexDaemonTest, the_heartbeat_keeps_an_answering_daemon_and_drops_one_that_stopped) {
  // Ticks every 200 ms; the silence limit leaves room for a loaded machine
  // that holds this process (or the daemon) back for a moment.
  h.state.daemon_link = {std::chrono::milliseconds(200), std::chrono::milliseconds(4000)};
  start_daemon_directly();
  // Quiet, but answering pings: many ticks, and longer than the silence
  // limit, later the link is still up. Codex's own updater may restart its
  // server while a loaded machine settles the fresh install; the link then
  // ends rightly, so that round says nothing about the heartbeat and is
  // tried again on the server that replaced it.
  int daemon = 0;
  std::size_t earlier_statuses = 0;
  for (int round = 0; round < 3; ++round) {
    auto connected = connect(kCodex, sandbox_->env(), connect_config(), 60s);
    ASSERT_TRUE(connected.ok) << connected.payload;
    daemon = daemon_pid();
    ASSERT_NE(daemon, 0);
    earlier_statuses = h.shell.count_named("provider-status-codex");
    std::this_thread::sleep_for(5000ms);
    if (daemon_pid() == daemon) break;
    ASSERT_TRUE(eventually([&] { return !status_now().running; }, test_support::kPatience));
    ASSERT_TRUE(eventually([&] { return daemon_pid() != 0; }, test_support::kPatience))
        << "Codex's server did not come back";
  }
  ASSERT_EQ(daemon_pid(), daemon) << "Codex kept replacing its server";
  EXPECT_TRUE(status_now().running);
  EXPECT_EQ(h.shell.count_named("provider-status-codex"), earlier_statuses);

  // Stopped: no pong comes back, and the silence ends the link. Every
  // process of the daemon is stopped, should it serve from more than one.
  std::vector<int> stopped;
  for (int pid : peers::processes_marked(scratch.root().string())) {
    if (cmdline(pid).find(" app-server ") != std::string::npos && ::kill(pid, SIGSTOP) == 0) stopped.push_back(pid);
  }
  ASSERT_THAT(stopped, ::testing::Contains(daemon));
  const bool dropped = eventually([&] { return !status_now().running; }, test_support::kPatience);
  for (int pid : stopped) ::kill(pid, SIGCONT);
  ASSERT_TRUE(dropped) << "stopped " << ::testing::PrintToString(stopped) << ", last error "
                       << status_now().last_error.value_or("none");
  EXPECT_EQ(status_now().last_error, "Codex daemon 心跳超时");
  const auto statuses = event_texts("provider-status-codex");
  EXPECT_THAT(std::vector(statuses.begin() + static_cast<std::ptrdiff_t>(earlier_statuses), statuses.end()),
              ::testing::ElementsAre("\"disconnected\""));
}

TEST_F(CodexDaemonTest,
       the_stop_for_exit_ends_the_daemons_processes_and_spares_a_persons_codex_and_another_homes_daemon) {
  start_daemon_directly();
  const int daemon = daemon_pid();
  ASSERT_NE(daemon, 0);
  // Codex's daemon runs an updater beside its server, not started by it.
  int updater = 0;
  ASSERT_TRUE(eventually(
      [&] {
        for (int pid : peers::processes_marked(scratch.root().string())) {
          if (cmdline(pid).find(" daemon pid-update-loop") != std::string::npos && process_state(pid) != "Z") {
            updater = pid;
          }
        }
        return updater != 0;
      },
      20s));

  // A person's own Codex, started in a terminal from the daemon's install
  // folder.
  core::ProcessOptions person;
  person.program = sandbox_->codex_home / "packages" / "app-server-daemon" / "current" / "bin" / "codex";
  person.args = {"app-server"};
  for (const auto& [name, value] : sandbox_->env()) person.env_overlay[name] = value;
  auto own = core::ChildProcess::start(h.runtime.executor(), person);
  ASSERT_TRUE(own.ok()) << own.error();
  const int own_pid = own.value().pid();
  ASSERT_TRUE(eventually([&] { return cmdline(own_pid).starts_with(person.program.string() + " app-server"); },
                         test_support::kPatience));

  // Another Codex home's daemon (another application's, or a person's) runs
  // a server of the same command line, listening on its own home's socket.
  const peers::CodexSandbox other(scratch, *model_, "other/");
  start_daemon_directly(other);
  const int other_daemon = daemon_pid(other.codex_home);
  ASSERT_NE(other_daemon, 0);

  // The application knows the daemon by its provider environment.
  ASSERT_TRUE(h.state.provider_env.apply(sandbox_->env()).ok());
  auto cleaned = h.call("cleanup_codex_daemon_for_exit", {{"config", connect_config()}}, 60s);
  ASSERT_TRUE(cleaned.ok) << cleaned.payload;
  EXPECT_EQ(cleaned.payload, R"({"daemonRunning":false,"codexRunning":false})");
  EXPECT_TRUE(eventually([&] { return daemon_pid() == 0; }, test_support::kPatience));
  EXPECT_TRUE(eventually([&] { return process_state(updater) == "" || process_state(updater) == "Z"; },
                         test_support::kPatience))
      << "the daemon's updater still runs";
  EXPECT_THAT(process_state(own_pid), ::testing::Not(::testing::AnyOf("", "Z"))) << "the person's Codex was ended";
  EXPECT_EQ(daemon_pid(other.codex_home), other_daemon) << "another Codex home's daemon was ended";
}

TEST_F(CodexDaemonTest, the_desktop_application_is_moved_onto_the_daemon_and_back_for_exit) {
  // The desktop stand-in, installed where this test says the application is.
  const auto desktop = scratch.dir("Codex.app/Contents/MacOS") / "Codex";
  peers::fs::copy_file(QUELLMAR_FAKE_DESKTOP, desktop);
  peers::fs::permissions(desktop, peers::fs::perms::owner_all);
  h.state.codex_desktop_executables = {desktop};
  auto desktop_pids = [&] {
    std::vector<int> pids;
    for (int pid : peers::processes_marked(scratch.root().string())) {
      if (cmdline(pid).starts_with(desktop.string()) && process_state(pid) != "Z") pids.push_back(pid);
    }
    return pids;
  };
  const Json config = connect_config();

  auto inspected = h.call("inspect_codex_startup", {{"config", config}}, 60s);
  ASSERT_TRUE(inspected.ok) << inspected.payload;
  EXPECT_EQ(inspected.payload, R"({"kind":"notRunning","executable":")" + binary_->string() +
                                   R"(","desktopExecutable":")" + desktop.string() +
                                   R"(","processIds":[],"connectedProcessIds":[],"codexRunning":false,)"
                                   R"("codexConnectedToDaemon":false,"message":null})");

  // The daemon is started with the provider environment (already installed
  // in the Codex home, see start_daemon_directly), the application with the
  // daemon's variable, and its helper connects.
  start_daemon_directly();
  auto started = h.call("start_codex_daemon", {{"config", config}, {"providerEnv", sandbox_->env()}}, 60s);
  ASSERT_TRUE(started.ok) << started.payload;
  const auto on_daemon = desktop_pids();
  ASSERT_EQ(on_daemon.size(), 1u);
  const Json status = Json::parse(started.payload);
  EXPECT_EQ(status["kind"], "daemonRunning");
  EXPECT_EQ(status["processIds"], Json::array({on_daemon[0]}));
  EXPECT_EQ(status["connectedProcessIds"], Json::array({on_daemon[0]}));
  EXPECT_EQ(status["codexConnectedToDaemon"], true);
  const int daemon = daemon_pid();
  ASSERT_NE(daemon, 0);

  // This application shares the daemon with it.
  ASSERT_TRUE(connect(kCodex, sandbox_->env(), config, 60s).ok);
  EXPECT_EQ(daemon_pid(), daemon);

  auto before_exit = h.call("inspect_codex_exit_cleanup", {{"config", config}}, 60s);
  EXPECT_EQ(before_exit.payload, R"({"daemonRunning":true,"codexRunning":true})");
  auto cleaned = h.call("cleanup_codex_daemon_for_exit", {{"config", config}}, 60s);
  ASSERT_TRUE(cleaned.ok) << cleaned.payload;
  EXPECT_EQ(cleaned.payload, R"({"daemonRunning":false,"codexRunning":true})");

  // The daemon and everything of it are gone; the application runs again,
  // on its own Codex; our link has ended.
  EXPECT_TRUE(eventually([&] { return daemon_pid() == 0; }, test_support::kPatience));
  std::vector<int> restarted;
  ASSERT_TRUE(eventually([&] { return (restarted = desktop_pids()).size() == 1 && restarted[0] != on_daemon[0]; },
                         test_support::kPatience));
  std::ifstream environ("/proc/" + std::to_string(restarted[0]) + "/environ", std::ios::binary);
  const std::string environment((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
  EXPECT_EQ(environment.find("CODEX_APP_SERVER_USE_LOCAL_DAEMON"), std::string::npos);
  EXPECT_TRUE(
      eventually([&] { return peers::processes_marked(scratch.root().string()).size() == 1; }, test_support::kPatience))
      << "left running: " << ::testing::PrintToString(peers::processes_marked(scratch.root().string()));
  EXPECT_TRUE(eventually([&] { return !status_now().running; }, test_support::kPatience));

  // An application running on its own Codex is not taken over unasked.
  auto refused = h.call("start_codex_daemon", {{"config", config}, {"providerEnv", sandbox_->env()}}, 60s);
  EXPECT_EQ(refused.payload, "检测到非 daemon 模式的 Codex，请先确认是否重启");
  EXPECT_EQ(desktop_pids(), restarted);
  ::kill(restarted[0], SIGTERM);
}

}  // namespace
}  // namespace quellmar::testing
