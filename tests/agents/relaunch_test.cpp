// A conversation of an agent whose process was relaunched, through the
// request path with the real translator: the test plays the agent (it reads
// the outgoing queue and hands its answers to the pump).

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <vector>

#include "agent_fixture.hpp"
#include "agents/correlation.hpp"
#include "agents/pump.hpp"
#include "support/recording_shell.hpp"

namespace quellmar::agents {
namespace {

using namespace std::chrono_literals;
using quellmar::testing::run_task;

class RelaunchTest : public ::testing::Test {
 protected:
  RelaunchTest() {
    ctx = AgentContext{&runtime, &shell, hub, core::BroadcastSender(16), std::make_shared<AgentHooks>()};
    auto [sender, receiver] = core::make_queue<std::string>();
    run_task(runtime, [this, s = std::move(sender)]() mutable -> awaitable<void> {
      auto held = co_await slot.lock();
      *held = std::move(s);
    }());
    queue.emplace(std::move(receiver));
  }
  ~RelaunchTest() override { runtime.stop(); }

  std::future<std::optional<Result<Json>>> request(std::string method, Json params) {
    return boost::asio::co_spawn(
        runtime.executor(),
        [this, method = std::move(method), params = std::move(params)]() -> awaitable<std::optional<Result<Json>>> {
          co_return co_await send_provider_rpc(*hub, slot, AgentKind::cursor, method, params);
        },
        boost::asio::use_future);
  }
  /// The next text the agent is sent, parsed; null when none comes in time.
  Json sent(std::chrono::milliseconds limit = 5s) {
    core::ReceiveStatus status{};
    auto text = run_task(runtime, queue->receive_until(std::chrono::steady_clock::now() + limit, &status));
    return text ? Json::parse(*text) : Json(nullptr);
  }
  void agent_answers(const Json& to, Json answer) {
    answer["id"] = to["id"];
    answer["jsonrpc"] = "2.0";
    run_task(runtime, handle_provider_message(ctx, AgentKind::cursor, answer.dump()));
  }
  /// A new agent process: the handshake, answered with support for lists and
  /// loads.
  void handshake() {
    auto done = request("cursor/initialize", Json::object());
    const Json initialize = sent();
    ASSERT_EQ(initialize["method"], "initialize");
    agent_answers(
        initialize,
        {{"result",
          {{"protocolVersion", 1},
           {"agentCapabilities", {{"loadSession", true}, {"sessionCapabilities", {{"list", Json::object()}}}}}}}});
    ASSERT_TRUE(done.get()->ok());
  }

