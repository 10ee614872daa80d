// The incoming-message pump on its own: what reaches the page, what is kept
// for the user, what marks a conversation unread and what is pushed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <span>

#include "agent_fixture.hpp"
#include "agents/pump.hpp"
#include "agents/push_decision.hpp"
#include "agents/text_summary.hpp"
#include "core/event_slices.hpp"
#include "core/process.hpp"
#include "protocol/acp_translator.hpp"
#include "support/recording_shell.hpp"

namespace quellmar::agents {
namespace {

using quellmar::testing::run_task;

// Feeds agent messages through the pump and checks what the page, the stored requests, the hooks
// and the push triggers receive, and in what order. The fixture sends one message at a time and
// waits for it to finish, so its recorders can be read straight afterwards. The relay tests pass
// raw lines to a LineRelay instead: a line answered with the handle step needs handle_pending
// before the next one, and end_block hands over what is still gathered. Where lines are read
// ahead, the same input is run both ways and the results compared. The remaining tests call the
// batcher, the envelope, error text, push decision and UTF-8 functions directly.
class RecordingPush final : public PushTriggers {
 public:
  void trigger(PushEvent event) override {
    // Guards the list against triggers arriving on different threads. The tests read events
    // without the lock, which relies on run_task having returned first.
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
  std::mutex mutex;
  std::vector<PushEvent> events;
};

class PumpTest : public ::testing::Test {
 protected:
  // The context keeps the addresses of runtime and shell, and the hooks capture this, so none of
  // them may be used once the fixture is gone.
  PumpTest() {
    hooks->push = push;
    // The mark goes into the same shell that records the page's messages, so a single event list
    // shows which of the two came first.
    hooks->mark_thread_unread = [this](std::string thread) -> awaitable<void> {
      unread.push_back(std::move(thread));
      shell.emit_text("queue-changed", "{}");
      co_return;
    };
    hooks->linked_queue_changed = [this](const Json& snapshot) { linked_snapshots.push_back(snapshot); };
    ctx = AgentContext{&runtime, &shell, hub, core::BroadcastSender(16), hooks};
  }
  // Stops the runtime before any member is destroyed. The members go in reverse order, with the
  // context, hooks, hub and shell before the runtime, so a task still running then would touch
  // dead objects.
  ~PumpTest() override { runtime.stop(); }

  // Serializes the message first, because the pump takes text, and waits until it has been
  // handled. Leaving out the origin means an ordinary agent, which is the less privileged of the
  // two origins used here.
  void agent_says(AgentKind kind, const Json& message, MessageOrigin origin = MessageOrigin::agent) {
    run_task(runtime, handle_provider_message(ctx, kind, message.dump(), origin));
  }
  // Counts what the whole hub stores, for every agent kind together, and reads the size while the
  // lock's guard is still alive.
  std::size_t stored_count() {
    // The coroutine reaches this through the lambda object, a temporary that lasts only to the end
    // of the return statement. That is enough because run_task finishes the coroutine within it.
    return run_task(runtime,
                    [this]() -> awaitable<std::size_t> { co_return (co_await hub->server_requests.lock())->size(); }());
  }
  std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (const auto& e : shell.events()) names.push_back(e.name);
    return names;
  }

