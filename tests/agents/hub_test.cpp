// Request correlation and the hub's maps, over an in-memory runtime: the
// test plays the writer (it reads the outgoing queue) and the agent (it hands
// responses to the pump).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "agent_fixture.hpp"
#include "agents/correlation.hpp"
#include "agents/pump.hpp"
#include "protocol/acp_translator.hpp"
#include "support/recording_shell.hpp"

namespace quellmar::agents {
namespace {

using namespace std::chrono_literals;
using quellmar::testing::eventually;
using quellmar::testing::run_task;

/// A translator whose answers the test chooses; it remembers what it saw.
class ScriptedProtocol final : public protocol::ProviderProtocol {
 public:
  protocol::RequestTranslation next{
      protocol::RequestTranslation::Forward{std::nullopt, Json::object(), "agent/method"}};
  std::vector<Json> notifications;
  std::vector<std::string> requests;
  std::vector<std::string> responses;  // the methods asked, as the caller gave them

  protocol::RequestTranslation translate_request(std::string method, Json) override {
    requests.push_back(std::move(method));
    return next;
  }
  protocol::TranslatedResponse translate_response(const std::string& method, const Json&,
                                                  protocol::ResponseOutcome outcome) override {
    responses.push_back(method);
    return {std::move(outcome), notifications};
  }
  std::optional<Json> translate_incoming(Json message) override { return message; }
  Json translate_answer(const Json&, Json answer) override { return answer; }
  void forget_agent_request(const Json&) override {}
};

class HubTest : public ::testing::Test {
 protected:
  HubTest() {
    auto cursor = std::make_unique<ScriptedProtocol>();
    auto grok = std::make_unique<ScriptedProtocol>();
    cursor_ = cursor.get();
    grok_ = grok.get();
    hub = std::make_shared<ProviderHub>(std::move(cursor), std::move(grok));
    ctx = AgentContext{&runtime, &shell, hub, core::BroadcastSender(16), std::make_shared<AgentHooks>()};
  }
  ~HubTest() override { runtime.stop(); }

  /// Connects `slot` to a queue the test reads.
  OutgoingReceiver connect(SenderSlot& slot) {
    auto [sender, receiver] = core::make_queue<std::string>();
    run_task(runtime, [&slot, s = std::move(sender)]() mutable -> awaitable<void> {
      auto held = co_await slot.lock();
      *held = std::move(s);
    }());
    return std::move(receiver);
  }
  std::string next_text(OutgoingReceiver& queue) { return run_task(runtime, queue.receive()).value_or("<closed>"); }
  /// The next text written within `limit`, if any.
  std::optional<std::string> text_within(OutgoingReceiver& queue, std::chrono::milliseconds limit) {
    return run_task(runtime, queue.receive_until(std::chrono::steady_clock::now() + limit));
  }

  /// The request's answer, once it comes.
  class Pending {
   public:
    explicit Pending(std::future<std::optional<Result<Json>>> f) : future_(std::move(f)) {}
    Result<Json> get() { return std::move(*future_.get()); }
    std::future_status wait_for(std::chrono::milliseconds d) { return future_.wait_for(d); }

   private:
    std::future<std::optional<Result<Json>>> future_;
  };
  Pending request(SenderSlot& slot, AgentKind kind, std::string method, Json params = Json::object(),
                  std::optional<RequestOrder> order = std::nullopt) {
    return Pending(boost::asio::co_spawn(
        runtime.executor(),
        [this, &slot, kind, method = std::move(method), params = std::move(params),
         order = std::move(order)]() -> awaitable<std::optional<Result<Json>>> {
          co_return co_await send_provider_rpc(*hub, slot, kind, method, params, order);
        },
        boost::asio::use_future));
  }
  void agent_says(AgentKind kind, std::string_view text) {
    run_task(runtime, handle_provider_message(ctx, kind, text));
  }
  std::size_t pending_count() {
    return run_task(
        runtime, [this]() -> awaitable<std::size_t> { co_return (co_await hub->pending_requests.lock())->size(); }());
  }

