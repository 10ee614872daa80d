// Connects that cannot succeed, with the texts the user sees and within
// their time limits, and stop ending every agent at once.

#include <gmock/gmock.h>
#include <sys/stat.h>

#include "peer_test.hpp"

namespace quellmar::testing {
namespace {

// Returns the Cursor variable for every kind except grok, so it suits the two ACP kinds only. The
// Codex tests name their binary through "codexBinary" in the connect config instead.
const char* binary_variable(AgentKind kind) { return kind == AgentKind::grok ? "GROK_BINARY" : "CURSOR_AGENT_BINARY"; }

class LifecycleTest : public PeerTest {
 protected:
  /// A file at `name` with `body`, executable or not.
  std::string script(const std::string& name, const std::string& body, bool executable = true) {
    const auto path = scratch.root() / name;
    // The temporary stream closes at the end of this statement, so the whole script is on disk
    // before its mode changes or anything tries to run it.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), executable ? 0700 : 0600);
    return path.string();
  }
  /// Connects an ACP kind whose only usable candidate is `binary`.
  Answer connect_acp(AgentKind kind, const std::string& binary, agents::ProviderEnv extra = {}) {
    // HOME and the log path lie inside the scratch folder, so an agent that gets them carries the
    // folder's name in its environment. That is what PeerTest::TearDown searches /proc for.
    agents::ProviderEnv env = {{binary_variable(kind), binary},
                               {"HOME", scratch.dir("home").string()},
                               {"FAKE_ACP_LOG", (scratch.root() / "acp.log").string()},
                               {"XAI_API_KEY", "xai-test-key"}};
    env.insert(extra.begin(), extra.end());
    return connect(kind, env, Json::object(), 15s);
  }
  // Compares the whole status, not just the flag: not running, both optional fields empty, and the
  // very text the failed connect returned.
  void expect_down(AgentKind kind, const std::string& text) {
    EXPECT_EQ(status(kind), (agents::RuntimeStatus{false, std::nullopt, std::nullopt, text}));
  }
};

TEST_F(LifecycleTest, acp_agents_that_cannot_be_started_are_named_with_the_reason) {
  const std::string missing = (scratch.root() / "missing-agent").string();
  const std::string not_executable = script("not-executable", "exit 0", false);
  for (AgentKind kind : {AgentKind::cursor, AgentKind::grok}) {
    SCOPED_TRACE(agent_kind_id(kind));
    const std::string not_found = kind == AgentKind::grok
                                      ? "未找到可运行的 Grok CLI，请先安装 Grok Build（grok）。\n"
                                      : "未找到可运行的 Cursor Agent CLI，请先通过 Cursor 安装 Agent CLI。\n";
    auto gone = connect_acp(kind, missing);
    ASSERT_FALSE(gone.ok);
    // Only the beginning is fixed: the advice for the kind, then this path with its reason. Text
    // after that may vary.
    EXPECT_THAT(gone.payload, ::testing::StartsWith(not_found + missing + ": No such file or directory"));
    expect_down(kind, gone.payload);

    auto refused = connect_acp(kind, not_executable);
    ASSERT_FALSE(refused.ok);
    EXPECT_THAT(refused.payload, ::testing::StartsWith(not_found + not_executable + ": Permission denied"));
  }
}

TEST_F(LifecycleTest, a_program_that_is_not_an_agent_fails_the_handshake_and_is_reaped) {
  // Prints its usage and exits, as a command-line tool given unknown
  // arguments does.
  const std::string tool = script("not-an-agent", "echo 'usage: not-an-agent [options]' >&2\nsleep 0.3\nexit 2");
  // The script writes nothing to standard output and exits after about 0.3 s, so the handshake
  // ends because the process does, well before the 15 s limit.
  auto cursor = connect_acp(AgentKind::cursor, tool);
  ASSERT_FALSE(cursor.ok);
  EXPECT_EQ(cursor.payload, "Cursor ACP 初始化失败: Cursor Agent 运行时已退出");
  expect_down(AgentKind::cursor, cursor.payload);

  // Grok's text carries what the program printed on standard error.
  auto grok = connect_acp(AgentKind::grok, tool);
  ASSERT_FALSE(grok.ok);
  EXPECT_EQ(grok.payload, "Grok ACP 初始化失败: Grok 运行时已退出\nusage: not-an-agent [options]");
  expect_down(AgentKind::grok, grok.payload);

  // Codex does not wait for its handshake's answer: the connect succeeds and
  // the runtime ends when the program does.
  auto codex = connect(AgentKind::codex, {{"CODEX_HOME", scratch.dir("codex-home").string()}}, {{"codexBinary", tool}});
  ASSERT_TRUE(codex.ok) << codex.payload;
  // The connect has already answered while the script may still be in its sleep, so the event has
  // to be waited for.
  ASSERT_TRUE(
      eventually([&] { return !h.shell.events_named("provider-status-codex").empty(); }, test_support::kPatience));
  // The payload is dumped back to JSON, hence the quotes inside the expected string. Comparing the
  // whole list also proves that the event came once.
  EXPECT_EQ(event_texts("provider-status-codex"), std::vector<std::string>{"\"disconnected\""});
  EXPECT_FALSE(status(AgentKind::codex).running);
}

TEST_F(LifecycleTest, an_agent_that_never_answers_initialize_fails_at_the_request_limit) {
  // Must precede the connects, whose initialize request is to run into this limit. The harness
  // belongs to this test's fixture object, so other tests keep their own setting.
  h.state.provider_hub->set_request_timeout(1s);
  for (AgentKind kind : {AgentKind::cursor, AgentKind::grok}) {
    SCOPED_TRACE(agent_kind_id(kind));
    const auto started = std::chrono::steady_clock::now();
    auto answer = connect_acp(kind, peers::acp_agent_script().string(), {{"FAKE_ACP_MODE", "silent"}});
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.payload, std::string(agent_display_name(kind)) + " ACP 初始化失败: Provider 请求超时");
    // The lower bound shows that the connect really waited for the request limit rather than
    // failing early; the upper one that it ended there, not at the 15 s limit of connect_acp.
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 5s);
    expect_down(kind, answer.payload);
  }
  // The silent agents were stopped: the teardown finds no process left.
}