  // Declared first and so destroyed last, after everything that its tasks may use.
  core::Runtime runtime{2};
  shell::RecordingShell shell;
  std::shared_ptr<ProviderHub> hub = std::make_shared<ProviderHub>();
  std::shared_ptr<RecordingPush> push = std::make_shared<RecordingPush>();
  std::shared_ptr<AgentHooks> hooks = std::make_shared<AgentHooks>();
  std::vector<std::string> unread;
  std::vector<Json> linked_snapshots;
  // Left empty at construction and assigned at the end of the constructor, when the hooks have
  // been filled in.
  AgentContext ctx;
};

TEST(ProviderErrorText, follows_the_error_member_rules) {
  struct Case {
    const char* error;
    const char* text;
  } cases[] = {
      {R"(null)", "Provider 请求失败"},
      {R"("boom")", "Provider 请求失败"},
      {R"({})", "Provider 请求失败"},
      {R"({"message":"Bad request"})", "Bad request"},
      {R"({"message":"Bad request","code":5})", "Bad request"},  // code only counts beside data
      {R"({"message":"Bad request","code":-32000,"data":{"detail":" quota exceeded "}})",
       "Bad request (-32000: quota exceeded)"},
      {R"({"message":"Bad request","code":"E1","data":"  "})", "Bad request (E1)"},
      {R"({"message":"Bad request","data":{"detail":7,"message":"from message"}})", "Bad request (from message)"},
      {R"({"message":"Internal error"})", "Grok 内部错误：请检查 XAI_API_KEY 是否有效，或查看会话中的失败详情"},
      {R"({"message":"internal ERROR","code":1,"data":"disk full"})", "disk full (1)"},
      {R"({"message":"x","data":{"detail":"Incorrect API key provided"}})",
       "Grok API Key 无效：Incorrect API key provided。请检查 Provider → Grok 中注入的 XAI_API_KEY 后重连"},
      {R"({"message":" spaced ","code":1.5,"data":"d"})", " spaced  (d)"},
  };
  // All these cases use Grok, so the table also covers the advice about its key. A generic
  // "Internal error", in any letter case, gives way to the reason in data when there is one: "disk
  // full" with code 1 becomes "disk full (1)".
  for (const auto& c : cases) EXPECT_EQ(provider_error_text(Json::parse(c.error), AgentKind::grok), c.text) << c.error;
}

// The forms real ACP agents answer with, as each kind shows them: the agent's
// own reason wherever it put it, and the advice about Grok's key for Grok alone.
TEST(ProviderErrorText, gives_the_reason_real_agents_send_in_their_own_words) {
  // The kind is part of the case because equal errors can read differently. The code depends on
  // data being present, not on data being useful: blank details or a lone sessionId still give
  // "(-32603)" or "(-32002)", while the same "Internal error" without data shows no code. When
  // data has both "message" and "details", "message" wins.
  struct Case {
    AgentKind kind;
    const char* error;
    const char* text;
  } cases[] = {
      {AgentKind::cursor,
       R"({"code":-32603,"message":"Internal error","data":{"details":"No previous sessions found for this project."}})",
       "No previous sessions found for this project. (-32603)"},
      {AgentKind::grok,
       R"({"code":-32603,"message":"Internal error","data":{"details":"No previous sessions found for this project."}})",
       "No previous sessions found for this project. (-32603)"},
      {AgentKind::cursor, R"({"code":-32603,"message":"Internal error","data":{"details":" "}})",
       "Internal error (-32603)"},
      {AgentKind::cursor, R"({"code":-32603,"message":"Internal error"})", "Internal error"},
      {AgentKind::cursor, R"({"code":-32002,"message":"Resource not found","data":{"sessionId":"s1"}})",
       "Resource not found (-32002)"},
      {AgentKind::grok, R"({"code":-32602,"message":"Session not found: s1"})", "Session not found: s1"},
      {AgentKind::cursor, R"({"message":"x","data":{"detail":"Incorrect API key provided"}})",
       "x (Incorrect API key provided)"},
      // "detail" and "message" still come first.
      {AgentKind::cursor, R"({"message":"Bad","data":{"details":"second","message":"first"}})", "Bad (first)"},
  };
  for (const auto& c : cases) EXPECT_EQ(provider_error_text(Json::parse(c.error), c.kind), c.text) << c.error;
}

// Covers both ways a response can fail to match: an id nobody is waiting for, and no id at all.
TEST_F(PumpTest, a_response_without_a_waiting_request_produces_nothing) {
  agent_says(AgentKind::codex, {{"id", "quellmar-provider:codex:99"}, {"result", {}}});
  agent_says(AgentKind::codex, {{"result", {}}});
  EXPECT_TRUE(shell.events().empty());
}

TEST_F(PumpTest, agent_requests_are_kept_until_resolved_and_always_shown) {
  // The id is a number here and a string in the next request, so both forms pass through the
  // store.
  Json approval = {{"id", 7}, {"method", "item/commandExecution/requestApproval"}, {"params", {{"threadId", "t"}}}};
  agent_says(AgentKind::codex, approval);
  agent_says(AgentKind::codex,
             {{"id", "q"}, {"method", "item/tool/requestUserInput"}, {"params", {{"startedAtMs", 9}}}});
  agent_says(AgentKind::codex, {{"method", "item/fileChange/requestApproval"}, {"params", {}}});  // no id
  // Three requests came in, but the one without an id is not stored, since no answer or resolution
  // could name it.
  EXPECT_EQ(stored_count(), 2u);
  // Compares the whole message, so the stored request must be exactly what the agent sent, with
  // nothing added or lost.
  EXPECT_EQ(run_task(runtime, list_pending_server_requests(*hub, AgentKind::codex)).front(), approval);

  agent_says(AgentKind::codex, {{"method", "serverRequest/resolved"}, {"params", {{"requestId", "7"}}}});
  EXPECT_EQ(stored_count(), 1u);  // the string "7" resolves the number 7
  // The four events are the three requests, including the one without an id, and the notice that
  // resolved one of them.
  EXPECT_EQ(shell.events_named("provider-message-codex").size(), 4u);
  // The request without an id was shown but not pushed; the approval was.
  ASSERT_EQ(push->events.size(), 1u);
  // The id appears in the key as JSON text: the number 7 stays bare, while a string id such as
  // "r1" keeps its quotes.
  EXPECT_EQ(push->events[0].key, "approval:Codex:7");
}

TEST_F(PumpTest, a_completed_turn_marks_its_thread_unread_before_the_page_hears_of_it) {
  // The mark comes from params.threadId, and the push key below from the turn's own id.
  agent_says(AgentKind::codex, {{"method", "turn/completed"},
                                {"params", {{"threadId", "th"}, {"turn", {{"id", "tu"}, {"status", "completed"}}}}}});
  agent_says(AgentKind::codex,
             {{"method", "turn/completed"}, {"params", {{"threadId", "th2"}, {"turn", {{"status", "interrupted"}}}}}});
  EXPECT_THAT(unread, ::testing::ElementsAre("th"));
  // Both messages reach the page, but only the completed turn puts a queue-changed before its own.
  // The interrupted one adds neither an unread mark nor a push.
  EXPECT_THAT(event_names(),
              ::testing::ElementsAre("queue-changed", "provider-message-codex", "provider-message-codex"));
  ASSERT_EQ(push->events.size(), 1u);
  EXPECT_EQ(push->events[0].key, "completed:Codex:tu");
}

TEST_F(PumpTest, only_a_linked_desktop_may_send_this_applications_own_notifications) {
  Json queue = {{"method", "quellmar/queue/changed"}, {"params", {{"snapshot", {{"revision", 3}}}}}};
  // Sent with the default origin, so it counts as coming from the agent itself and must be
  // dropped.
  agent_says(AgentKind::codex, queue);
  agent_says(AgentKind::codex, {{"method", "quellmar/commands/updated"}, {"params", {}}});
  // With an id the message would otherwise become an agent request that the
  // page sees and answers.
  Json with_id = queue;
  with_id["id"] = 4;
  agent_says(AgentKind::codex, with_id);
  // Repeats the attempt through an ACP agent, whose messages take the translator's path rather
  // than the Codex one.
  agent_says(AgentKind::grok, {{"jsonrpc", "2.0"}, {"id", "x"}, {"method", "quellmar/queue/changed"}, {"params", {}}});
  agent_says(AgentKind::codex, {{"id", 5}, {"method", "quellmar/commands/updated"}, {"params", {}}});
  // Checked once after all five messages, so a single one that got through by either path would
  // show up here.
  EXPECT_TRUE(linked_snapshots.empty());
  EXPECT_TRUE(shell.events().empty());
  EXPECT_EQ(stored_count(), 0u);

  // The same message is now accepted because of its origin alone. The hook receives just the inner
  // snapshot, {"revision":3}, not the notification around it.
  agent_says(AgentKind::codex, queue, MessageOrigin::linked_desktop);
  EXPECT_EQ(linked_snapshots, (std::vector<Json>{Json{{"revision", 3}}}));
  EXPECT_TRUE(shell.events().empty());  // the queue event is the queue's business
}

TEST_F(PumpTest, the_acp_translator_decides_what_an_acp_agent_message_becomes) {
  // Messages the translator does not know are dropped, not passed through.
  agent_says(AgentKind::grok, {{"jsonrpc", "2.0"}, {"method", "item/commandExecution/requestApproval"}, {"id", 1}});
  // Neither message may pass. The one before this uses a method that is stored and shown when
  // Codex sends it, so being dropped for Grok shows that the translator's decision comes first.
  agent_says(AgentKind::grok, {{"jsonrpc", "2.0"}, {"method", "unknown/thing"}});
  EXPECT_TRUE(shell.events().empty());
  EXPECT_EQ(stored_count(), 0u);
}

// A page that takes several events at once: records each call, a batch of
// slices as one.
class SlicedPage final : public core::EventSink, public core::SliceSink {
 public:
  // Marks the call as not sliced, so a comparison can tell a single event from a batch holding one
  // payload.
  void emit_text(std::string_view name, std::string payload) override {
    calls.push_back({std::string(name), {std::move(payload)}, false});
  }
  // Checks where each payload lies in memory before copying it, since the copy can show only what
  // the text was and not whether it was borrowed.
  void emit_slices(std::string_view name, const std::shared_ptr<const std::string>& owner,
                   std::span<const std::string_view> payloads) override {
    Call call{std::string(name), {}, true};
    for (std::string_view payload : payloads) {
      // Each payload lies inside the text its owner keeps, or in the block
      // of lines lent to the relay.
      EXPECT_TRUE(inside(payload, *owner) || inside(payload, lent)) << payload;
      // The views are good only while their owner or the lent block lives, so the record keeps its
      // own strings.
      call.payloads.emplace_back(payload);
      if (inside(payload, lent)) ++lent_payloads;
    }
    calls.push_back(std::move(call));
    // Holding an owner keeps its block alive. It is off by default and switched on by the test
    // that watches a block's lifetime.
    if (keep_owners) owners.push_back(owner);
  }
  // Compares addresses, not contents, so an equal text copied elsewhere counts as outside. The
  // check for an empty whole covers lent before a test has set it, when there is no block to lie
  // in.
  static bool inside(std::string_view part, std::string_view whole) {
    return !whole.empty() && part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
  }
  struct Call {
    std::string name;
    std::vector<std::string> payloads;
    bool sliced;
    // Compares name, payloads and the sliced flag, so a test that expects a list of calls also
    // pins how the texts were grouped.
    bool operator==(const Call&) const = default;
  };
  std::vector<Call> calls;
  std::string_view lent;  // the block lent to the relay, if any
  std::size_t lent_payloads = 0;
  bool keep_owners = false;
  std::vector<std::shared_ptr<const std::string>> owners;
};

// Lines as the reader hands them over: with padding after each.
struct PaddedLine {
  // Puts the padding after the line in the same string, so code that reads up to kPadding bytes
  // past the end of the view stays within it.
  explicit PaddedLine(std::string_view line) : text(std::string(line) + std::string(core::LineBlock::kPadding, ' ')) {}
  [[nodiscard]] std::string_view view() const {
    // The view points into this object's own text, so the object must outlive every use of the
    // view.
    return std::string_view(text).substr(0, text.size() - core::LineBlock::kPadding);
  }
  std::string text;
};

TEST_F(PumpTest, a_blocks_page_texts_go_to_the_page_at_once_in_order_around_what_is_handled) {
  SlicedPage page;
  auto marking = std::make_shared<AgentHooks>();
  // This hook writes to the page of this test, not to the fixture's shell, so the mark and the
  // batches land in one ordered list.
  marking->mark_thread_unread = [&page](std::string) -> awaitable<void> {
    page.emit_text("queue-changed", "{}");
    co_return;
  };
  const AgentContext sliced{&runtime, &page, hub, core::BroadcastSender(16), marking};
  LineRelay relay(AgentKind::codex, nullptr);
  const std::string started =
      R"({"method":"item/started","params":{"threadId":"t","turnId":"u","item":{"type":"reasoning","id":"r"}}})";
  const std::string completed =
      R"({"method":"turn/completed","params":{"threadId":"t","turn":{"id":"u","status":"completed"}}})";
  const PaddedLine lines[] = {
      PaddedLine(R"({"method":"item/agentMessage/delta","params":{"delta":"a"}})"),
      PaddedLine("  " + started + " "),  // handled, and joins the block
      PaddedLine(R"({"method":"item/agentMessage/delta","params":{"delta":"b"}})"),
      PaddedLine(completed),  // its unread mark comes between
      PaddedLine(R"({"method":"item/reasoning/textDelta","params":{"delta":"c"}})"),
  };
  for (const auto& line : lines) {
    // The relay takes most of a line's work at once and asks for handle_pending only when
    // something must be awaited. Running it before the next line is given is what keeps the page's
    // order.
    if (relay.relay_now(sliced, line.view()) == LineRelay::Step::handle)
      run_task(runtime, relay.handle_pending(sliced));
  }
  // Up to the unread mark; the rest waits for the end of its block.
  EXPECT_EQ(page.calls.size(), 2u);
  // Sends what has gathered since the mark: the completed turn and the delta after it, as one
  // batch.
  relay.end_block(sliced);
  using Call = SlicedPage::Call;
  const std::string name = "provider-message-codex";
  // The unread mark forces the three texts gathered before it out first, which gives the order
  // batch, mark, batch. The started line arrives without the spaces that surrounded it.
  EXPECT_EQ(page.calls,
            (std::vector<Call>{
                {name,
                 {R"({"method":"item/agentMessage/delta","params":{"delta":"a"}})", started,
                  R"({"method":"item/agentMessage/delta","params":{"delta":"b"}})"},
                 true},
                {"queue-changed", {"{}"}, false},
                {name, {completed, R"({"method":"item/reasoning/textDelta","params":{"delta":"c"}})"}, true},
            }));
  relay.end_block(sliced);  // nothing new: nothing more
  EXPECT_EQ(page.calls.size(), 3u);
}

TEST_F(PumpTest, a_lent_blocks_lines_reach_the_page_and_devices_as_slices_that_keep_it) {
  SlicedPage page;
  page.keep_owners = true;
  auto marking = std::make_shared<AgentHooks>();
  marking->mark_thread_unread = [&page](std::string) -> awaitable<void> {
    page.emit_text("queue-changed", "{}");
    co_return;
  };
  core::BroadcastSender devices(64);
  // Subscribes before any line is relayed, so that the device has all of them to receive.
  auto device = devices.subscribe();
  const AgentContext sliced{&runtime, &page, hub, devices, marking};
  LineRelay relay(AgentKind::codex, nullptr);
  const std::vector<std::string> values = {
      R"({"method":"item/agentMessage/delta","params":{"delta":"a"}})",
      R"({"method":"item/started","params":{"threadId":"t","turnId":"u","item":{"type":"reasoning","id":"r"}}})",
      R"({"method":"turn/completed","params":{"threadId":"t","turn":{"id":"u","status":"completed"}}})",
      R"({"method":"item/reasoning/textDelta","params":{"delta":"c"}})",
  };
  // The block as the reader holds it: lines with white space around the
  // second, padding after the last.
  auto block = std::make_shared<std::string>();
  // Every line gets a newline, the last one too; the loop that splits the block below depends on
  // that.
  for (std::size_t i = 0; i < values.size(); ++i) *block += (i == 1 ? "  " + values[i] + " " : values[i]) + "\n";
  // Taken before the padding is added, so the lines leave it out.
  const std::size_t size = block->size();
  block->append(core::LineBlock::kPadding, ' ');
  // The view is made only after the append, which may move the string's bytes to a new place.
  const std::string_view lines = std::string_view(*block).substr(0, size);
  page.lent = lines;
  // Observes the block's lifetime without extending it.
  const std::weak_ptr<const void> watch = block;

  relay.begin_block(block, lines);
  block.reset();  // the relay and what it hands out keep it from here on
  for (std::size_t at = 0; at < lines.size();) {
    // The newline must be found. If a line had none, end would be npos, and npos + 1 wraps to 0
    // and starts the block over.
    const std::size_t end = lines.find('\n', at);
    if (relay.relay_now(sliced, lines.substr(at, end - at)) == LineRelay::Step::handle)
      run_task(runtime, relay.handle_pending(sliced));
    at = end + 1;
  }
  relay.end_block(sliced);
  relay.flush(sliced);

  // The page got every line as it was written, in order around the unread
  // mark of the completed turn, none of them copied.
  using Call = SlicedPage::Call;
  const std::string name = "provider-message-codex";
  EXPECT_EQ(page.calls, (std::vector<Call>{{name, {values[0], values[1]}, true},
                                           {"queue-changed", {"{}"}, false},
                                           {name, {values[2], values[3]}, true}}));
  // All four payloads lay inside the block itself, so none reached the page by way of a copy.
  EXPECT_EQ(page.lent_payloads, values.size());
  // So did the devices, each line in its envelope around the line itself.
  std::vector<core::SharedText> texts;
  run_task(runtime, device.receive_some(texts, 64));
  ASSERT_EQ(texts.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The joined envelope must match the one that wraps a whole line. Among its pieces there must
    // also be one that lies in the block and equals the line, which shows that the line was
    // borrowed and only the envelope around it added.
    EXPECT_EQ(texts[i].str(), wrap_valid_packet(AgentKind::codex, values[i]));
    EXPECT_TRUE(std::ranges::any_of(texts[i].pieces(), [&](std::string_view piece) {
      return SlicedPage::inside(piece, lines) && piece == values[i];
    }));
  }
  // The block lives for as long as the page or a device holds a slice of it.
  EXPECT_FALSE(watch.expired());
  texts.clear();
  EXPECT_FALSE(watch.expired());
  // With the texts gone, the page's owners are the last to hold the block. The relay, the sender
  // and the subscription are still in scope, so the expiry below also shows that none of them kept
  // it.
  page.owners.clear();
  EXPECT_TRUE(watch.expired());
}

TEST_F(PumpTest, acp_lines_read_ahead_give_the_page_what_lines_read_by_the_relay_give) {
  // Stops right after the "update" key with two objects open, so each line adds the update's value
  // and then "}}" to close params and the message.
  const std::string session = R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":)";
  const std::vector<std::string> lines = {
      session + R"({"sessionUpdate":"agent_message_chunk","messageId":"m","content":{"type":"text","text":"hé"}}}})",
      session + R"({"sessionUpdate":"tool_call","toolCallId":"c","kind":"execute","rawInput":{"command":"ls"}}}})",
      session + R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"hm"}}}})",
      session + R"({"sessionUpdate":"tool_call_update","toolCallId":"c","status":"completed","title":null}}})",
      session + R"({"sessionUpdate":"plan","entries":[]}}})",               // not read ahead
      R"({"jsonrpc":"2.0","id":1,"method":"session/update","params":{}})",  // a request: not read ahead
  };
  // Runs the same lines through a fresh hub, relay and page and returns the page's texts. Without
  // ahead, each update stays empty and the relay reads the line itself.
  auto page_of = [&](bool ahead) {
    // Both runs read one clock, so that the turns' times they give the page
    // agree even when the runs fall on two sides of a second.
    constexpr protocol::AcpTranslator::Clock fixed_clock = [] { return std::uint64_t{1'700'000'000'000}; };
    auto own_hub =
        std::make_shared<ProviderHub>(std::make_unique<protocol::AcpTranslator>(AgentKind::cursor, fixed_clock),
                                      std::make_unique<protocol::AcpTranslator>(AgentKind::grok, fixed_clock));
    // Lets the translator see the answer that opens session "s", so the updates that follow belong
    // to a session it already knows.
    own_hub->translator(AgentKind::cursor)
        .translate_response("thread/start", Json{{"cwd", "/w"}}, protocol::ResponseOutcome{Json{{"sessionId", "s"}}});
    SlicedPage page;
    const AgentContext own{&runtime, &page, own_hub, core::BroadcastSender(16), hooks};
    LineRelay relay(AgentKind::cursor, nullptr);
    AcpLineReader reader;
    std::string block;
    for (const auto& line : lines) block += line + "\n";
    block.append(core::LineBlock::kPadding, ' ');
    std::string arena;
    // Reserved in one go, because the reader works only within the room the arena already has and
    // the later updates must not move what earlier ones left there.
    arena.reserve(block.size());
    std::vector<ReadUpdate> updates;
    std::vector<std::string_view> views;
    for (std::size_t at = 0; const auto& line : lines) {
      views.push_back(std::string_view(block).substr(at, line.size()));
      // Steps over the line and the newline after it, so each view starts exactly at the next
      // line.
      at += line.size() + 1;
      updates.push_back(ahead ? reader.read(views.back(), arena) : ReadUpdate{});
    }
    // Without this check a reader that read nothing ahead would make both runs take the same road,
    // and the comparison at the end would prove nothing.
    EXPECT_EQ(ahead, std::holds_alternative<protocol::ProviderProtocol::TextChunk>(updates[0]));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(updates[4]));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(updates[5]));
    // Starts only after every line has been read, so reading ahead cannot lean on anything the
    // relay does with earlier lines.
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (relay.relay_read(own, views[i], updates[i]) == LineRelay::Step::handle) {
        run_task(runtime, relay.handle_pending(own));
      }
    }
    relay.end_block(own);
    std::vector<std::string> texts;
    // Flattens the calls, so the two runs must agree on texts and order but may group them into
    // batches differently.
    for (const auto& call : page.calls) texts.insert(texts.end(), call.payloads.begin(), call.payloads.end());
    return texts;
  };
  const auto read_by_relay = page_of(false);
  // Pins the count, since two runs that both gave the page nothing would also be equal.
  EXPECT_EQ(read_by_relay.size(), 5u);
  EXPECT_EQ(page_of(true), read_by_relay);
  // A reader whose arena has no room left reads nothing ahead.
  AcpLineReader reader;
  std::string full;
  // Makes the size equal to the capacity, which leaves no spare room. The line read next is the
  // one that was read ahead as a text chunk when there was room.
  full.resize(full.capacity());
  PaddedLine line(lines[0]);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(reader.read(line.view(), full)));
}