  core::Runtime runtime{4};
  shell::RecordingShell shell;
  std::shared_ptr<ProviderHub> hub = std::make_shared<ProviderHub>();
  AgentContext ctx;
  SenderSlot slot;
  std::optional<OutgoingReceiver> queue;
};

TEST_F(RelaunchTest, a_prompt_after_a_relaunch_waits_for_the_load_that_takes_its_session_up) {
  handshake();
  auto started = request("thread/start", {{"cwd", "/w"}});
  const Json created = sent();
  ASSERT_EQ(created["method"], "session/new");
  agent_answers(created, {{"result", {{"sessionId", "s"}}}});
  ASSERT_TRUE(started.get()->ok());

  handshake();  // the agent was relaunched
  auto prompt = request("turn/start", {{"threadId", "s"}, {"input", {{{"type", "text"}, {"text", "again"}}}}});
  const Json load = sent();
  EXPECT_EQ(load["method"], "session/load");
  EXPECT_EQ(load["params"], (Json{{"sessionId", "s"}, {"cwd", "/w"}, {"mcpServers", Json::array()}}));
  // Until the load is answered the prompt waits, and nothing else is sent.
  EXPECT_EQ(prompt.wait_for(200ms), std::future_status::timeout);
  EXPECT_TRUE(sent(200ms).is_null());
  run_task(runtime, handle_provider_message(ctx, AgentKind::cursor,
                                            R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s",
      "update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"old answer"}}}})"));
  EXPECT_TRUE(shell.events_named("provider-message-cursor").empty()) << "the replay reached the page";
  agent_answers(load, {{"result", Json::object()}});
  const Json sent_prompt = sent();
  EXPECT_EQ(sent_prompt["method"], "session/prompt");
  auto turn = prompt.get();
  ASSERT_TRUE(turn->ok()) << turn->error();
  EXPECT_EQ(turn->value()["turn"]["status"], "inProgress");

  // The next prompt in the same process needs no load.
  auto next = request("turn/start", {{"threadId", "s"}, {"input", Json::array()}});
  EXPECT_EQ(sent()["method"], "session/prompt");
  EXPECT_TRUE(next.get()->ok());
}

// The page opens a stored conversation and the person writes before its
// history is in: the prompt goes after the load, not into its replay.
TEST_F(RelaunchTest, a_prompt_waits_for_the_history_load_of_its_conversation) {
  handshake();
  auto listed = request("thread/list", Json::object());
  const Json list = sent();
  agent_answers(list, Json::parse(R"({"result":{"sessions":[{"sessionId":"old","cwd":"/w"}]}})"));
  ASSERT_TRUE(listed.get()->ok());

  auto opened = request("thread/resume", {{"threadId", "old"}});
  const Json load = sent();
  ASSERT_EQ(load["method"], "session/load");
  auto prompt = request("turn/start", {{"threadId", "old"}, {"input", {{{"type", "text"}, {"text", "new"}}}}});
  EXPECT_EQ(prompt.wait_for(200ms), std::future_status::timeout);
  EXPECT_TRUE(sent(200ms).is_null());
  run_task(runtime, handle_provider_message(ctx, AgentKind::cursor,
                                            R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"old",
      "update":{"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"stored"}}}})"));
  agent_answers(load, {{"result", Json::object()}});
  auto thread = opened.get();
  ASSERT_TRUE(thread->ok()) << thread->error();
  EXPECT_EQ(thread->value()["thread"]["turns"].size(), 1u);
  EXPECT_EQ(sent()["method"], "session/prompt");
  auto turn = prompt.get();
  ASSERT_TRUE(turn->ok()) << turn->error();
  // The replayed turn and the new one, each in its own place.
  auto read = request("thread/read", {{"threadId", "old"}}).get();
  ASSERT_TRUE(read->ok());
  const Json turns = read->value()["thread"]["turns"];
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0]["items"][0]["content"][0]["text"], "stored");
  EXPECT_EQ(turns[1]["id"], turn->value()["turn"]["id"]);
}

TEST_F(RelaunchTest, a_load_the_new_process_refuses_fails_the_prompt_with_the_agents_reason) {
  handshake();
  auto started = request("thread/start", {{"cwd", "/w"}});
  const Json created = sent();
  agent_answers(created, {{"result", {{"sessionId", "s"}}}});
  ASSERT_TRUE(started.get()->ok());

  handshake();
  auto prompt = request("turn/start", {{"threadId", "s"}, {"input", Json::array()}});
  const Json load = sent();
  ASSERT_EQ(load["method"], "session/load");
  agent_answers(load, Json::parse(R"({"error":{"code":-32603,"message":"Internal error",
      "data":{"details":"No previous sessions found for this project."}}})"));
  auto turn = prompt.get();
  ASSERT_FALSE(turn->ok());
  EXPECT_EQ(turn->error(), "Cursor 无法继续会话: No previous sessions found for this project. (-32603)");
  EXPECT_TRUE(sent(200ms).is_null()) << "the prompt went to a process that does not hold its session";
}

// Codex: each relaunch puts a new process's sender in the slot, as an install
// does. The test reads what each process is sent.
class CodexRelaunchTest : public ::testing::Test {
 protected:
  CodexRelaunchTest() {
    ctx = AgentContext{&runtime, &shell, hub, core::BroadcastSender(16), std::make_shared<AgentHooks>()};
  }
  ~CodexRelaunchTest() override { runtime.stop(); }

  /// A new Codex process; what it is sent is read from its own queue.
  OutgoingReceiver& relaunch() {
    auto [sender, receiver] = core::make_queue<std::string>();
    run_task(runtime, [this, s = std::move(sender)]() mutable -> awaitable<void> {
      auto held = co_await slot.lock();
      *held = std::move(s);
      hub->holders.process_started(AgentKind::codex);
    }());
    processes.push_back(std::make_unique<OutgoingReceiver>(std::move(receiver)));
    return *processes.back();
  }
  std::future<std::optional<Result<Json>>> request(std::string method, Json params) {
    return boost::asio::co_spawn(
        runtime.executor(),
        [this, method = std::move(method), params = std::move(params)]() -> awaitable<std::optional<Result<Json>>> {
          co_return co_await send_provider_rpc(*hub, slot, AgentKind::codex, method, params);
        },
        boost::asio::use_future);
  }
  Json sent(OutgoingReceiver& process, std::chrono::milliseconds limit = 5s) {
    core::ReceiveStatus status{};
    auto text = run_task(runtime, process.receive_until(std::chrono::steady_clock::now() + limit, &status));
    return text ? Json::parse(*text) : Json(nullptr);
  }
  void answers(const Json& to, Json answer) {
    answer["id"] = to["id"];
    run_task(runtime, handle_provider_message(ctx, AgentKind::codex, answer.dump()));
  }
  static Json turn(const std::string& thread) { return {{"threadId", thread}, {"input", Json::array()}}; }
  static Json thread(const std::string& id) { return {{"result", {{"thread", {{"id", id}}}}}}; }