  /// Grok with the real ACP translator, connected to a queue the test reads.
  OutgoingReceiver connect_acp_grok(std::unique_ptr<protocol::AcpTranslator> translator =
                                        std::make_unique<protocol::AcpTranslator>(AgentKind::grok)) {
    hub = std::make_shared<ProviderHub>(std::make_unique<ScriptedProtocol>(), std::move(translator));
    ctx.hub = hub;
    return connect(grok_slot);
  }
  /// Grok answers the request it was sent.
  void grok_answers(const Json& sent, std::string_view result) {
    agent_says(AgentKind::grok, Json{{"id", sent["id"]}, {"jsonrpc", "2.0"}, {"result", Json::parse(result)}}.dump());
  }
  bool nothing_written(OutgoingReceiver& queue) { return !text_within(queue, 0ms); }
  /// A prompt of the conversation "s".
  static Json prompt(std::string_view text) {
    return Json{{"threadId", "s"}, {"input", Json::array({{{"type", "text"}, {"text", text}}})}};
  }
  /// The page's order of a request it sent.
  static std::optional<RequestOrder> sent(std::uint64_t number) { return RequestOrder{"page-run", number}; }

  core::Runtime runtime{4};
  shell::RecordingShell shell;
  std::shared_ptr<ProviderHub> hub;
  AgentContext ctx;
  ScriptedProtocol* cursor_ = nullptr;
  ScriptedProtocol* grok_ = nullptr;
  SenderSlot codex_slot, cursor_slot, grok_slot;
};

TEST_F(HubTest, request_ids_count_from_one_across_all_kinds_and_only_acp_kinds_get_jsonrpc) {
  auto codex_queue = connect(codex_slot);
  auto grok_queue = connect(grok_slot);
  auto first = request(codex_slot, AgentKind::codex, "thread/list", Json{{"limit", 2}});
  EXPECT_EQ(next_text(codex_queue),
            R"({"id":"quellmar-provider:codex:1","method":"thread/list","params":{"limit":2}})");
  auto second = request(grok_slot, AgentKind::grok, "grok/initialize");
  EXPECT_EQ(next_text(grok_queue),
            R"({"id":"quellmar-provider:grok:2","jsonrpc":"2.0","method":"agent/method","params":{}})");
  // The translator saw the caller's method; the response goes back through it
  // with that method too.
  agent_says(AgentKind::grok, R"({"id":"quellmar-provider:grok:2","result":{"ok":1}})");
  EXPECT_EQ(second.get().value(), (Json{{"ok", 1}}));
  EXPECT_THAT(grok_->responses, ::testing::ElementsAre("grok/initialize"));
  agent_says(AgentKind::codex, R"({"id":"quellmar-provider:codex:1","result":[1]})");
  EXPECT_EQ(first.get().value(), Json::array({1}));
}

TEST_F(HubTest, translation_outcomes_other_than_forward_answer_without_waiting) {
  auto queue = connect(cursor_slot);
  cursor_->next = {protocol::RequestTranslation::Respond{Json{{"local", true}}}};
  EXPECT_EQ(request(cursor_slot, AgentKind::cursor, "skills/list").get().value(), (Json{{"local", true}}));

  cursor_->next = {protocol::RequestTranslation::Fail{"Cursor ACP 暂不支持 x"}};
  EXPECT_EQ(request(cursor_slot, AgentKind::cursor, "x").get().error(), "Cursor ACP 暂不支持 x");

  cursor_->next = {
      protocol::RequestTranslation::Notify{Json{{"sessionId", "s"}}, Json::object(), "session/cancel", {}}};
  EXPECT_EQ(request(cursor_slot, AgentKind::cursor, "turn/interrupt").get().value(), Json::object());
  EXPECT_EQ(next_text(queue), R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s"}})");
  EXPECT_EQ(pending_count(), 0u);
}

TEST_F(HubTest, without_a_runtime_nothing_waits_but_the_translation_happened) {
  auto answer = request(cursor_slot, AgentKind::cursor, "turn/start");
  EXPECT_EQ(answer.get().error(), "Provider 尚未连接");
  EXPECT_THAT(cursor_->requests, ::testing::ElementsAre("turn/start"));
  EXPECT_EQ(pending_count(), 0u);

  cursor_->next = {protocol::RequestTranslation::Notify{Json::object(), Json::object(), "session/cancel", {}}};
  EXPECT_EQ(request(cursor_slot, AgentKind::cursor, "turn/interrupt").get().error(), "Provider 尚未连接");
}

TEST_F(HubTest, a_runtime_whose_writer_ended_reports_the_link_as_broken) {
  { auto queue = connect(codex_slot); }  // the writer's end of the queue is gone
  EXPECT_EQ(request(codex_slot, AgentKind::codex, "thread/list").get().error(), "Provider 连接已断开");
  EXPECT_EQ(pending_count(), 0u);
}

TEST_F(HubTest, an_early_result_answers_at_once_and_the_late_response_still_reaches_the_page) {
  auto queue = connect(cursor_slot);
  cursor_->next = {
      protocol::RequestTranslation::Forward{Json{{"turn", {{"id", "t1"}}}}, Json::object(), "session/prompt"}};
  cursor_->notifications = {Json{{"method", "turn/completed"}, {"params", {{"threadId", "s1"}}}}};
  EXPECT_EQ(request(cursor_slot, AgentKind::cursor, "turn/start").get().value(), (Json{{"turn", {{"id", "t1"}}}}));
  EXPECT_EQ(pending_count(), 1u);

  agent_says(AgentKind::cursor,
             R"({"id":"quellmar-provider:cursor:1","jsonrpc":"2.0","result":{"stopReason":"end_turn"}})");
  EXPECT_EQ(pending_count(), 0u);
  auto events = shell.events_named("provider-message-cursor");
  ASSERT_EQ(events.size(), 1u);  // the notification, never the response itself
  EXPECT_EQ(Json::parse(events[0].payload)["method"], "turn/completed");
}

// The translator's clock where a test takes it: the test's own, which moves
// only when the test moves it.
std::atomic<std::uint64_t> g_now_ms{1'000'000};
std::uint64_t test_clock() { return g_now_ms.load(); }

// With the real ACP translator for Grok: after a load the next prompt is
// answered at once with its turn but written only once the agent has been
// quiet about the session (on the translator's clock); a read meanwhile is
// answered from memory at once. A Stop before it is written ends its turn
// with nothing sent.
TEST_F(HubTest, a_prompt_held_after_a_load_is_written_once_the_agent_is_quiet_and_a_stop_withdraws_it) {
  auto translator = std::make_unique<protocol::AcpTranslator>(AgentKind::grok, &test_clock);
  protocol::AcpTranslator& acp = *translator;
  acp.set_settle_times({200ms, 5000ms});
  hub = std::make_shared<ProviderHub>(std::make_unique<ScriptedProtocol>(), std::move(translator));
  ctx.hub = hub;
  auto queue = connect(grok_slot);
  const auto answer_next = [&](std::string_view result) {
    const Json sent = Json::parse(next_text(queue));
    agent_says(AgentKind::grok, Json{{"id", sent["id"]}, {"jsonrpc", "2.0"}, {"result", Json::parse(result)}}.dump());
    return sent;
  };
  auto initialized = request(grok_slot, AgentKind::grok, "grok/initialize");
  EXPECT_EQ(answer_next(R"({"agentCapabilities":{"loadSession":true,"sessionCapabilities":{"list":{}}}})")["method"],
            "initialize");
  ASSERT_TRUE(initialized.get());
  auto listed = request(grok_slot, AgentKind::grok, "thread/list");
  (void)answer_next(R"({"sessions":[{"sessionId":"s","cwd":"/w"}]})");
  ASSERT_TRUE(listed.get());
  auto opened = request(grok_slot, AgentKind::grok, "thread/read", Json{{"threadId", "s"}});
  EXPECT_EQ(answer_next("{}")["method"], "session/load");
  ASSERT_TRUE(opened.get());

  const auto replayed = [&] {
    agent_says(AgentKind::grok, R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":)"
                                R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"old"}}}})");
  };
  const Json turn_start = {{"threadId", "s"}, {"input", Json::array({{{"type", "text"}, {"text", "new"}}})}};
  auto started = request(grok_slot, AgentKind::grok, "turn/start", turn_start);
  ASSERT_EQ(started.wait_for(test_support::kPatience), std::future_status::ready);
  EXPECT_EQ(started.get().value()["turn"]["status"], "inProgress");
  // The agent still replays: nothing is written until it has been quiet for
  // 200 ms since its last update.
  replayed();
  g_now_ms += 150;
  replayed();
  auto read = request(grok_slot, AgentKind::grok, "thread/read", Json{{"threadId", "s"}});
  // From memory: not held up by the prompt, which cannot go while the clock stands.
  ASSERT_EQ(read.wait_for(test_support::kPatience), std::future_status::ready);
  g_now_ms += 199;
  EXPECT_FALSE(text_within(queue, 300ms));
  g_now_ms += 1;
  const auto prompt = text_within(queue, test_support::kPatience);
  ASSERT_TRUE(prompt);
  EXPECT_EQ(Json::parse(*prompt)["method"], "session/prompt");
  agent_says(
      AgentKind::grok,
      Json{{"id", Json::parse(*prompt)["id"]}, {"jsonrpc", "2.0"}, {"result", {{"stopReason", "end_turn"}}}}.dump());
  EXPECT_EQ(pending_count(), 0u);

  // A new process: the prompt takes the session up, and is stopped while held.
  auto again = request(grok_slot, AgentKind::grok, "grok/initialize");
  (void)answer_next(R"({"agentCapabilities":{"loadSession":true}})");
  ASSERT_TRUE(again.get());
  auto held = request(grok_slot, AgentKind::grok, "turn/start", turn_start);
  EXPECT_EQ(answer_next("{}")["method"], "session/load");
  const std::string turn_id = held.get().value()["turn"]["id"].get<std::string>();
  auto stopped = request(grok_slot, AgentKind::grok, "turn/interrupt", Json{{"threadId", "s"}, {"turnId", turn_id}});
  ASSERT_EQ(stopped.wait_for(test_support::kPatience), std::future_status::ready);
  EXPECT_EQ(stopped.get().value(), Json::object());
  g_now_ms += 10'000;                       // well past the time the prompt was due
  EXPECT_FALSE(text_within(queue, 400ms));  // neither the prompt nor a cancel
  EXPECT_EQ(pending_count(), 0u);
  const Json thread = request(grok_slot, AgentKind::grok, "thread/read", Json{{"threadId", "s"}}).get().value();
  EXPECT_EQ(thread["thread"]["turns"].back()["id"], turn_id);
  EXPECT_EQ(thread["thread"]["turns"].back()["status"], "interrupted");
}