TEST_F(PumpTest, codex_items_read_ahead_keep_the_running_turns_as_lines_read_by_the_relay_do) {
  using Kind = CodexLineReader::Kind;
  // Builds a message of one thread and turn around the given members; the "}}" closes params and
  // the message.
  auto item = [](std::string_view method, std::string_view rest) {
    return R"({"method":")" + std::string(method) + R"(","params":{"threadId":"t","turnId":"u",)" + std::string(rest) +
           "}}";
  };
  // Pairs each line with what the reader must make of it. Unread is no failure: it sends the line
  // down the relay's own road, here for an item without an id, a turn id that is not a string, and
  // a message that carries a request id.
  const std::vector<std::pair<std::string, Kind>> lines = {
      {R"({"method":"turn/started","params":{"threadId":"t","turn":{"id":"u","status":"inProgress"}}})", Kind::unread},
      {R"({"method":"item/agentMessage/delta","params":{"delta":"a"}})", Kind::straight},
      {item("item/started",
            R"("item":{"type":"commandExecution","id":"a","status":"inProgress","n":-1.5e3,"text":"h\u00e9\n"})"),
       Kind::item},
      {item("item/started", R"("item":{"id":"b","status":"inProgress"})"), Kind::item},
      {item("item/started", R"("item":{"id":"c","status":"completed"})"), Kind::item},  // not running: not kept
      {item("item/completed", R"("item":{"id":"b","status":"completed"})"), Kind::item},
      // The last of a member given twice counts.
      {item("item/started", R"("item":{"id":"x","status":"inProgress"},"item":{"id":"d","status":"inProgress"})"),
       Kind::item},
      {item("item/started", R"("item":{"status":"inProgress"})"), Kind::unread},  // no id: the relay's own road
      {R"({"method":"item/started","params":{"threadId":"t","turnId":7,"item":{"id":"e","status":"inProgress"}}})",
       Kind::unread},
      {R"({"id":3,"method":"item/started","params":{"threadId":"t","turnId":"u","item":{"id":"f"}}})", Kind::unread},
  };
  // What one run leaves behind: the page's texts in order, and the items still running. The items
  // are parsed, so -1.5e3 and -1500.0 compare equal, as do an escaped and a plain é.
  struct Seen {
    std::vector<std::string> page;
    std::vector<std::pair<std::string, Json>> running;
    bool operator==(const Seen&) const = default;
  };
  auto run = [&](bool ahead) {
    auto own_hub = std::make_shared<ProviderHub>();
    SlicedPage page;
    const AgentContext own{&runtime, &page, own_hub, core::BroadcastSender(16), hooks};
    LineRelay relay(AgentKind::codex, nullptr);
    CodexLineReader reader;
    for (const auto& [text, kind] : lines) {
      // The line, its arena and the read item last for one round only, while the page gets its
      // last texts after the loop. Whatever the relay still needs by then it must have taken for
      // itself.
      PaddedLine line(text);
      std::string arena;
      arena.reserve(text.size());
      CodexItemRead read;
      const Kind found = ahead ? reader.read(line.view(), arena, read) : Kind::unread;
      if (ahead) {
        EXPECT_EQ(found, kind) << text;
      }
      // The reader's answer picks the entry point: straight lines and read items skip the relay's
      // own reading, and everything else goes through relay_now.
      LineRelay::Step step = found == Kind::straight ? relay.relay_straight(own, line.view())
                             : found == Kind::item   ? relay.relay_item(own, line.view(), read)
                                                     : relay.relay_now(own, line.view());
      if (step == LineRelay::Step::handle) run_task(runtime, relay.handle_pending(own));
    }
    relay.end_block(own);
    Seen seen;
    for (const auto& call : page.calls) seen.page.insert(seen.page.end(), call.payloads.begin(), call.payloads.end());
    for (const auto& turn : own_hub->running_turns.take(AgentKind::codex)) {
      for (const auto& running : turn.running_items) seen.running.emplace_back(running.id, Json::parse(running.text));
    }
    return seen;
  };
  const Seen by_relay = run(false);
  // Every line reaches the page, also those whose item is not kept, so keeping track of running
  // items takes nothing away from it.
  EXPECT_EQ(by_relay.page.size(), lines.size());
  // Only "a" and "d" are left. "b" started and then completed, "c" was already completed when it
  // started, and "x" gave way to the second item member of its line.
  EXPECT_EQ(
      by_relay.running,
      (std::vector<std::pair<std::string, Json>>{
          {"a", Json::parse(R"({"type":"commandExecution","id":"a","status":"inProgress","n":-1500.0,"text":"hé\n"})")},
          {"d", Json{{"id", "d"}, {"status", "inProgress"}}}}));
  EXPECT_EQ(run(true), by_relay);
  // A reader whose arena has no room left reads no item ahead.
  CodexLineReader reader;
  std::string full;
  CodexItemRead read;
  PaddedLine line(lines[2].first);
  // The same line was read as an item above, so the lack of room alone must turn it into unread.
  EXPECT_EQ(reader.read(line.view(), full, read), Kind::unread);
}

