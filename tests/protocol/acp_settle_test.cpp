// A prompt after a session/load waits until the load has settled: the load's
// answer has come and the agent has then been quiet about the session for a
// while (or a longer bound has passed). What the agent sends before the
// prompt is written is the session's history; what it sends after belongs to
// the prompt's turn, whatever its words. The clock is the test's own.

#include <gtest/gtest.h>

#include <atomic>

#include "acp_support.hpp"

namespace quellmar::protocol::testing {
namespace {

std::atomic<std::uint64_t> g_now{kFixedMs};
std::uint64_t test_clock() { return g_now.load(); }

constexpr std::string_view kLoads = R"({"protocolVersion":1,"agentCapabilities":{"loadSession":true}})";
const std::string kAttach(ProviderProtocol::kAttachMethod);

/// A Grok translator on the test's clock, with a session "s" in /w, and
/// what the agent and the person do to it.
struct Conversation {
  AcpTranslator t{AgentKind::grok, &test_clock};

  /// `made`: by this process (session/new); else listed by the agent, as
  /// after a restart of the application.
  explicit Conversation(bool made = true) {
    g_now = kFixedMs;
    initialize();
    if (made) {
      create_session(t, "s", "/w");
    } else {
      (void)t.translate_response("thread/list", Json::object(),
                                 ResponseOutcome{J(R"({"sessions":[{"sessionId":"s","cwd":"/w"}]})")});
    }
  }