// A Stop pressed while the load that takes the conversation up for a prompt
// is still unanswered: the page knows no turn id yet and names none. The
// prompt is withdrawn before it is ever written, its turn ends interrupted,
// and the page's Stop of that turn once named sends nothing either.
TEST_F(HubTest, a_stop_while_the_take_up_load_is_unanswered_withdraws_the_prompt_before_it_is_written) {
  auto translator = std::make_unique<protocol::AcpTranslator>(AgentKind::grok);
  translator->set_settle_times({50ms, 5000ms});
  auto queue = connect_acp_grok(std::move(translator));
  auto initialized = request(grok_slot, AgentKind::grok, "grok/initialize");
  grok_answers(Json::parse(next_text(queue)),
               R"({"agentCapabilities":{"loadSession":true,"sessionCapabilities":{"list":{}}}})");
  ASSERT_TRUE(initialized.get());
  auto listed = request(grok_slot, AgentKind::grok, "thread/list");
  grok_answers(Json::parse(next_text(queue)), R"({"sessions":[{"sessionId":"s","cwd":"/w"}]})");
  ASSERT_TRUE(listed.get());
  auto opened = request(grok_slot, AgentKind::grok, "thread/read", Json{{"threadId", "s"}});
  grok_answers(Json::parse(next_text(queue)), "{}");
  ASSERT_TRUE(opened.get());
  // A new process of the agent: the next prompt takes the conversation up.
  auto again = request(grok_slot, AgentKind::grok, "grok/initialize");
  grok_answers(Json::parse(next_text(queue)), R"({"agentCapabilities":{"loadSession":true}})");
  ASSERT_TRUE(again.get());

  auto started = request(grok_slot, AgentKind::grok, "turn/start", prompt("stop me"));
  const Json load = Json::parse(next_text(queue));
  ASSERT_EQ(load["method"], "session/load");
  auto stopped = request(grok_slot, AgentKind::grok, "turn/interrupt", Json{{"threadId", "s"}});
  // Answered at once, not after the prompt it stops.
  ASSERT_EQ(stopped.wait_for(test_support::kPatience), std::future_status::ready);
  EXPECT_EQ(stopped.get().value(), Json::object());
  grok_answers(load, "{}");
  ASSERT_EQ(started.wait_for(test_support::kPatience), std::future_status::ready);
  const Json turn = started.get().value()["turn"];
  EXPECT_EQ(turn["status"], "interrupted");
  EXPECT_TRUE(nothing_written(queue));
  EXPECT_EQ(pending_count(), 0u);
  // The page sends its Stop again once the turn is named: nothing runs.
  auto named = request(grok_slot, AgentKind::grok, "turn/interrupt", Json{{"threadId", "s"}, {"turnId", turn["id"]}});
  EXPECT_EQ(named.get().value(), Json::object());
  EXPECT_TRUE(nothing_written(queue));
  const Json thread = request(grok_slot, AgentKind::grok, "thread/read", Json{{"threadId", "s"}}).get().value();
  EXPECT_EQ(thread["thread"]["turns"].back()["id"], turn["id"]);
  EXPECT_EQ(thread["thread"]["turns"].back()["status"], "interrupted");

  // The next prompt is the first text written since the load, and alone.
  auto next = request(grok_slot, AgentKind::grok, "turn/start", prompt("next"));
  const Json written = Json::parse(next_text(queue));
  EXPECT_EQ(written["method"], "session/prompt");
  EXPECT_EQ(written["params"]["prompt"][0]["text"], "next");
  EXPECT_EQ(next.get().value()["turn"]["status"], "inProgress");
  // Once it is written, a Stop goes to the agent.
  EXPECT_EQ(request(grok_slot, AgentKind::grok, "turn/interrupt", Json{{"threadId", "s"}}).get().value(),
            Json::object());
  EXPECT_EQ(Json::parse(next_text(queue))["method"], "session/cancel");
}