TEST(EnvelopeBatcher, texts_a_device_still_holds_never_change_while_later_batches_are_written) {
  // Batches are reused once every text of theirs is let go; a text still
  // held (a slow device) must keep its bytes whatever is written after it.
  core::BroadcastSender devices(4096);
  auto device = devices.subscribe();
  EnvelopeBatcher batcher;
  // Fills the string that next lends, then adds it, so each text must be complete before its add.
  // The final publish sends what the last batch holds, even if it is not full.
  auto write = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      batcher.next() = "text " + std::to_string(i);
      batcher.add(devices);
    }
    batcher.publish(devices);
  };
  core::Runtime runtime(2);
  auto take = [&](std::size_t count) {
    std::vector<core::SharedText> texts;
    while (texts.size() < count) {
      // One receive may bring fewer texts than asked for, so the loop goes on, asking only for the
      // number still lacking in order not to take texts of a later round.
      auto item = run_task(runtime, device.receive_some(texts, count - texts.size()));
      // An EXPECT, because gtest's ASSERT macros return without a value and cannot be used in a
      // lambda that returns one.
      EXPECT_EQ(item.kind, core::BroadcastItem::Kind::text);
    }
    return texts;
  };
  // Goes past the end of one batch, so the held texts lie in two.
  constexpr int kFirst = static_cast<int>(EnvelopeBatcher::kBatch) + 36;
  write(0, kFirst);  // one full batch and one partial
  auto held = take(kFirst);
  // The texts taken in a round are let go at its end, so their batches may be reused in the next
  // one while the held texts must stay as they are.
  for (int round = 0; round < 3; ++round) {
    write(1000, 1300);
    auto taken = take(300);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(taken[i].str(), "text " + std::to_string(1000 + i));
  }
  held.erase(held.begin(), held.begin() + 50);  // some let go: their batch still lives in the rest
  write(2000, 2200);
  auto last = take(200);
  // The first 50 were erased, so the text at position 0 is now "text 50".
  for (int i = 0; i < kFirst - 50; ++i) EXPECT_EQ(held[i].str(), "text " + std::to_string(50 + i));
  for (int i = 0; i < 200; ++i) ASSERT_EQ(last[i].str(), "text " + std::to_string(2000 + i));
  // Once the device has taken everything, the sender itself must hold nothing back.
  EXPECT_EQ(devices.held_count(), 0u);
}