  core::Runtime runtime{4};
  shell::RecordingShell shell;
  std::shared_ptr<ProviderHub> hub = std::make_shared<ProviderHub>();
  AgentContext ctx;
  SenderSlot slot;
  std::vector<std::unique_ptr<OutgoingReceiver>> processes;
};

TEST_F(CodexRelaunchTest,
       a_turn_goes_to_a_process_that_took_its_conversation_up_and_is_refused_with_the_resumes_error) {
  OutgoingReceiver& first = relaunch();
  auto started = request("thread/start", {{"cwd", "/w"}, {"approvalPolicy", "never"}, {"sandbox", "workspace-write"}});
  const Json start = sent(first);
  ASSERT_EQ(start["method"], "thread/start");
  answers(start, thread("t"));
  ASSERT_TRUE(started.get()->ok());
  // The process that started it holds it: the turn goes at once.
  auto in_first = request("turn/start", turn("t"));
  const Json first_turn = sent(first);
  EXPECT_EQ(first_turn["method"], "turn/start");
  answers(first_turn, {{"result", {{"turn", {{"id", "u1"}}}}}});
  EXPECT_TRUE(in_first.get()->ok());

  // A resume the first process answers only after the relaunch: that process
  // holds the conversation, not the new one.
  auto opened = request("thread/resume", {{"threadId", "r"}, {"cwd", "/r"}});
  const Json late = sent(first);
  ASSERT_EQ(late["method"], "thread/resume");
  OutgoingReceiver& second = relaunch();
  answers(late, thread("r"));
  ASSERT_TRUE(opened.get()->ok());

  // Each resume passes again what its conversation was last taken up with.
  const std::vector<std::pair<std::string, Json>> resumes = {
      {"r", {{"threadId", "r"}, {"cwd", "/r"}}},
      {"t", {{"threadId", "t"}, {"cwd", "/w"}, {"approvalPolicy", "never"}, {"sandbox", "workspace-write"}}}};
  for (const auto& [id, resumed] : resumes) {
    SCOPED_TRACE(id);
    auto prompt = request("turn/start", turn(id));
    const Json resume = sent(second);
    ASSERT_EQ(resume["method"], "thread/resume");
    Json expected = resumed;
    expected["excludeTurns"] = true;
    EXPECT_EQ(resume["params"], expected);
    // The turn waits for the resume.
    EXPECT_EQ(prompt.wait_for(200ms), std::future_status::timeout);
    EXPECT_TRUE(sent(second, 200ms).is_null());
    if (id == "t") {
      answers(resume, Json::parse(R"({"error":{"code":-32600,"message":"no rollout found for thread id t"}})"));
      auto refused = prompt.get();
      ASSERT_FALSE(refused->ok());
      EXPECT_EQ(refused->error(), "no rollout found for thread id t");
      EXPECT_TRUE(sent(second, 200ms).is_null()) << "the turn went to a process that does not hold its conversation";
      continue;
    }
    answers(resume, thread(id));
    const Json sent_turn = sent(second);
    EXPECT_EQ(sent_turn["method"], "turn/start");
    EXPECT_EQ(sent_turn["params"]["threadId"], id);
    answers(sent_turn, {{"result", {{"turn", {{"id", "u2"}}}}}});
    EXPECT_TRUE(prompt.get()->ok());
    // Taken up now: the next turn needs no resume.
    auto next = request("turn/start", turn(id));
    const Json next_turn = sent(second);
    EXPECT_EQ(next_turn["method"], "turn/start");
    answers(next_turn, {{"result", {{"turn", {{"id", "u3"}}}}}});
    EXPECT_TRUE(next.get()->ok());
  }
  EXPECT_TRUE(sent(first, 200ms).is_null());
}

}  // namespace
}  // namespace quellmar::agents