TEST_F(LifecycleTest, a_missing_codex_falls_back_from_the_daemon_and_names_both_failures) {
  const auto codex_home = scratch.dir("codex-home");
  const std::string missing = (scratch.root() / "no-codex").string();
  // The Codex home is new and holds no control socket, and the binary does not exist. So the
  // connection to the socket, the start of the daemon and the standalone start fail in turn, and
  // the text reports them in that order.
  auto answer = connect(AgentKind::codex, {{"CODEX_HOME", codex_home.string()}}, {{"codexBinary", missing}});
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.payload,
            "无法连接 Codex 共享 daemon。请确认 Codex Desktop 已使用 CODEX_APP_SERVER_USE_LOCAL_DAEMON=1 启动。\n"
            "连接 " +
                (codex_home / "app-server-control/app-server-control.sock").string() +
                " 失败: No such file or directory\n" + missing +
                ": 无法启动 daemon: No such file or directory (os error 2)\n"
                "独立 app-server 启动失败: 未找到可运行的 Codex CLI。请在设置中指定 Codex 可执行文件。\n" +
                missing + ": No such file or directory (os error 2)");
  expect_down(AgentKind::codex, answer.payload);
}

TEST_F(LifecycleTest, stop_ends_every_agent_and_waits_for_it) {
  auto binary = peers::codex_binary();
  // The fixture's SetUp checks only that node_modules exists; the native Codex package can still
  // be absent.
  ASSERT_TRUE(binary);
  peers::FakeResponses model(h.runtime, scratch.root() / "model-requests.log");
  // The sandbox writes the service's port into config.toml, so the service has to be listening
  // before this line.
  peers::CodexSandbox sandbox(scratch, model);
  const auto standalone = peers::codex_without_daemon(*binary, scratch.root());
  auto codex = connect(AgentKind::codex, sandbox.env(), {{"codexBinary", standalone.string()}});
  ASSERT_TRUE(codex.ok) << codex.payload;
  ASSERT_TRUE(connect_acp(AgentKind::cursor, peers::acp_agent_script().string()).ok);
  ASSERT_TRUE(connect_acp(AgentKind::grok, peers::acp_agent_script().string()).ok);

  // The pids must be read before the stop, which resets each status to its default and so drops
  // them.
  std::vector<int> pids;
  for (AgentKind kind : kAllAgentKinds) pids.push_back(static_cast<int>(*status(kind).pid));
  // TearDown calls the same command again, so it must also succeed when nothing is left to stop.
  auto stopped = h.call("provider_stop");
  ASSERT_TRUE(stopped.ok) << stopped.payload;
  EXPECT_EQ(stopped.payload, "null");
  // A zombie still has its /proc entry, so this fails as well if a process was killed but not
  // waited for.
  for (int pid : pids) EXPECT_FALSE(peers::process_exists(pid)) << pid;
  for (AgentKind kind : kAllAgentKinds) EXPECT_EQ(status(kind), agents::RuntimeStatus{});
  // Stop emits no status event; the page updates itself.
  for (AgentKind kind : kAllAgentKinds) EXPECT_TRUE(h.shell.events_named(provider_status_event(kind)).empty());
}

}  // namespace
}  // namespace quellmar::testing