TEST(EnvelopeBatcher, lent_texts_keep_their_blocks_alive_until_the_last_is_let_go) {
  // Envelopes made of slices of blocks read: two blocks, the second within
  // the first batch and past its end, so one batch holds both and the next
  // only the second.
  core::BroadcastSender devices(4096);
  auto device = devices.subscribe();
  EnvelopeBatcher batcher;
  auto first = std::make_shared<const std::string>("alpha");
  auto second = std::make_shared<const std::string>("omega");
  const std::weak_ptr<const std::string> first_alive = first, second_alive = second;
  constexpr int kFirst = 10;
  constexpr int kSecond = static_cast<int>(EnvelopeBatcher::kBatch);
  // This form of add takes the block's owner and the pieces of the text, so "<alpha>" is put
  // together around bytes that stay in the block.
  for (int i = 0; i < kFirst; ++i) batcher.add(devices, first, {"<", *first, ">"});
  for (int i = 0; i < kSecond; ++i) batcher.add(devices, second, {"<", *second, ">"});
  batcher.publish(devices);
  // Drops the test's own references, which leaves the envelopes as the only thing that can keep
  // the blocks alive.
  first.reset();
  second.reset();

  core::Runtime runtime(2);
  std::vector<core::SharedText> texts;
  while (texts.size() < static_cast<std::size_t>(kFirst + kSecond)) {
    ASSERT_EQ(run_task(runtime, device.receive_some(texts, 64)).kind, core::BroadcastItem::Kind::text);
  }
  for (int i = 0; i < kFirst + kSecond; ++i) ASSERT_EQ(texts[i].str(), i < kFirst ? "<alpha>" : "<omega>");
  // Lets go of all the "<alpha>" texts. Their block must go at once, although texts of the other
  // block that shared their batch are still held.
  texts.erase(texts.begin(), texts.begin() + kFirst);
  EXPECT_TRUE(first_alive.expired());
  EXPECT_FALSE(second_alive.expired());
  texts.pop_back();  // the one text of the second batch
  EXPECT_FALSE(second_alive.expired());
  texts.clear();
  EXPECT_TRUE(second_alive.expired());
}