  void initialize() {
    const std::string method = std::string(agent_kind_id(AgentKind::grok)) + "/initialize";
    (void)t.translate_request(method, Json::object());
    (void)t.translate_response(method, Json::object(), ResponseOutcome{J(kLoads)});
  }
  void send(std::string_view body) { (void)t.translate_incoming(update("s", J(body))); }
  void say(std::string_view text) {
    send(Json{{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}}.dump());
  }
  void user(std::string_view text) {
    send(Json{{"sessionUpdate", "user_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}}.dump());
  }
  void finish(std::string_view stop = "end_turn") {
    (void)t.translate_response("turn/start", J(R"({"threadId":"s"})"),
                               ResponseOutcome{Json{{"stopReason", std::string(stop)}}});
  }
  void fail(std::string_view text) {
    (void)t.translate_response("turn/start", J(R"({"threadId":"s"})"), ResponseOutcome{std::string(text)});
  }
  /// A new process of the agent loads the session before the next prompt,
  /// and answers the load.
  void take_up_again() {
    t.runtime_ended();
    initialize();
    ASSERT_TRUE(t.attach_request("turn/start", "s"));
    (void)t.translate_response(kAttach, J(R"({"threadId":"s"})"), ResponseOutcome{Json::object()});
  }
  /// Time passes with the agent quiet; the prompt of `turn`, held meanwhile,
  /// is written.
  void settle(const std::string& turn) {
    g_now += 60'000;
    EXPECT_EQ(t.release_prompt("s", turn).step, ProviderProtocol::PromptRelease::Step::send);
  }
  /// The open conversation's turns: prompt, answer, status.
  struct Shown {
    std::string prompt, answer, status;
    bool operator==(const Shown&) const = default;
  };
  std::vector<Shown> shown() {
    std::vector<Shown> out;
    const Json thread = read_thread(t, "s");
    for (const Json& turn : thread["turns"]) {
      Shown s{"", "", turn["status"].get<std::string>()};
      for (const Json& item : turn["items"]) {
        if (item["type"] == "userMessage") {
          for (const Json& block : item["content"]) s.prompt += block.value("text", "");
        } else if (item["type"] == "agentMessage") {
          s.answer += item["text"].get<std::string>();
        }
      }
      out.push_back(std::move(s));
    }
    return out;
  }
};

void PrintTo(const Conversation::Shown& s, std::ostream* os) {
  *os << "{" << s.prompt << " | " << s.answer << " | " << s.status << "}";
}

// A prompt killed mid-answer is kept by the agent without its answer, so its
// replay ends on that prompt; the retry's answer begins with the same words as
// the one that was lost, and starts with a tool. Every word and the tool reach
// the retry's turn.
TEST(AcpSettle, a_retry_after_a_crash_mid_answer_keeps_every_word_of_its_answer) {
  Conversation c;
  auto& t = c.t;
  using Shown = Conversation::Shown;
  (void)start_turn(t, "s", "count");
  for (int i = 0; i < 3; ++i) c.say("tick ");
  c.finish();
  (void)start_turn(t, "s", "keep counting");
  for (int i = 0; i < 2; ++i) c.say("tick ");
  c.fail("Grok 运行时已退出");

  c.take_up_again();
  // The replay, after the load's answer: the killed prompt has no answer.
  c.user("count");
  c.say("tick tick tick ");
  c.user("keep counting");
  const std::string live = start_turn(t, "s", "once more");
  c.settle(live);
  int page_ticks = 0;
  auto tool = t.translate_incoming(update(
      "s",
      J(R"({"sessionUpdate":"tool_call","toolCallId":"run_1","title":"执行命令","kind":"execute","status":"in_progress"})")));
  EXPECT_TRUE(tool && (*tool)["params"]["turnId"] == live);
  for (int i = 0; i < 18; ++i) {
    auto said = t.translate_text_chunk({ProviderProtocol::TextChunk::Kind::answer, "s", "tick ", std::nullopt});
    if (said.page && J(*said.page)["params"]["turnId"] == live) ++page_ticks;
  }
  EXPECT_EQ(page_ticks, 18);
  c.finish();
  std::string ticks;
  for (int i = 0; i < 18; ++i) ticks += "tick ";
  const auto turns = c.shown();
  ASSERT_EQ(turns.size(), 3u);
  EXPECT_EQ(turns[0], (Shown{"count", "tick tick tick ", "completed"}));
  EXPECT_EQ(turns[1], (Shown{"keep counting", "tick tick ", "failed"}));
  EXPECT_EQ(turns[2], (Shown{"once more", ticks, "completed"}));
  EXPECT_EQ(read_thread(t, "s")["turns"][2]["items"][1]["id"], live + ":run_1");
}

// Histories whose replay the turns in memory do not match one for one: a
// tool's result kept as a user message, and two killed prompts in a row. The
// prompt after the load is answered in a turn of its own; the old turns stay
// as they were.
TEST(AcpSettle, a_replay_that_does_not_match_the_turns_in_memory_is_not_glued_into_the_new_turn) {
  struct Case {
    const char* name;
    void (*history)(Conversation&);
    void (*replay)(Conversation&);
    /// The prompt is sent before the replay arrives (it came at once).
    bool prompt_first;
  } cases[] = {
      {"a tool's result replayed as a user message",
       [](Conversation& f) {
         (void)start_turn(f.t, "s", "Say hello.");
         f.send(R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"run_shell_command","status":"completed"})");
         f.say("tool done");
         f.finish();
         (void)start_turn(f.t, "s", "[echo] plain-two");
         f.say("Echo: plain-two");
         f.finish();
       },
       [](Conversation& f) {
         f.user("Say hello.");
         f.send(R"({"sessionUpdate":"tool_call","toolCallId":"c9","title":"run_shell_command","status":"completed"})");
         f.user("[Function Response: run_shell_command] hello");
         f.say("tool done");
         f.user("[echo] plain-two");
         f.say("Echo: plain-two");
       },
       false},
      {"two killed prompts in a row",
       [](Conversation& f) {
         (void)start_turn(f.t, "s", "[echo] plain-two");
         f.say("Echo: plain-two");
         f.finish();
         (void)start_turn(f.t, "s", "[slow] one");
         f.fail("Grok 运行时已退出");
         (void)start_turn(f.t, "s", "[slow] two");
         f.fail("Grok 运行时已退出");
         (void)start_turn(f.t, "s", "[echo] three");
         f.say("Echo: three");
         f.finish();
       },
       [](Conversation& f) {
         f.user("[echo] plain-two");
         f.say("Echo: plain-two");
         f.user("[slow] one");
         f.user("[slow] two");
         f.user("[echo] three");
         f.say("Echo: three");
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conversation f;
    c.history(f);
    const auto before = f.shown();
    f.take_up_again();
    std::string live;
    if (c.prompt_first) live = start_turn(f.t, "s", "[echo] after-idle-kill");
    c.replay(f);
    if (!c.prompt_first) live = start_turn(f.t, "s", "[echo] after-idle-kill");
    f.settle(live);
    f.say("Echo: after-idle-kill");
    f.finish();
    auto after = f.shown();
    if (after.size() != before.size() + 1) {
      ADD_FAILURE() << "turns after: " << ::testing::PrintToString(after);
      continue;
    }
    EXPECT_EQ(after.back(), (Conversation::Shown{"[echo] after-idle-kill", "Echo: after-idle-kill", "completed"}));
    after.pop_back();
    EXPECT_EQ(after, before);
    const Json turns = read_thread(f.t, "s")["turns"];
    EXPECT_EQ(turns.back()["id"], live);
    EXPECT_EQ(turns.back()["items"].size(), 2u) << text_of(turns.back());
  }
}

// A conversation opened from the list after a restart, its replay coming
// after the load's answer and slowly: a prompt sent meanwhile is not glued to
// the replayed turns, which stay in their places as ended turns.
TEST(AcpSettle, a_prompt_sent_while_a_replay_still_arrives_gets_a_turn_of_its_own) {
  Conversation c(/*made=*/false);
  auto& t = c.t;
  auto read = t.translate_request("thread/read", J(R"({"threadId":"s"})"));
  ASSERT_TRUE(std::holds_alternative<RequestTranslation::Forward>(read.action));
  (void)t.translate_response("thread/read", J(R"({"threadId":"s"})"), ResponseOutcome{Json::object()});
  c.user("[echo] alpha");
  g_now += 150;
  c.say("[echo] alpha");
  const std::string live = start_turn(t, "s", "[echo] typed");
  for (const char* line : {"user:[echo] beta", "say:[echo] beta"}) {
    g_now += 150;
    const std::string_view text = std::string_view(line).substr(line[0] == 'u' ? 5 : 4);
    if (line[0] == 'u') {
      c.user(text);
    } else {
      c.say(text);
    }
  }
  c.settle(live);
  auto said = t.translate_text_chunk({ProviderProtocol::TextChunk::Kind::answer, "s", "[echo] typed", std::nullopt});
  ASSERT_TRUE(said.page);
  EXPECT_EQ(J(*said.page)["params"]["turnId"], live);
  c.finish();
  using Shown = Conversation::Shown;
  EXPECT_EQ(c.shown(), (std::vector<Shown>{{"[echo] alpha", "[echo] alpha", "completed"},
                                           {"[echo] beta", "[echo] beta", "completed"},
                                           {"[echo] typed", "[echo] typed", "completed"}}));
}

using Step = ProviderProtocol::PromptRelease::Step;

/// The held part of turn/start's translation: the turn whose prompt waits.
std::optional<RequestTranslation::Forward::Held> held_of(AcpTranslator& t, std::string_view text) {
  auto tr = t.translate_request("turn/start", Json{{"threadId", "s"}, {"input", {{{"type", "text"}, {"text", text}}}}});
  auto* fwd = std::get_if<RequestTranslation::Forward>(&tr.action);
  if (fwd == nullptr || !fwd->early) {
    ADD_FAILURE() << "turn/start was not forwarded with an early result";
    return std::nullopt;
  }
  // The page has the turn at once, running, whether or not it is held.
  EXPECT_EQ((*fwd->early)["turn"]["status"], "inProgress");
  if (fwd->held) {
    EXPECT_EQ(fwd->held->turn_id, (*fwd->early)["turn"]["id"]);
  }
  return fwd->held;
}

// The prompt goes once the agent has been quiet about the session for the
// quiet time after the load's answer, at most the bound after it; an update
// of another session does not hold it; a prompt that comes once the load has
// settled is not held at all.
TEST(AcpSettle, the_prompt_waits_for_the_quiet_time_and_at_most_the_bound) {
  using namespace std::chrono_literals;
  {
    SCOPED_TRACE("quiet");
    Conversation c;
    c.t.set_settle_times({300ms, 10'000ms});
    c.take_up_again();
    auto held = held_of(c.t, "go");
    ASSERT_TRUE(held);
    EXPECT_EQ(held->thread_id, "s");
    auto release = c.t.release_prompt("s", held->turn_id);
    EXPECT_EQ(release.step, Step::wait);
    EXPECT_EQ(release.wait, 300ms);
    g_now += 200;
    c.user("old prompt");  // replayed: the quiet starts again
    (void)c.t.translate_incoming(
        update("other", J(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}})")));
    g_now += 299;
    release = c.t.release_prompt("s", held->turn_id);
    EXPECT_EQ(release.step, Step::wait);
    EXPECT_EQ(release.wait, 1ms);
    g_now += 1;
    EXPECT_EQ(c.t.release_prompt("s", held->turn_id).step, Step::send);
    // Written once only.
    EXPECT_EQ(c.t.release_prompt("s", held->turn_id).step, Step::dropped);
  }
  {
    SCOPED_TRACE("never quiet");
    Conversation c;
    c.t.set_settle_times({300ms, 10'000ms});
    c.take_up_again();
    auto held = held_of(c.t, "go");
    ASSERT_TRUE(held);
    for (int ms = 100; ms < 10'000; ms += 100) {
      g_now += 100;
      c.say("more ");
      ASSERT_EQ(c.t.release_prompt("s", held->turn_id).step, Step::wait) << ms;
    }
    g_now += 100;
    EXPECT_EQ(c.t.release_prompt("s", held->turn_id).step, Step::send);
    // What comes after is the prompt's.
    auto said = c.t.translate_text_chunk({ProviderProtocol::TextChunk::Kind::answer, "s", "live", std::nullopt});
    ASSERT_TRUE(said.page);
    EXPECT_EQ(J(*said.page)["params"]["turnId"], held->turn_id);
  }
  {
    SCOPED_TRACE("settled before the prompt");
    Conversation c;
    c.t.set_settle_times({300ms, 10'000ms});
    c.take_up_again();
    g_now += 300;
    EXPECT_FALSE(held_of(c.t, "go"));
  }
}

// Stop while the prompt waits: the turn ends interrupted there and then,
// nothing goes to the agent, and the prompt is never written; the replay that
// still comes stays history, and the next prompt waits as the first did. An
// agent that goes away meanwhile fails the turn, and the prompt is not written
// either.
TEST(AcpSettle, a_held_prompt_withdrawn_by_stop_or_ended_by_the_agents_end_is_never_written) {
  Conversation c;
  auto& t = c.t;
  (void)start_turn(t, "s", "first");
  c.say("A");
  c.finish();
  c.take_up_again();
  auto held = held_of(t, "go");
  ASSERT_TRUE(held);
  EXPECT_FALSE(t.withdraw_prompt("turn/start", J(R"({"threadId":"s"})")));
  EXPECT_FALSE(t.withdraw_prompt("turn/interrupt", J(R"({"threadId":"other"})")));
  auto stopped = t.withdraw_prompt("turn/interrupt", Json{{"threadId", "s"}, {"turnId", held->turn_id}});
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, Json::object());
  EXPECT_EQ(t.release_prompt("s", held->turn_id).step, Step::dropped);
  // Nothing is held any more: a second Stop goes the usual way.
  EXPECT_FALSE(t.withdraw_prompt("turn/interrupt", J(R"({"threadId":"s"})")));
  c.user("first");
  c.say("A");
  using Shown = Conversation::Shown;
  EXPECT_EQ(c.shown(), (std::vector<Shown>{{"first", "A", "completed"}, {"go", "", "interrupted"}}));
  EXPECT_EQ(read_thread(t, "s")["status"]["type"], "idle");

  auto again = held_of(t, "go again");
  ASSERT_TRUE(again);
  // The agent goes: the waiting request fails the turn.
  c.fail("Grok 运行时已退出");
  EXPECT_EQ(t.release_prompt("s", again->turn_id).step, Step::dropped);
  EXPECT_EQ(c.shown().back(), (Shown{"go again", "", "failed"}));
}

// The open from the list: the late replay builds ended turns before the held
// prompt's turn, each told to the page as an ended turn, never as running.
TEST(AcpSettle, a_late_replay_while_the_prompt_waits_builds_ended_turns_before_it) {
  Conversation c(/*made=*/false);
  auto& t = c.t;
  (void)t.translate_request("thread/read", J(R"({"threadId":"s"})"));
  (void)t.translate_response("thread/read", J(R"({"threadId":"s"})"), ResponseOutcome{Json::object()});
  auto held = held_of(t, "typed");
  ASSERT_TRUE(held);
  auto told = t.translate_incoming(
      update("s", J(R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"old"}})")));
  ASSERT_TRUE(told);
  EXPECT_EQ((*told)["method"], "turn/completed");
  EXPECT_EQ((*told)["params"]["turn"]["status"], "completed");
  auto tool = t.translate_incoming(
      update("s", J(R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"Read","status":"completed"})")));
  ASSERT_TRUE(tool);
  EXPECT_NE((*tool)["params"]["turnId"], held->turn_id);
  auto said = t.translate_text_chunk({ProviderProtocol::TextChunk::Kind::answer, "s", "old answer", std::nullopt});
  ASSERT_TRUE(said.page);
  EXPECT_NE(J(*said.page)["params"]["turnId"], held->turn_id);
  auto ended = t.translate_incoming(update("s", J(R"({"sessionUpdate":"turn_completed","stopReason":"end_turn"})")));
  ASSERT_TRUE(ended);
  EXPECT_NE((*ended)["params"]["turn"]["id"], held->turn_id);
  const Json thread = read_thread(t, "s");
  ASSERT_EQ(thread["turns"].size(), 2u);
  EXPECT_EQ(thread["turns"][0]["status"], "completed");
  EXPECT_EQ(thread["turns"][0]["items"].size(), 3u);
  EXPECT_EQ(thread["turns"][1]["id"], held->turn_id);
  EXPECT_EQ(thread["turns"][1]["status"], "inProgress");
  EXPECT_EQ(thread["status"]["type"], "active");
}

}  // namespace
}  // namespace quellmar::protocol::testing
