// Connecting agents with scripted stand-ins (tests/agents/fake_agent started
// exactly as connect starts a real agent): the environment rules, reuse,
// teardown, the launches' texts and the handshakes' messages. The real
// peers are driven in tests/e2e/agents.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "agent_fixture.hpp"
#include "agents/connect.hpp"
#include "agents/daemon/daemon_link.hpp"
#include "agents/launch/acp_launch.hpp"
#include "agents/launch/codex_launch.hpp"
#include "agents/settings/provider_store.hpp"

namespace quellmar::agents {
namespace {

using namespace std::chrono_literals;
using quellmar::testing::AgentTest;
using quellmar::testing::eventually;
using quellmar::testing::process_ended;
using quellmar::testing::read_lines;
using quellmar::testing::run_task;

// One step of a fake agent's script, as an object with a single member: step("sleep_ms", 300)
// gives {"sleep_ms": 300}.
Json step(std::string_view key, Json value) { return Json{{std::string(key), std::move(value)}}; }

// Signal 0 delivers nothing and only checks that the pid can be signalled. A zombie still counts
// as alive here, so the answer turns false only after the process has been reaped.
bool process_alive(std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

// ---- rules without processes ----------------------------------------------

TEST(ConnectRules, an_empty_page_value_keeps_the_stored_one_and_others_replace_it) {
  const ProviderEnv stored = {{"A", "stored-a"}, {"B", "stored-b"}};
  const ProviderEnv page = {{"A", ""}, {"B", "page-b"}, {"C", "page-c"}, {"D", ""}};
  // A keeps its stored value because the page sent an empty one, B is replaced and C is added. D
  // is empty and has nothing stored, so it is left out instead of being set to an empty string.
  EXPECT_EQ(connection_environment(stored, page), (ProviderEnv{{"A", "stored-a"}, {"B", "page-b"}, {"C", "page-c"}}));
}

TEST(ConnectRules, join_lines_appends_at_most_the_last_twelve_lines) {
  EXPECT_EQ(join_lines("failed", {}), "failed");
  EXPECT_EQ(join_lines("failed", {"a", "b"}), "failed\na\nb");
  std::vector<std::string> twenty;
  for (int i = 1; i <= 20; ++i) twenty.push_back("l" + std::to_string(i));
  // Of twenty lines the first eight are dropped, so l9 is the first one kept. The message in front
  // does not count towards the twelve.
  EXPECT_EQ(join_lines("failed", twenty), "failed\nl9\nl10\nl11\nl12\nl13\nl14\nl15\nl16\nl17\nl18\nl19\nl20");
}

// An id that is present but not a string makes the entry yield nothing, even when its methodId
// would do. Entries that are not objects, or that have neither member, are skipped without ending
// the walk, and a value that is not an array gives no ids.
TEST(ConnectRules, auth_method_ids_take_a_string_id_else_a_string_method_id) {
  struct Case {
    Json methods;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {Json::parse(R"([{"methodId":"xai.api_key"}])"), {"xai.api_key"}},
      {Json::parse(R"([{"id":5,"methodId":"xai.api_key"}])"), {}},  // a present id decides
      {Json::parse(R"([{"id":null,"methodId":"m"}])"), {}},
      {Json::parse(R"([{"id":"a","methodId":"b"},"x",7,{"name":"none"},{"id":"c"}])"), {"a", "c"}},
      {Json::object(), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(auth_method_ids(c.methods), c.ids) << c.methods.dump();
}

TEST(ConnectRules, grok_arguments_carry_the_cleaned_base_url_of_the_connection_else_the_process) {
  struct Case {
    ProviderEnv connection;
    std::map<std::string, std::string> process;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {{{"XAI_API_BASE_URL", " https://api.example/v1/ "}},
       {},
       {"agent", "--xai-api-base-url", "https://api.example/v1", "stdio"}},
      {{{"XAI_API_BASE_URL", "https://a//"}},
       {{"XAI_API_BASE_URL", "https://p"}},
       {"agent", "--xai-api-base-url", "https://a", "stdio"}},
      {{{"XAI_API_BASE_URL", "/"}},
       {{"XAI_API_BASE_URL", " https://p/ "}},
       {"agent", "--xai-api-base-url", "https://p", "stdio"}},
      {{{"XAI_API_BASE_URL", "/"}}, {{"XAI_API_BASE_URL", ""}}, {"agent", "stdio"}},
      {{}, {}, {"agent", "stdio"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(grok_base_url_args(c.connection, core::map_env_lookup(c.process)), c.args);
  }
}

TEST(ConnectRules, the_grok_key_comes_from_the_connection_else_the_process_and_needs_its_method) {
  // Kept for comparison: the checks below expect this very text when both keys are blank and when
  // the method is offered but no key exists.
  const std::string missing = require_grok_api_key({}, core::map_env_lookup({})).error();
  EXPECT_THAT(missing, ::testing::StartsWith("Grok 需要 API Key"));
  EXPECT_EQ(require_grok_api_key({{"XAI_API_KEY", "  "}}, core::map_env_lookup({{"XAI_API_KEY", " \t"}})).error(),
            missing);
  // A blank key in the connection does not hide a usable one in the process.
  EXPECT_TRUE(require_grok_api_key({{"XAI_API_KEY", " "}}, core::map_env_lookup({{"XAI_API_KEY", "k"}})).ok());
  EXPECT_TRUE(require_grok_api_key({{"XAI_API_KEY", "k"}}, core::map_env_lookup({})).ok());

  const ProviderEnv with_key = {{"XAI_API_KEY", "k"}};
  EXPECT_EQ(check_grok_api_key_auth({"other", "xai.api_key"}, with_key, core::map_env_lookup({})).value(),
            "xai.api_key");
  EXPECT_THAT(check_grok_api_key_auth({"other"}, with_key, core::map_env_lookup({})).error(),
              ::testing::StartsWith("当前 Grok CLI 未提供 xai.api_key 鉴权方式"));
  // The key is checked as well as the method: although the agent offers xai.api_key, the answer is
  // the text about the missing key.
  EXPECT_EQ(check_grok_api_key_auth({"xai.api_key"}, {}, core::map_env_lookup({})).error(), missing);
}

TEST(ConnectRules, the_config_reads_every_member_as_optional) {
  auto empty = json::read<ProviderConnectConfig>(Json::object());
  ASSERT_TRUE(empty.ok());
  // Without a provider the config means Codex.
  EXPECT_EQ(empty->provider, AgentKind::codex);
  EXPECT_FALSE(empty->codex_binary);
  EXPECT_TRUE(empty->provider_env.empty());

  auto full = json::read<ProviderConnectConfig>(Json::parse(
      R"({"provider":"grok","codexBinary":null,"remoteConnectionId":"","providerEnv":{"A":"b"},"listenAllProviders":true})"));
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->provider, AgentKind::grok);
  // An empty id is kept as an empty string and is not turned into an absent one.
  EXPECT_EQ(full->remote_connection_id, "");
  EXPECT_EQ(full->provider_env, (ProviderEnv{{"A", "b"}}));

  // Optional does not mean lenient: an unknown provider and an environment value that is not a
  // string both make the read fail.
  EXPECT_FALSE(json::read<ProviderConnectConfig>(Json::parse(R"({"provider":"gemini"})")).ok());
  EXPECT_FALSE(json::read<ProviderConnectConfig>(Json::parse(R"({"providerEnv":{"A":1}})")).ok());
}

// ---- connects with scripted agents ----------------------------------------

class ConnectTest : public AgentTest {
 protected:
  /// A script for the fake agent, given to it through the connection
  /// environment; its arguments and every line it reads are logged.
  ProviderEnv agent_env(const std::string& binary_variable, Json steps, bool jsonrpc = true) {
    // Each call gets files of its own, so a second script in one test does not mix its log with
    // the first. script_log_ and args_log_ then name the latest script's files, and agent_lines()
    // and agent_args() read only those.
    const std::string name = "agent-" + std::to_string(++scripts_);
    script_log_ = dir.path() / (name + ".log");
    args_log_ = dir.path() / (name + ".args");
    const auto script = dir.path() / (name + ".json");
    Json doc = {{"jsonrpc", jsonrpc},
                {"log", script_log_.string()},
                {"args_log", args_log_.string()},
                {"steps", std::move(steps)}};
    // The temporary stream closes at the end of the statement, so the script is complete on disk
    // before an agent can be started with it.
    std::ofstream(script) << doc.dump();
    ProviderEnv env = base_env();
    env["FAKE_AGENT_SCRIPT"] = script.string();
    // With an empty variable name no binary is set here; the Codex tests name theirs through
    // codexBinary instead.
    if (!binary_variable.empty()) env[binary_variable] = QUELLMAR_FAKE_AGENT;
    return env;
  }
  /// A Codex stand-in: answers "--version", refuses to start a daemon (with
  /// a line naming DAEMON_KEY on its error output) and is the fake agent
  /// otherwise.
  std::string codex_without_daemon() {
    const auto path = dir.path() / "codex-no-daemon";
    // The stream is closed again before the file is run, since the system can refuse to execute a
    // file that is still open for writing. The last line of the script uses exec, so the fake
    // agent takes over the shell's pid and no shell is left between it and the runtime.
    std::ofstream(path)
        << "#!/bin/sh\n"
           "if [ \"$1\" = --version ]; then echo codex 0; exit 0; fi\n"
           "if [ \"$2\" = daemon ]; then echo \"  no daemon for key $DAEMON_KEY here \" >&2; exit 1; fi\n"
           "exec " QUELLMAR_FAKE_AGENT " \"$@\"\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  }
  /// A home without agents, so that only the chosen candidates exist.
  ProviderEnv base_env() {
    return {{"HOME", (dir.path() / "home").string()}, {"CODEX_HOME", (dir.path() / "codex-home").string()}};
  }

  // Goes through the dispatcher, as a page's call does. The provider and the environment are set
  // after `extra` is taken over, so members of the same name in it are replaced.
  quellmar::testing::Answer connect_kind(AgentKind kind, const ProviderEnv& env, Json extra = Json::object()) {
    Json config = std::move(extra);
    config["provider"] = agent_kind_id(kind);
    config["providerEnv"] = env;
    return h.call("provider_connect", {{"config", config}});
  }
  // Calls connect_provider without the dispatcher, so a test can choose what the process
  // environment and the data directory look like. By default the process environment is empty and
  // the data directory is an error, so no stored configuration is read.
  Result<RuntimeStatus> connect_direct(ProviderConnectConfig config, std::map<std::string, std::string> process = {},
                                       Result<std::filesystem::path> data_dir = Error{"none"}) {
    return run_task(
        h.runtime,
        connect_provider(h.state.agent_context(), h.state.provider_runtimes, h.state.provider_env, std::move(config),
                         ConnectSources{std::move(data_dir), core::map_env_lookup(std::move(process)), {}}));
  }

  // Gives what has been logged up to now and does not wait. A test whose agent may still be
  // reading has to wait for the lines first.
  std::vector<Json> agent_lines() {
    std::vector<Json> out;
    for (const auto& line : read_lines(script_log_)) out.push_back(Json::parse(line));
    return out;
  }
  Json agent_args() {
    // The agent writes its arguments by itself, possibly after the connect has answered, so the
    // file is awaited before it is read.
    EXPECT_TRUE(eventually([&] { return !read_lines(args_log_).empty(); }));
    return Json::parse(read_lines(args_log_).at(0));
  }
  // The coroutine lambda is called on the spot and captures by reference. That holds because
  // run_task waits inside the same expression, so the closure and its captures outlive the
  // coroutine. The status is copied out while the lock is held.
  RuntimeStatus status(AgentKind kind) {
    return run_task(h.runtime, [&]() -> awaitable<RuntimeStatus> {
      co_return *co_await h.state.provider_runtimes[kind].status->lock();
    }());
  }
  bool has_sender(AgentKind kind) {
    return run_task(h.runtime, [&]() -> awaitable<bool> {
      co_return (co_await h.state.provider_runtimes[kind].sender->lock())->has_value();
    }());
  }
  // Looks at the slot that holds the child, not at the process: a filled slot says nothing about
  // whether the child still runs.
  bool has_child(AgentKind kind) {
    return run_task(h.runtime, [&]() -> awaitable<bool> {
      co_return *co_await h.state.provider_runtimes[kind].child.lock() != nullptr;
    }());
  }
  // Clears only the flag and leaves the child and the sender in place. The next connect then does
  // not reuse the runtime and has to deal with what is left of it, which is how the tests reach
  // the teardown without ending the agent first.
  void set_not_running(AgentKind kind) {
    run_task(h.runtime, [&]() -> awaitable<void> {
      (co_await h.state.provider_runtimes[kind].status->lock())->running = false;
    }());
  }

  std::filesystem::path script_log_, args_log_;
  int scripts_ = 0;
};

TEST_F(ConnectTest, a_member_given_twice_in_the_config_is_refused_and_nothing_starts) {
  // Sent as raw text because a Json object cannot hold the same member twice; built as a value,
  // the duplicate would be gone before the dispatcher saw it.
  auto answer = h.call_message(
      R"({"cmd":"provider_connect","args":{"config":{"provider":"grok","providerEnv":{},"provider":"cursor"}}})");
  ASSERT_TRUE(answer.answered);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.payload, "invalid args `config` for command `provider_connect`: duplicate field `provider`");
  auto nested = h.call_message(R"({"cmd":"provider_connect","args":{"config":{"providerEnv":{"A":"1","A":"2"}}}})");
  EXPECT_EQ(nested.payload, "invalid args `config` for command `provider_connect`: duplicate field `A`");
  EXPECT_TRUE(h.shell.events().empty());
  // Both kinds named in the refused message are checked, so neither the first nor the second value
  // was acted on.
  EXPECT_FALSE(has_child(AgentKind::grok));
  EXPECT_FALSE(has_child(AgentKind::cursor));
}

TEST_F(ConnectTest, cursor_connects_after_initialize_and_the_login_it_offers) {
  // Cursor's login is found through methodId although the id beside it is a number. Grok is
  // stricter: an entry of the same shape is refused in
  // grok_that_offers_no_api_key_method_is_stopped_after_starting.
  auto env =
      agent_env("CURSOR_AGENT_BINARY",
                Json::array({step("expect", "initialize"),
                             step("reply", {{"authMethods", Json::parse(R"([{"id":5,"methodId":"cursor_login"}])")}}),
                             step("expect", "authenticate"), step("reply", Json::object())}));
  auto answer = connect_kind(AgentKind::cursor, env);
  ASSERT_TRUE(answer.ok) << answer.payload;
  const Json status = Json::parse(answer.payload);
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["executable"], QUELLMAR_FAKE_AGENT);
  EXPECT_EQ(status["lastError"], nullptr);
  EXPECT_EQ(answer.payload.find("\"running\""), 1u);  // declared member order
  EXPECT_EQ(agent_args(), Json::array({"acp"}));

  auto lines = agent_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["jsonrpc"], "2.0");
  EXPECT_EQ(lines[0]["method"], "initialize");
  EXPECT_EQ(lines[0]["params"], acp_initialize_params());
  EXPECT_EQ(lines[1]["method"], "authenticate");
  EXPECT_EQ(lines[1]["params"], (Json{{"methodId", "cursor_login"}}));
  // A local connect's outcome is its answer: no status event.
  EXPECT_TRUE(events("provider-status-cursor").empty());

  // Connected again, even with another environment: the same runtime, only
  // the environment changes.
  auto again_env = env;
  again_env["EXTRA"] = "1";
  auto again = connect_kind(AgentKind::cursor, again_env);
  ASSERT_TRUE(again.ok) << again.payload;
  // The whole answer is compared, pid included, so a restarted agent would show.
  EXPECT_EQ(again.payload, answer.payload);
  EXPECT_EQ(h.state.provider_env.current().count("EXTRA"), 1u);
  // Still the two lines of the first handshake: the second connect sent the agent nothing.
  EXPECT_EQ(agent_lines().size(), 2u);
}

TEST_F(ConnectTest, connects_of_one_kind_at_once_take_turns_and_share_one_runtime) {
  // A slow handshake: the second connect comes while the first still waits.
  auto env =
      agent_env("CURSOR_AGENT_BINARY",
                Json::array({step("expect", "initialize"), step("sleep_ms", 300), step("reply", Json::object())}));
  // start() returns a future and does not wait, so both connects are under way together; call()
  // would run them one after the other.
  auto first = h.start("provider_connect", {{"config", {{"provider", "cursor"}, {"providerEnv", env}}}});
  auto second = h.start("provider_connect", {{"config", {{"provider", "cursor"}, {"providerEnv", env}}}});
  const auto a = first.get();
  const auto b = second.get();
  ASSERT_TRUE(a.ok) << a.payload;
  ASSERT_TRUE(b.ok) << b.payload;
  // Either connect may get its turn first. What counts is that the other finds the runtime in
  // place and answers with the same process.
  EXPECT_EQ(Json::parse(a.payload)["pid"], Json::parse(b.payload)["pid"]);
  EXPECT_EQ(agent_lines().size(), 1u);  // one agent, one handshake
  EXPECT_TRUE(has_sender(AgentKind::cursor));
  EXPECT_TRUE(process_alive(Json::parse(a.payload)["pid"].get<std::uint32_t>()));
}

TEST_F(ConnectTest, cursor_without_the_login_method_is_not_authenticated) {
  // Neither entry offers the login: one has another id, and the other is a bare string and not an
  // object, even though its text matches.
  auto env =
      agent_env("CURSOR_AGENT_BINARY",
                Json::array({step("expect", "initialize"),
                             step("reply", {{"authMethods", Json::parse(R"([{"id":"other"},"cursor_login"])")}})}));
  ASSERT_TRUE(connect_kind(AgentKind::cursor, env).ok);
  EXPECT_EQ(agent_lines().size(), 1u);  // connect waits for every handshake answer
}

TEST_F(ConnectTest, a_new_cursor_runtime_fails_the_old_ones_requests_and_a_missing_agent_is_listed) {
  // The script reads the request but has no reply step, so the request stays open until something
  // else fails it.
  start_agent(AgentKind::cursor, Json::array({step("expect", "initialize")}));
  const auto old_pid = *status(AgentKind::cursor).pid;
  set_not_running(AgentKind::cursor);
  auto waiting = h.start("provider_request",
                         {{"provider", "cursor"}, {"method", "cursor/initialize"}, {"params", Json::object()}});
  // The request must have reached the old agent before the new connect comes; otherwise it might
  // not yet be waiting when the runtime is replaced.
  ASSERT_TRUE(wait_received(AgentKind::cursor, 1));

  ProviderEnv env = base_env();
  // Written without execute permission, so this candidate fails with error 13 while those that do
  // not exist give error 2. The answer lists the candidates in the order in which they were tried.
  const auto not_executable = dir.path() / "not-executable";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  env["CURSOR_AGENT_BINARY"] = not_executable.string();
  auto answer = connect_kind(AgentKind::cursor, env);
  ASSERT_FALSE(answer.ok);
  const std::string home = (dir.path() / "home").string();
  EXPECT_EQ(answer.payload, "未找到可运行的 Cursor Agent CLI，请先通过 Cursor 安装 Agent CLI。\n" +
                                not_executable.string() + ": Permission denied (os error 13)\n" + home +
                                "/.local/bin/cursor-agent: No such file or directory (os error 2)\n"
                                "cursor-agent: No such file or directory (os error 2)\n"
                                "agent: No such file or directory (os error 2)");
  // The old request fails with the reconnecting text even though the connect itself found no
  // agent: the old runtime is given up in either case.
  EXPECT_EQ(waiting.get().payload, "Provider 正在重新连接");
  EXPECT_EQ(status(AgentKind::cursor), (RuntimeStatus{false, std::nullopt, std::nullopt, answer.payload}));
  EXPECT_FALSE(has_sender(AgentKind::cursor));
  EXPECT_FALSE(has_child(AgentKind::cursor));
  // True only once the old child has been killed and also reaped, as a zombie would still accept
  // signal 0.
  EXPECT_TRUE(eventually([&] { return !process_alive(old_pid); }));
}

TEST_F(ConnectTest, grok_without_a_key_changes_only_its_status) {
  start_agent(AgentKind::grok, Json::array());
  set_not_running(AgentKind::grok);
  // Compared at the end: an unchanged generation, together with the sender and child still in
  // place, shows that the missing key was noticed before the old runtime was touched.
  const auto generation = h.state.provider_runtimes.grok.generation->load();
  ProviderConnectConfig config;
  config.provider = AgentKind::grok;
  config.provider_env = {{"XAI_API_KEY", "   "}};
  // Called directly so that the process environment is empty; a key set where the tests run could
  // otherwise make the connect go on.
  auto result = connect_direct(config);
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error(), ::testing::StartsWith("Grok 需要 API Key"));
  EXPECT_EQ(status(AgentKind::grok), (RuntimeStatus{false, std::nullopt, std::nullopt, result.error()}));
  EXPECT_TRUE(has_sender(AgentKind::grok));
  EXPECT_TRUE(has_child(AgentKind::grok));
  EXPECT_EQ(h.state.provider_runtimes.grok.generation->load(), generation);
}

TEST_F(ConnectTest, grok_gets_its_base_url_argument_and_authenticates_with_the_api_key) {
  auto env = agent_env("GROK_BINARY",
                       Json::array({step("expect", "initialize"),
                                    step("reply", {{"authMethods", Json::parse(R"([{"methodId":"xai.api_key"}])")}}),
                                    step("expect", "authenticate"), step("reply", Json::object())}));
  env["XAI_API_KEY"] = "secret";
  // Ends in a slash and a blank on purpose; the argument checked below has neither.
  env["XAI_API_BASE_URL"] = "https://api.example/v1/ ";
  auto answer = connect_kind(AgentKind::grok, env);
  ASSERT_TRUE(answer.ok) << answer.payload;
  EXPECT_EQ(agent_args(), Json::array({"agent", "--xai-api-base-url", "https://api.example/v1", "stdio"}));
  auto lines = agent_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["params"], Json::parse(R"({"_meta":{"headless":true},"methodId":"xai.api_key"})"));
}

TEST_F(ConnectTest, a_failed_grok_handshake_stops_the_child_and_says_why_with_its_last_error_lines) {
  Json steps = Json::array();
  for (int i = 1; i <= 20; ++i) steps.push_back(step("stderr", "line " + std::to_string(i)));
  // Gives the error lines time to be read before the refusal arrives, as they come through another
  // pipe than the replies and nothing orders the two.
  steps.push_back(step("sleep_ms", 200));
  steps.push_back(step("expect", "initialize"));
  steps.push_back(step("reply_error", {{"code", -32603}, {"message", "no model"}}));
  auto env = agent_env("GROK_BINARY", steps);
  env["XAI_API_KEY"] = "secret";
  auto answer = connect_kind(AgentKind::grok, env);
  ASSERT_FALSE(answer.ok);
  std::string expected = "Grok ACP 初始化失败: no model";
  for (int i = 9; i <= 20; ++i) expected += "\nline " + std::to_string(i);
  EXPECT_EQ(answer.payload, expected);
  EXPECT_EQ(status(AgentKind::grok), (RuntimeStatus{false, std::nullopt, std::nullopt, expected}));
  EXPECT_FALSE(has_sender(AgentKind::grok));
  EXPECT_FALSE(has_child(AgentKind::grok));
  // The runtime's own end does not report it: the generation moved on.
  EXPECT_TRUE(events("provider-status-grok").empty());
}

TEST_F(ConnectTest, grok_that_offers_no_api_key_method_is_stopped_after_starting) {
  // A present id decides, and 5 is not a string, so the entry offers nothing although its methodId
  // is the right one.
  auto env =
      agent_env("GROK_BINARY",
                Json::array({step("expect", "initialize"),
                             step("reply", {{"authMethods", Json::parse(R"([{"id":5,"methodId":"xai.api_key"}])")}})}));
  env["XAI_API_KEY"] = "secret";
  auto answer = connect_kind(AgentKind::grok, env);
  ASSERT_FALSE(answer.ok);
  EXPECT_THAT(answer.payload, ::testing::StartsWith("当前 Grok CLI 未提供 xai.api_key 鉴权方式"));
  EXPECT_FALSE(has_child(AgentKind::grok));
  // The logged arguments show that the agent did run: which methods it offers is known only from
  // its answer to initialize, so this refusal has to stop a child already started. No base URL is
  // set, hence no option for one.
  auto started = Json::parse(read_lines(args_log_).at(0));
  EXPECT_EQ(started, Json::array({"agent", "stdio"}));
}

TEST_F(ConnectTest, codex_without_a_daemon_falls_back_to_its_own_app_server_and_sends_the_handshake) {
  // The script has no reply step, so the connect succeeds without an answer to initialize; for
  // Codex both handshake messages are sent and not waited on. With jsonrpc off, the messages carry
  // no "jsonrpc" member.
  auto env = agent_env("", Json::array({step("expect", "initialized")}), /*jsonrpc=*/false);
  env["DAEMON_KEY"] = "sk-secret";
  const std::string codex = codex_without_daemon();
  auto answer = connect_kind(AgentKind::codex, env, {{"codexBinary", codex}});
  ASSERT_TRUE(answer.ok) << answer.payload;
  const Json status = Json::parse(answer.payload);
  EXPECT_EQ(status["executable"], codex);
  EXPECT_TRUE(status["pid"].is_number());
  // The refused daemon start is not reported once the app server runs in its place.
  EXPECT_EQ(status["lastError"], nullptr);
  EXPECT_EQ(agent_args(),
            Json::array({"app-server", "--stdio", "--enable", "browser_use", "--enable", "in_app_browser"}));
  // The connect can answer before the agent has logged both messages, so the log is awaited.
  ASSERT_TRUE(eventually([&] { return read_lines(script_log_).size() >= 2; }));
  auto lines = agent_lines();
  EXPECT_EQ(lines[0], Json::parse(R"({"id":"quellmar:initialize","method":"initialize","params":{
      "capabilities":{"experimentalApi":true,"requestAttestation":false},
      "clientInfo":{"name":"quellmar","title":"Quellmar","version":"1.1.0"}}})"));
  EXPECT_EQ(lines[1], (Json{{"method", "initialized"}}));
  // Compared as raw text, so a "jsonrpc" or "params" member that parsing might let pass unnoticed
  // would show.
  EXPECT_EQ(read_lines(script_log_)[1], R"({"method":"initialized"})");
}

TEST_F(ConnectTest, held_codex_connects_let_the_one_under_way_end_first_and_start_nothing_until_released) {
  // A Codex stand-in that logs each run; its daemon start waits for a file
  // before it refuses, so that a connect is under way while the hold is asked.
  const auto calls = dir.path() / "codex-calls";
  // Two marker files steer the script: it creates this one when its daemon start begins, and then
  // waits until the test creates the other. Between the two the connect is certain to be in the
  // middle of its work.
  const auto starting = dir.path() / "daemon-starting";
  const auto go = dir.path() / "daemon-go";
  const auto codex = dir.path() / "codex-slow-daemon";
  const std::string script =
      "#!/bin/sh\n"
      "echo \"$*\" >> '" +
      calls.string() +
      "'\n"
      "if [ \"$1\" = --version ]; then echo codex 0; exit 0; fi\n"
      "if [ \"$2\" = daemon ]; then\n"
      "  touch '" +
      starting.string() +
      "'\n"
      "  while [ ! -e '" +
      go.string() +
      "' ]; do sleep 0.02; done\n"
      "  exit 1\n"
      "fi\n"
      "exec " QUELLMAR_FAKE_AGENT " \"$@\"\n";
  std::ofstream(codex) << script;
  std::filesystem::permissions(codex, std::filesystem::perms::owner_all);
  auto env = agent_env("", Json::array({step("expect", "initialized")}), /*jsonrpc=*/false);
  ProviderRuntime& runtime = h.state.provider_runtimes.codex;

  auto under_way = h.start(
      "provider_connect", {{"config", {{"provider", "codex"}, {"codexBinary", codex.string()}, {"providerEnv", env}}}});
  // Only now is the connect known to hold the kind's turn; a hold asked for earlier could come
  // first and refuse it.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(starting); }));
  auto held = boost::asio::co_spawn(h.runtime.executor(), hold_connects(runtime), boost::asio::use_future);
  // The connect holds the kind's turn: the hold waits for its end.
  EXPECT_EQ(held.wait_for(0s), std::future_status::timeout);
  std::ofstream(go) << "";
  const auto first = under_way.get();
  ASSERT_TRUE(first.ok) << first.payload;  // the daemon refused: Codex runs as its own child
  // Returns because the connect has ended and given up its turn. From here on new Codex connects
  // are refused until release_connects().
  held.get();

  // Held: a connect that would start Codex again starts nothing.
  set_not_running(AgentKind::codex);
  // The connect answers once its child is started; the child's own line of
  // the log may come a moment later.
  ASSERT_TRUE(eventually([&] {
    auto lines = read_lines(calls);
    return !lines.empty() && lines.back().starts_with("app-server --stdio");
  }));
  // Counted only after the app server's line has arrived, since a late line from the first connect
  // would look like a run of the held one.
  const auto runs = read_lines(calls).size();
  auto refused = connect_kind(AgentKind::codex, env, {{"codexBinary", codex.string()}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.payload, "Quellmar 正在退出，不再连接 Codex");
  // The script logs each run before doing anything else, so an unchanged count shows that not even
  // a version check was started.
  EXPECT_EQ(read_lines(calls).size(), runs) << Json(read_lines(calls)).dump();

  // Released (the exit was given up): connects start Codex again.
  run_task(h.runtime, release_connects(runtime));
  // The same config as the refused one, so only the release can explain that it now succeeds.
  auto again = connect_kind(AgentKind::codex, env, {{"codexBinary", codex.string()}});
  EXPECT_TRUE(again.ok) << again.payload;
  EXPECT_GT(read_lines(calls).size(), runs);
}

TEST_F(ConnectTest, a_refused_daemon_start_is_reported_with_the_environments_values_masked) {
  LaunchEnvironment env;
  // The empty value tests the masking: an empty text is found at every position, so it must not be
  // replaced. The expected message has a single mask, for the key.
  env.connection = {{"DAEMON_KEY", "sk-secret"}, {"EMPTY", ""}};
  env.child_overlay = {{"DAEMON_KEY", "sk-secret"}};
  env.discovery = core::map_env_lookup({{"CODEX_HOME", (dir.path() / "codex-home").string()}});
  auto started = run_task(h.runtime, start_codex_daemon_process(codex_without_daemon(), env));
  ASSERT_FALSE(started.ok());
  // The script's line begins and ends with blanks; they are trimmed, and sk-secret appears as ***.
  EXPECT_EQ(started.error(), "daemon 启动失败: no daemon for key *** here");

  // Without error output the exit status is named.
  const auto silent = dir.path() / "silent";
  std::ofstream(silent) << "#!/bin/sh\nexit 3\n";
  std::filesystem::permissions(silent, std::filesystem::perms::owner_all);
  started = run_task(h.runtime, start_codex_daemon_process(silent.string(), env));
  EXPECT_EQ(started.error(), "daemon 启动失败，退出码 exit status: 3");
}

TEST_F(ConnectTest, codex_that_cannot_start_reports_the_daemon_and_the_standalone_failures) {
  // Leaves a request open on the old Codex child, to see which side fails it when the new connect
  // goes wrong.
  start_agent(AgentKind::codex, Json::array({step("expect", "thread/list")}));
  set_not_running(AgentKind::codex);
  auto waiting =
      h.start("provider_request", {{"provider", "codex"}, {"method", "thread/list"}, {"params", Json::object()}});
  ASSERT_TRUE(wait_received(AgentKind::codex, 1));

  const std::string missing = (dir.path() / "no-codex").string();
  auto answer = connect_kind(AgentKind::codex, base_env(), {{"codexBinary", missing}});
  ASSERT_FALSE(answer.ok);
  const std::string socket = (dir.path() / "codex-home/app-server-control/app-server-control.sock").string();
  // The three attempts appear in their order: the socket of a running daemon, starting a daemon
  // with the chosen binary, and the binary as a standalone app server. One missing file fails the
  // last two, each with wording of its own.
  EXPECT_EQ(answer.payload,
            "无法连接 Codex 共享 daemon。请确认 Codex Desktop 已使用 CODEX_APP_SERVER_USE_LOCAL_DAEMON=1 启动。\n"
            "连接 " +
                socket + " 失败: No such file or directory\n" + missing +
                ": 无法启动 daemon: No such file or directory (os error 2)\n"
                "独立 app-server 启动失败: 未找到可运行的 Codex CLI。请在设置中指定 Codex 可执行文件。\n" +
                missing + ": No such file or directory (os error 2)");
  EXPECT_EQ(status(AgentKind::codex), (RuntimeStatus{false, std::nullopt, std::nullopt, answer.payload}));
  // Codex's waiting requests are not failed by the connect; the old child's
  // end fails them.
  EXPECT_EQ(waiting.get().payload, runtime_exit_text(AgentKind::codex));
}

TEST_F(ConnectTest, a_socket_that_refuses_the_websocket_handshake_ends_the_connect_without_fallback) {
  const auto socket_dir = dir.path() / "codex-home/app-server-control";
  std::filesystem::create_directories(socket_dir);
  const std::string socket_path = (socket_dir / "app-server-control.sock").string();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // One byte less than the array is copied, and the address was zeroed before, so the path is
  // terminated even if it had to be cut.
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // Listening starts before the connect is made, so its attempt is queued even if the thread has
  // not reached accept yet.
  ASSERT_EQ(::listen(listener, 4), 0);
  // Something that is not the daemon: it answers the upgrade with a plain
  // HTTP refusal.
  std::thread server([listener] {
    const int peer = ::accept(listener, nullptr, nullptr);
    if (peer < 0) return;
    // The request is read before the refusal is sent: closing a socket with unread input can reset
    // the connection, and the client might then miss the answer.
    char request[4096];
    (void)::read(peer, request, sizeof(request));
    const std::string refusal = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    (void)::write(peer, refusal.data(), refusal.size());
    ::close(peer);
  });

  auto env = agent_env("", Json::array({step("expect", "initialized")}), /*jsonrpc=*/false);
  auto answer = connect_kind(AgentKind::codex, env, {{"codexBinary", codex_without_daemon()}});
  // Joined before the listener is closed, so the thread never uses a closed descriptor. It serves
  // a single peer and then ends.
  server.join();
  ::close(listener);
  ASSERT_FALSE(answer.ok);
  EXPECT_THAT(answer.payload, ::testing::StartsWith("Codex daemon WebSocket 握手失败: "));
  // Here the status keeps its default values and the error is only in the answer, unlike the
  // failures that also store their text as the last error.
  EXPECT_EQ(status(AgentKind::codex), RuntimeStatus{});
  EXPECT_FALSE(has_child(AgentKind::codex));
  EXPECT_TRUE(read_lines(args_log_).empty()) << "the app server was started";
}

TEST_F(ConnectTest, the_stored_environment_is_read_and_an_empty_page_value_does_not_hide_it) {
  const auto data_dir = dir.path() / "data";
  auto paths = provider_config_store_paths(data_dir);
  ASSERT_TRUE(paths.ok());
  std::filesystem::create_directories(data_dir);
  // Saved through the same store that the connect reads from, so the test covers the encrypted
  // file and not just the merging of two maps.
  ASSERT_TRUE(save_encrypted_provider_configs(
                  paths.value(), R"({"codex":[{"envKey":"STORED_KEY","envValue":"stored"}],"cursor":[],"grok":[]})")
                  .ok());

  ProviderConnectConfig config;
  config.provider = AgentKind::cursor;
  config.provider_env = base_env();
  config.provider_env["STORED_KEY"] = "";
  // Points to nothing, so no agent starts from it. The environment is applied before the
  // candidates are tried, which is why it can be checked although the connect's result is ignored.
  config.provider_env["CURSOR_AGENT_BINARY"] = (dir.path() / "none").string();
  (void)connect_direct(config, {}, data_dir);
  EXPECT_EQ(h.state.provider_env.current().at("STORED_KEY"), "stored");

  config.provider_env["STORED_KEY"] = "page";
  (void)connect_direct(config, {}, data_dir);
  EXPECT_EQ(h.state.provider_env.current().at("STORED_KEY"), "page");

  // A stored document that is not JSON is ignored; the connect goes on.
  ASSERT_TRUE(save_encrypted_provider_configs(paths.value(), "not json").ok());
  auto result = connect_direct(config, {}, data_dir);
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error(), ::testing::StartsWith("未找到可运行的 Cursor Agent CLI"));
  // The variable now comes from the page's value, which the config still carries; the unreadable
  // document adds nothing and takes nothing away.
  EXPECT_EQ(h.state.provider_env.current().count("STORED_KEY"), 1u);
}

TEST_F(ConnectTest, a_refused_environment_ends_the_connect_before_anything_else) {
  // A leftover child shows how far the connect got: had it gone on to replace the runtime, the
  // child would be gone.
  start_agent(AgentKind::cursor, Json::array());
  set_not_running(AgentKind::cursor);
  auto answer = connect_kind(AgentKind::cursor, {{"LD_PRELOAD", "/x.so"}});
  ASSERT_FALSE(answer.ok);
  EXPECT_THAT(answer.payload, ::testing::HasSubstr("LD_PRELOAD"));
  EXPECT_TRUE(has_child(AgentKind::cursor));
}

TEST(ProbeCodexVersion, takes_the_first_candidate_that_exits_with_zero_in_time) {
  quellmar::testing::TempDir dir;
  auto script = [&](const char* name, const char* body) {
    const auto path = dir.path() / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  };
  // One that would end only long after any limit, and leaves its mark then.
  const auto pid_file = dir.path() / "hangs.pid";
  // Created only if the script gets past its sleep. Were just the sleep killed, the shell would go
  // on and create it, so its absence shows that the shell was ended too.
  const auto slept = dir.path() / "slept";
  const std::string hangs =
      script("hangs", ("echo $$ > '" + pid_file.string() + "'; sleep 600; touch '" + slept.string() + "'").c_str());
  const std::string fails = script("fails", "exit 1");
  const std::string works = script("works", "echo codex 1.0");
  core::Runtime runtime(2);
  // The candidates ahead of the working one cover a missing file, a failing exit and a run without
  // end; none of them may stop the search.
  auto found = run_task(runtime, probe_codex_version({(dir.path() / "none").string(), fails, hangs, works}, {}));
  EXPECT_EQ(found, works);
  // The hanging one was given up at the limit and killed, not waited for.
  ASSERT_EQ(read_lines(pid_file).size(), 1u);
  EXPECT_TRUE(process_ended(std::stoi(read_lines(pid_file).at(0))));
  EXPECT_FALSE(std::filesystem::exists(slept));
  // When no candidate works the result is empty, and the failed one is not handed back as a last
  // resort.
  EXPECT_EQ(run_task(runtime, probe_codex_version({fails}, {})), std::nullopt);
}

}  // namespace
}  // namespace quellmar::agents