// The page numbers its requests as it sends them, and each reaches the hub
// on a thread of its own: a Stop pressed right after its prompt may overtake
// it on the way. Here each prompt is held back between the page's send and
// the hub until the Stop sent after it was answered. The Stop withdraws it
// all the same, and goes to the agent only to stop a prompt sent before it
// that the agent has: never one sent after it, never after the turn's end.
TEST_F(HubTest, a_stop_that_overtook_its_prompt_withdraws_it_and_cancels_only_a_prompt_sent_before_it) {
  auto queue = connect_acp_grok();
  const Json stop = {{"threadId", "s"}};
  auto initialized = request(grok_slot, AgentKind::grok, "grok/initialize");
  grok_answers(Json::parse(next_text(queue)), R"({"agentCapabilities":{}})");
  ASSERT_TRUE(initialized.get());
  auto made = request(grok_slot, AgentKind::grok, "thread/start", Json{{"cwd", "/w"}});
  grok_answers(Json::parse(next_text(queue)), R"({"sessionId":"s"})");
  ASSERT_TRUE(made.get());

  // Sent second, the Stop comes first: answered at once, nothing to cancel.
  auto stopped = request(grok_slot, AgentKind::grok, "turn/interrupt", stop, sent(2));
  ASSERT_EQ(stopped.wait_for(test_support::kPatience), std::future_status::ready);
  EXPECT_EQ(stopped.get().value(), Json::object());
  EXPECT_TRUE(nothing_written(queue));
  // Its prompt comes now: answered once, as withdrawn; never written.
  auto started = request(grok_slot, AgentKind::grok, "turn/start", prompt("stop me"), sent(1));
  const Json turn = started.get().value()["turn"];
  EXPECT_EQ(turn["status"], "interrupted");
  EXPECT_TRUE(nothing_written(queue));
  EXPECT_EQ(pending_count(), 0u);
  // A Stop naming that turn after its end sends nothing either.
  auto named =
      request(grok_slot, AgentKind::grok, "turn/interrupt", Json{{"threadId", "s"}, {"turnId", turn["id"]}}, sent(3));
  EXPECT_EQ(named.get().value(), Json::object());
  EXPECT_TRUE(nothing_written(queue));

  // A prompt sent after those Stops is written; a Stop sent before it that
  // only comes now leaves it running.
  auto next = request(grok_slot, AgentKind::grok, "turn/start", prompt("next"), sent(5));
  const Json written = Json::parse(next_text(queue));
  EXPECT_EQ(written["method"], "session/prompt");
  EXPECT_EQ(written["params"]["prompt"][0]["text"], "next");
  const Json running = next.get().value()["turn"];
  EXPECT_EQ(running["status"], "inProgress");
  EXPECT_EQ(request(grok_slot, AgentKind::grok, "turn/interrupt", stop, sent(4)).get().value(), Json::object());
  EXPECT_TRUE(nothing_written(queue));
  // The Stop sent after it cancels it, once.
  EXPECT_EQ(request(grok_slot, AgentKind::grok, "turn/interrupt", stop, sent(6)).get().value(), Json::object());
  EXPECT_EQ(Json::parse(next_text(queue))["method"], "session/cancel");
  grok_answers(written, R"({"stopReason":"cancelled"})");
  auto events = shell.events_named("provider-message-grok");
  ASSERT_FALSE(events.empty());
  const Json ended = Json::parse(events.back().payload);
  EXPECT_EQ(ended["method"], "turn/completed");
  EXPECT_EQ(ended["params"]["turn"]["status"], "interrupted");
  // The page's Stop naming the ended turn: no cancel after the turn's end.
  EXPECT_EQ(
      request(grok_slot, AgentKind::grok, "turn/interrupt", Json{{"threadId", "s"}, {"turnId", running["id"]}}, sent(7))
          .get()
          .value(),
      Json::object());
  EXPECT_TRUE(nothing_written(queue));
  EXPECT_EQ(pending_count(), 0u);
}