TEST(WrapProviderPacket, envelopes_json_and_passes_other_text_unchanged) {
  // The packet is parsed and written again, which drops the outer spaces and sorts the keys, so
  // "b","a" comes out as "a","b".
  EXPECT_EQ(wrap_provider_packet(AgentKind::grok, R"(  {"b":1,"a":2} )"),
            R"({"__quellmarProvider":"grok","packet":{"a":2,"b":1}})");
  EXPECT_EQ(wrap_provider_packet(AgentKind::codex, "7"), R"({"__quellmarProvider":"codex","packet":7})");
  EXPECT_EQ(wrap_provider_packet(AgentKind::codex, "not json {"), "not json {");
  std::string deep(200, '[');
  deep += std::string(200, ']');
  EXPECT_EQ(wrap_provider_packet(AgentKind::codex, deep), deep);  // past the depth limit: not JSON to us
}

TEST(PushDecision, approvals_completions_and_errors) {
  // Every case is judged as Grok, hence the "Grok" in the keys and in the texts for finished and
  // failed turns.
  auto decide = [](const char* text) { return push_decision(AgentKind::grok, Json::parse(text)); };
  // An approval needs an id, or there is no push. Its body collapses repeated spaces, joins a
  // command's words and names an equal reason and command once. A turn with a missing or unknown
  // status counts as completed, and a key without a turn id falls back to another id; with none at
  // all nothing is pushed. An error that will be retried stays silent, and one without a thread is
  // keyed by its text.
  struct Case {
    const char* message;
    const char* category;  // nullptr: no push
    const char* key;
    const char* body;
  } cases[] = {
      {R"({"id":"r1","method":"item/commandExecution/requestApproval","params":{"reason":"Run  tests","command":["npm","test"]}})",
       "approval", R"(approval:Grok:"r1")", "Run tests\nnpm test"},
      {R"({"id":2,"method":"item/fileChange/requestApproval","params":{"grantRoot":"/src"}})", "approval",
       "approval:Grok:2", "修改范围：/src"},
      {R"({"id":3,"method":"item/permissions/requestApproval","params":{"permissions":{"net":1,"fs":2}}})", "approval",
       "approval:Grok:3", "请求权限：fs、net"},
      {R"({"id":4,"method":"mcpServer/elicitation/request","params":{"serverName":"db"}})", "approval",
       "approval:Grok:4", "db 请求你的确认"},
      {R"({"id":5,"method":"mcpServer/elicitation/request"})", "approval", "approval:Grok:5", "需要你的确认"},
      {R"({"id":6,"method":"tool/call/requestApproval","params":{"toolName":"grep"}})", "approval", "approval:Grok:6",
       "请求使用 grep"},
      {R"({"id":7,"method":"item/commandExecution/requestApproval","params":{"reason":"same","command":"same"}})",
       "approval", "approval:Grok:7", "same"},
      {R"({"method":"item/commandExecution/requestApproval","params":{}})", nullptr, "", ""},
      {R"({"method":"turn/completed","params":{"threadId":"th","turn":{"id":"tu","status":"failed"}}})", "error",
       "error:Grok:tu", "Grok 任务执行失败"},
      {R"({"method":"turn/completed","params":{"threadId":"th","turn":{}}})", "completed", "completed:Grok:th",
       "Grok 已完成当前任务"},
      {R"({"id":1,"method":"turn/completed","params":{"turnId":"x","turn":{"status":"weird"}}})", "completed",
       "completed:Grok:x", "Grok 已完成当前任务"},
      {R"({"method":"turn/completed","params":{"turn":{"status":"interrupted","id":"t"}}})", nullptr, "", ""},
      {R"({"method":"turn/completed","params":{"turn":{"status":"completed"}}})", nullptr, "", ""},
      {R"({"method":"error","params":{"willRetry":true,"error":{"message":"x"}}})", nullptr, "", ""},
      {R"({"method":"error","params":{"threadId":"th","error":{"message":"  "}}})", "error", "error:Grok:th",
       "任务执行失败"},
      {R"({"method":"error","params":{"error":{"message":"disk full"}}})", "error", "error:Grok:disk full",
       "disk full"},
      {R"({"method":"error"})", "error", "error:Grok:任务执行失败", "任务执行失败"},
      {R"({"method":"item/agentMessage/delta","params":{}})", nullptr, "", ""},
  };
  for (const auto& c : cases) {
    auto event = decide(c.message);
    if (c.category == nullptr) {
      EXPECT_FALSE(event.has_value()) << c.message;
      continue;
    }
    // Ends the test here if there is no event, since the checks below read through the optional.
    ASSERT_TRUE(event.has_value()) << c.message;
    EXPECT_EQ(event->category, c.category) << c.message;
    EXPECT_EQ(event->key, c.key) << c.message;
    EXPECT_EQ(event->body, c.body) << c.message;
  }
}

TEST(PushDecision, approval_details) {
  auto approval =
      push_decision(AgentKind::codex, Json::parse(R"({"id":9,"method":"item/commandExecution/requestApproval",
                                                "params":{"threadId":"th","turnId":"tu"}})"));
  ASSERT_TRUE(approval);
  // The title used when the message brings none of its own.
  EXPECT_EQ(approval->title, "新任务");
  EXPECT_EQ(approval->thread_id, "th");
  EXPECT_EQ(approval->turn_id, "tu");
  // Kept as the JSON number it was, so that an answer can carry the same id back.
  EXPECT_EQ(approval->request_id, Json(9));
  EXPECT_TRUE(approval->actionable);

  // Reads the result without a check, which relies on each of these requests giving a push,
  // including those that cannot be answered from it.
  auto elicitation = [](const char* params) {
    return push_decision(AgentKind::codex,
                         Json{{"id", 1}, {"method", "mcpServer/elicitation/request"}, {"params", Json::parse(params)}})
        ->actionable;
  };
  EXPECT_TRUE(elicitation(R"({"mode":"confirmation"})"));
  // A null schema counts as absent, but an empty object is a schema and asks for input that a
  // plain yes or no cannot give.
  EXPECT_TRUE(elicitation(R"({"mode":"confirmation","requestedSchema":null})"));
  EXPECT_FALSE(elicitation(R"({"mode":"confirmation","requestedSchema":{}})"));
  EXPECT_FALSE(elicitation(R"({"mode":"form"})"));

  std::string long_error(300, 'e');
  auto error =
      push_decision(AgentKind::codex, Json{{"method", "error"}, {"params", {{"error", {{"message", long_error}}}}}});
  // The body is cut to 180 characters, so 300 come out as the first 180 with no mark of the cut.
  EXPECT_EQ(error->body, std::string(180, 'e'));
}