// The same overtaking while the conversation belongs to an earlier process
// of the agent: neither the Stop nor its withdrawn prompt has the new
// process take the conversation up, so nothing of it reaches the agent. The
// next prompt takes it up and is written.
TEST_F(HubTest, a_stop_that_overtook_a_prompt_needing_a_take_up_has_nothing_written) {
  auto queue = connect_acp_grok();
  constexpr std::string_view capabilities = R"({"agentCapabilities":{"sessionCapabilities":{"resume":{}}}})";
  auto initialized = request(grok_slot, AgentKind::grok, "grok/initialize");
  grok_answers(Json::parse(next_text(queue)), capabilities);
  ASSERT_TRUE(initialized.get());
  auto made = request(grok_slot, AgentKind::grok, "thread/start", Json{{"cwd", "/w"}});
  grok_answers(Json::parse(next_text(queue)), R"({"sessionId":"s"})");
  ASSERT_TRUE(made.get());
  // The agent restarted: its new process holds no session yet.
  auto again = request(grok_slot, AgentKind::grok, "grok/initialize");
  grok_answers(Json::parse(next_text(queue)), capabilities);
  ASSERT_TRUE(again.get());

  auto stopped = request(grok_slot, AgentKind::grok, "turn/interrupt", Json{{"threadId", "s"}}, sent(2));
  EXPECT_EQ(stopped.get().value(), Json::object());
  auto started = request(grok_slot, AgentKind::grok, "turn/start", prompt("stop me"), sent(1));
  EXPECT_EQ(started.get().value()["turn"]["status"], "interrupted");
  EXPECT_TRUE(nothing_written(queue));  // no resume, no prompt, no cancel
  EXPECT_EQ(pending_count(), 0u);

  auto next = request(grok_slot, AgentKind::grok, "turn/start", prompt("next"), sent(3));
  const Json resume = Json::parse(next_text(queue));
  EXPECT_EQ(resume["method"], "session/resume");
  grok_answers(resume, "{}");
  const Json written = Json::parse(next_text(queue));
  EXPECT_EQ(written["method"], "session/prompt");
  EXPECT_EQ(written["params"]["prompt"][0]["text"], "next");
  EXPECT_EQ(next.get().value()["turn"]["status"], "inProgress");
}