TEST(Utf8, validity_and_white_space) {
  EXPECT_TRUE(is_valid_utf8("plain 汉字 😀"));
  // In turn: a byte that UTF-8 does not use, an overlong zero, a surrogate, a code point above
  // U+10FFFF, and a three-byte character that lacks its last byte.
  for (const char* bad : {"\xff", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe6\xb1"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
    // Anywhere after a run of ASCII, at the end or before more of it.
    for (std::size_t run : {7, 8, 9, 16, 23}) {
      const std::string ascii(run, 'a');
      EXPECT_FALSE(is_valid_utf8(ascii + bad)) << run << " " << bad;
      // With ASCII behind it, the cut-off character meets a byte that is no continuation instead
      // of the end of the text.
      EXPECT_FALSE(is_valid_utf8(ascii + bad + ascii)) << run << " " << bad;
      EXPECT_TRUE(is_valid_utf8(ascii + "\xe6\xb1\x89" + ascii)) << run;
    }
  }
  // The ideographic and no-break spaces at the ends are trimmed like ordinary ones, while the
  // space between x and y stays.
  EXPECT_EQ(trim_unicode("\u3000 \tx y\u00a0 "), "x y");
  EXPECT_TRUE(is_blank(" \t\u2003"));
}

}  // namespace
}  // namespace quellmar::agents