TEST_F(HubTest, a_request_without_response_times_out_and_a_late_response_is_dropped) {
  hub->set_request_timeout(200ms);
  auto queue = connect(codex_slot);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(request(codex_slot, AgentKind::codex, "thread/list").get().error(), "Provider 请求超时");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  EXPECT_EQ(pending_count(), 0u);
  agent_says(AgentKind::codex, R"({"id":"quellmar-provider:codex:1","result":{}})");
  EXPECT_TRUE(shell.events().empty());
}

// The translator hears the end of every request it forwarded, answered or
// not: an ACP history load keeps its thread "loading" until then.
TEST_F(HubTest, a_forwarded_request_that_gets_no_answer_ends_in_the_translator_as_a_failure) {
  EXPECT_EQ(request(cursor_slot, AgentKind::cursor, "thread/read").get().error(), "Provider 尚未连接");
  EXPECT_THAT(cursor_->responses, ::testing::ElementsAre("thread/read"));

  hub->set_request_timeout(200ms);
  auto queue = connect(cursor_slot);
  EXPECT_EQ(request(cursor_slot, AgentKind::cursor, "thread/resume").get().error(), "Provider 请求超时");
  EXPECT_THAT(cursor_->responses, ::testing::ElementsAre("thread/read", "thread/resume"));
  EXPECT_EQ(pending_count(), 0u);
  // The late answer finds nothing waiting and is not translated a second time.
  agent_says(AgentKind::cursor, R"({"id":"quellmar-provider:cursor:2","jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(cursor_->responses.size(), 2u);
}

TEST_F(HubTest, a_waiting_entry_dropped_without_answer_cancels_the_request) {
  auto queue = connect(codex_slot);
  auto answer = request(codex_slot, AgentKind::codex, "thread/list");
  (void)next_text(queue);
  auto entry = run_task(runtime, take_pending_provider_request(*hub, "quellmar-provider:codex:1"));
  ASSERT_TRUE(entry.has_value());
  entry.reset();
  EXPECT_EQ(answer.get().error(), "Provider 请求被取消");
}

TEST_F(HubTest, failing_one_kind_leaves_the_requests_of_other_kinds_waiting) {
  auto codex_queue = connect(codex_slot);
  auto grok_queue = connect(grok_slot);
  auto codex = request(codex_slot, AgentKind::codex, "thread/list");
  const Json codex_id = Json::parse(next_text(codex_queue))["id"];
  auto grok = request(grok_slot, AgentKind::grok, "grok/initialize");
  (void)next_text(grok_queue);
  run_task(runtime, fail_pending_provider_requests(*hub, AgentKind::grok, "Grok 运行时已退出"));
  EXPECT_EQ(grok.get().error(), "Grok 运行时已退出");
  EXPECT_EQ(codex.wait_for(50ms), std::future_status::timeout);
  agent_says(AgentKind::codex, Json{{"id", codex_id}, {"result", "done"}}.dump());
  EXPECT_EQ(codex.get().value(), "done");
}

TEST_F(HubTest, agent_errors_become_the_request_error_text) {
  auto queue = connect(codex_slot);
  auto answer = request(codex_slot, AgentKind::codex, "thread/list");
  (void)next_text(queue);
  agent_says(
      AgentKind::codex,
      R"({"id":"quellmar-provider:codex:1","error":{"code":-32000,"message":"Bad request","data":{"detail":" quota exceeded "}}})");
  EXPECT_EQ(answer.get().error(), "Bad request (-32000: quota exceeded)");
}

TEST_F(HubTest, stored_agent_requests_share_a_key_for_the_number_and_the_string_of_one_kind) {
  EXPECT_EQ(server_request_key(AgentKind::cursor, Json(7)), "cursor:7");
  EXPECT_EQ(server_request_key(AgentKind::cursor, Json("7")), "cursor:7");
  EXPECT_EQ(server_request_key(AgentKind::grok, Json{{"a", 1}}), R"(grok:{"a":1})");
}

TEST_F(HubTest, pending_agent_requests_are_listed_by_start_time_and_by_kind) {
  auto stored = [](int id, Json params) {
    return Json{{"id", id}, {"method", "item/commandExecution/requestApproval"}, {"params", std::move(params)}};
  };
  run_task(runtime, [&]() -> awaitable<void> {
    auto map = co_await hub->server_requests.lock();
    (*map)["codex:1"] = {stored(1, {{"startedAtMs", 300}}), AgentKind::codex};
    (*map)["codex:2"] = {stored(2, Json::object()), AgentKind::codex};
    (*map)["codex:3"] = {stored(3, {{"startedAtMs", 100}}), AgentKind::codex};
    (*map)["codex:4"] = {stored(4, {{"startedAtMs", -5}}), AgentKind::codex};
    (*map)["grok:5"] = {stored(5, {{"startedAtMs", 1}}), AgentKind::grok};
  }());
  auto listed = run_task(runtime, list_pending_server_requests(*hub, AgentKind::codex));
  std::vector<int> ids;
  for (const auto& m : listed) ids.push_back(m["id"]);
  // 2 and 4 both sort as 0, in no defined order between them.
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_THAT(std::vector<int>(ids.begin(), ids.begin() + 2), ::testing::UnorderedElementsAre(2, 4));
  EXPECT_THAT(std::vector<int>(ids.begin() + 2, ids.end()), ::testing::ElementsAre(3, 1));
}

TEST_F(HubTest, the_active_kind_starts_as_codex) {
  EXPECT_EQ(run_task(runtime, hub->active_kind()), AgentKind::codex);
  run_task(runtime, hub->set_active_kind(AgentKind::grok));
  EXPECT_EQ(run_task(runtime, hub->active_kind()), AgentKind::grok);
}

}  // namespace
}  // namespace quellmar::agents
