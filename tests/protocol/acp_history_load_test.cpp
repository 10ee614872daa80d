// A history load as the page and an agent really drive it: the agent replays
// every turn as its prompt, its answer and the turn's end, and the page reads
// the thread meanwhile (a list refresh, a second open).

#include <string>
#include <variant>

#include "acp_support.hpp"
#include "protocol/packed_value.hpp"

namespace quellmar::protocol::testing {
namespace {

using Forward = RequestTranslation::Forward;
using Respond = RequestTranslation::Respond;

constexpr std::string_view kRead = R"({"threadId":"s","cwd":"/r"})";

std::string question(int n) { return "第 " + std::to_string(n) + " 个问题：请把这段话原样记下。"; }
std::string answer(int n) { return "答 " + std::to_string(n); }

Json chunk(std::string_view kind, const std::string& text) {
  return update("s", Json{{"sessionUpdate", kind}, {"content", {{"type", "text"}, {"text", text}}}});
}

// A translator that knows session "s" only from the agent's list.
void list_session(AcpTranslator& t) {
  t.translate_response("thread/list", J("{}"), ResponseOutcome{J(R"({"sessions":[{"sessionId":"s","cwd":"/r"}]})")});
}

// Replays `turns` turns, the page reading the thread after each. Gives how
// many of those reads were sent on to the agent. The replayed turns are not
// told to the page one by one: it gets them whole from the load.
int replay(AcpTranslator& t, int turns) {
  int forwarded = 0;
  for (int n = 1; n <= turns; ++n) {
    EXPECT_FALSE(t.translate_incoming(chunk("user_message_chunk", question(n))));
    EXPECT_FALSE(t.translate_incoming(chunk("agent_message_chunk", answer(n))));
    auto completed =
        t.translate_incoming(update("s", J(R"({"sessionUpdate":"turn_completed","stopReason":"end_turn"})")));
    EXPECT_FALSE(completed) << "turn " << n << ": " << text_of(*completed);
    if (std::holds_alternative<Forward>(t.translate_request("thread/read", J(kRead)).action)) ++forwarded;
  }
  return forwarded;
}

void expect_whole_history(const Json& thread, int turns) {
  ASSERT_EQ(thread["turns"].size(), static_cast<std::size_t>(turns));
  for (int n = 1; n <= turns; ++n) {
    const Json& turn = thread["turns"][n - 1];
    ASSERT_EQ(turn["items"].size(), 2u) << "turn " << n << ": " << text_of(turn);
    EXPECT_EQ(turn["items"][0]["content"][0]["text"], question(n));
    EXPECT_EQ(turn["items"][1]["text"], answer(n));
    EXPECT_EQ(turn["status"], "completed");
  }
}

TEST(AcpHistoryLoad, reads_during_a_long_replay_neither_restart_the_load_nor_drop_turns) {
  constexpr int kTurns = 1000;
  AcpTranslator t(AgentKind::cursor, &fixed_clock);
  list_session(t);
  ASSERT_TRUE(std::holds_alternative<Forward>(t.translate_request("thread/resume", J(kRead)).action));

  // A second load would clear what the first replay built so far, and the
  // agent would then replay the history twice into the same thread.
  EXPECT_EQ(replay(t, kTurns), 0);

  auto loaded = t.translate_response("thread/resume", J(kRead), ResponseOutcome{J("{}")});
  const Json thread = std::get<Json>(loaded.result)["thread"];
  expect_whole_history(thread, kTurns);
  EXPECT_EQ(thread["status"], J(R"({"type":"idle"})"));
  EXPECT_EQ(read_thread(t, "s"), thread);
}

TEST(AcpHistoryLoad, a_read_during_a_replay_shows_the_turns_replayed_so_far) {
  AcpTranslator t(AgentKind::cursor, &fixed_clock);
  list_session(t);
  ASSERT_TRUE(std::holds_alternative<Forward>(t.translate_request("thread/read", J(kRead)).action));
  t.translate_incoming(chunk("user_message_chunk", question(1)));
  t.translate_incoming(chunk("agent_message_chunk", answer(1)));

  auto tr = t.translate_request("thread/read", J(kRead));
  ASSERT_TRUE(std::holds_alternative<Respond>(tr.action));
  const Json& thread = std::get<Respond>(tr.action).result["thread"];
  ASSERT_EQ(thread["turns"].size(), 1u);
  EXPECT_EQ(thread["turns"][0]["items"][1]["text"], answer(1));
  // The agent is not at work: what it replays is the past.
  EXPECT_EQ(thread["status"], J(R"({"type":"idle"})"));
  EXPECT_EQ(thread["turns"][0]["status"], "completed");
  // What describes the session itself still reaches the page as it comes.
  auto named = t.translate_incoming(update("s", J(R"({"sessionUpdate":"session_info_update","title":"旧会话"})")));
  ASSERT_TRUE(named);
  EXPECT_EQ((*named)["method"], "thread/name/updated");
  auto commands = t.translate_incoming(
      update("s", J(R"({"sessionUpdate":"available_commands_update","availableCommands":[{"name":"/fix"}]})")));
  ASSERT_TRUE(commands);
  EXPECT_EQ((*commands)["params"]["commands"][0]["name"], "fix");
}

// Once a load has ended without the history (the agent refused it, never
// answered, or went away), the next read asks the agent again from nothing.
TEST(AcpHistoryLoad, a_load_that_ended_without_the_history_is_asked_for_again) {
  const struct {
    const char* name;
    void (*end)(AcpTranslator&);
  } cases[] = {
      {"refused",
       [](AcpTranslator& t) {
         t.translate_response("thread/read", J(kRead), ResponseOutcome{std::string("no such session")});
       }},
      {"agent gone", [](AcpTranslator& t) { t.runtime_ended(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AcpTranslator t(AgentKind::cursor, &fixed_clock);
    list_session(t);
    ASSERT_TRUE(std::holds_alternative<Forward>(t.translate_request("thread/read", J(kRead)).action));
    t.translate_incoming(chunk("user_message_chunk", question(1)));
    c.end(t);
    auto again = t.translate_request("thread/read", J(kRead));
    ASSERT_TRUE(std::holds_alternative<Forward>(again.action));
    EXPECT_EQ(std::get<Forward>(again.action).method, "session/load");
    EXPECT_EQ(replay(t, 3), 0);
    auto loaded = t.translate_response("thread/read", J(kRead), ResponseOutcome{J("{}")});
    expect_whole_history(std::get<Json>(loaded.result)["thread"], 3);
  }
}

// Agents that follow ACP replay a session with no turn markers at all: the
// turns are told apart by their prompts. A prompt may come in several chunks,
// and answers and tool calls come through the relay's own road.
TEST(AcpHistoryLoad, a_replay_without_turn_markers_gives_one_turn_per_prompt_in_order) {
  constexpr int kTurns = 4;
  AcpTranslator t(AgentKind::grok, &fixed_clock);
  list_session(t);
  ASSERT_TRUE(std::holds_alternative<Forward>(t.translate_request("thread/resume", J(kRead)).action));
  for (int n = 1; n <= kTurns; ++n) {
    const std::string q = question(n);
    t.translate_incoming(chunk("user_message_chunk", q.substr(0, 6)));
    t.translate_incoming(chunk("user_message_chunk", q.substr(6)));
    if (n % 2 == 0) {
      const std::string call_id = "tc" + std::to_string(n);
      std::string members;
      PackedWriter(members).value(Json{{"title", "Run"}});
      ProviderProtocol::ToolCallUpdate call{"s", call_id, members};
      const auto called = t.translate_tool_call(std::move(call));
      ASSERT_TRUE(called.handled);
      EXPECT_FALSE(called.page) << *called.page;
    }
    const std::string a = answer(n);
    const auto said = t.translate_text_chunk({ProviderProtocol::TextChunk::Kind::answer, "s", a, std::nullopt});
    ASSERT_TRUE(said.handled);
    EXPECT_FALSE(said.page) << *said.page;
  }
  auto loaded = t.translate_response("thread/resume", J(kRead), ResponseOutcome{J("{}")});
  const Json thread = std::get<Json>(loaded.result)["thread"];
  ASSERT_EQ(thread["turns"].size(), static_cast<std::size_t>(kTurns)) << text_of(thread);
  for (int n = 1; n <= kTurns; ++n) {
    const Json& turn = thread["turns"][n - 1];
    EXPECT_EQ(turn["items"][0]["content"][0]["text"], question(n));
    EXPECT_EQ(turn["items"].back()["text"], answer(n));
    EXPECT_EQ(turn["items"].size(), n % 2 == 0 ? 3u : 2u);
    EXPECT_EQ(turn["status"], "completed");
  }
  // Live, a prompt the agent echoes stays in the turn it belongs to (sent
  // once the load has settled: the agent is quiet at once here).
  t.set_settle_times({std::chrono::milliseconds(0), std::chrono::milliseconds(0)});
  const std::string live = start_turn(t, "s", "再问");
  t.translate_incoming(chunk("agent_message_chunk", "好"));
  t.translate_incoming(chunk("user_message_chunk", "再问"));
  t.translate_response("turn/start", J(R"({"threadId":"s"})"), ResponseOutcome{J(R"({"stopReason":"end_turn"})")});
  EXPECT_EQ(read_thread(t, "s")["turns"].size(), static_cast<std::size_t>(kTurns + 1));
  EXPECT_EQ(read_thread(t, "s")["turns"].back()["id"], live);
}

// Some agents answer the load first and replay the history after it: with no
// prompt of ours in flight the replay is still history, whenever it comes.
// Each replayed turn reaches the page as an ended turn, what follows in it
// streams into it, nothing runs, and the next prompt is a turn of its own.
TEST(AcpHistoryLoad, a_replay_after_the_loads_answer_is_history_and_the_next_prompt_a_turn_of_its_own) {
  AcpTranslator t(AgentKind::grok, &fixed_clock);
  list_session(t);
  ASSERT_TRUE(std::holds_alternative<Forward>(t.translate_request("thread/resume", J(kRead)).action));
  auto loaded = t.translate_response("thread/resume", J(kRead), ResponseOutcome{J("{}")});
  EXPECT_EQ(std::get<Json>(loaded.result)["thread"]["turns"], Json::array());

  std::vector<std::string> turn_ids;
  for (int n = 1; n <= 3; ++n) {
    auto opened = t.translate_incoming(chunk("user_message_chunk", question(n)));
    ASSERT_TRUE(opened);
    EXPECT_EQ((*opened)["method"], "turn/completed");
    EXPECT_EQ((*opened)["params"]["turn"]["status"], "completed");
    EXPECT_EQ((*opened)["params"]["turn"]["items"][0]["content"][0]["text"], question(n));
    turn_ids.push_back((*opened)["params"]["turn"]["id"].get<std::string>());
    if (n == 2) {
      std::string members;
      PackedWriter(members).value(Json{{"title", "Read notes"}, {"status", "completed"}});
      const auto called = t.translate_tool_call({"s", "replay_2", members});
      ASSERT_TRUE(called.page);
      EXPECT_EQ(J(*called.page)["params"]["turnId"], turn_ids.back());
    }
    const auto said = t.translate_text_chunk({ProviderProtocol::TextChunk::Kind::answer, "s", answer(n), std::nullopt});
    ASSERT_TRUE(said.page);
    EXPECT_EQ(J(*said.page)["method"], "item/agentMessage/delta");
    EXPECT_EQ(J(*said.page)["params"]["turnId"], turn_ids.back());
  }
  Json thread = read_thread(t, "s");
  EXPECT_EQ(thread["status"], J(R"({"type":"idle"})"));
  ASSERT_EQ(thread["turns"].size(), 3u);
  for (int n = 1; n <= 3; ++n) {
    const Json& turn = thread["turns"][n - 1];
    EXPECT_EQ(turn["status"], "completed");
    EXPECT_EQ(turn["items"][0]["content"][0]["text"], question(n));
    EXPECT_EQ(turn["items"].back()["text"], answer(n));
  }

  // The agent has been quiet since: the prompt goes at once.
  t.set_settle_times({std::chrono::milliseconds(0), std::chrono::milliseconds(0)});
  const std::string live = start_turn(t, "s", "再问");
  auto delta = t.translate_incoming(chunk("agent_message_chunk", "好"));
  ASSERT_TRUE(delta);
  EXPECT_EQ((*delta)["params"]["turnId"], live);
  EXPECT_EQ(read_thread(t, "s")["status"], J(R"({"type":"active"})"));
  t.translate_response("turn/start", J(R"({"threadId":"s"})"), ResponseOutcome{J(R"({"stopReason":"end_turn"})")});
  thread = read_thread(t, "s");
  ASSERT_EQ(thread["turns"].size(), 4u);
  EXPECT_EQ(thread["turns"][2]["items"].back()["text"], answer(3));
  const Json& last = thread["turns"][3];
  EXPECT_EQ(last["id"], live);
  ASSERT_EQ(last["items"].size(), 2u);
  EXPECT_EQ(last["items"][0]["content"][0]["text"], "再问");
  EXPECT_EQ(last["items"][1]["text"], "好");
  EXPECT_EQ(last["status"], "completed");
}

// A Stop with no prompt of ours in flight has nothing to wait for: whatever
// still shows as running (a device's turn whose agent went away) ends here.
TEST(AcpHistoryLoad, a_stop_with_no_prompt_in_flight_ends_what_runs) {
  AcpTranslator t(AgentKind::cursor, &fixed_clock);
  create_session(t, "s", "/w");
  t.device_request_sent(J(R"({"method":"session/prompt","params":{"sessionId":"s"}})"));
  t.translate_incoming(chunk("agent_message_chunk", "partial"));
  EXPECT_EQ(read_thread(t, "s")["status"], J(R"({"type":"active"})"));
  t.runtime_ended();
  auto stop = t.translate_request("turn/interrupt", J(R"({"threadId":"s","turnId":"x"})"));
  EXPECT_TRUE(std::holds_alternative<RequestTranslation::Notify>(stop.action));
  const Json thread = read_thread(t, "s");
  EXPECT_EQ(thread["status"], J(R"({"type":"idle"})"));
  EXPECT_EQ(thread["turns"][0]["status"], "interrupted");
}

TEST(AcpHistoryLoad, a_failed_load_answers_with_the_agents_reason) {
  AcpTranslator t(AgentKind::cursor, &fixed_clock);
  list_session(t);
  ASSERT_TRUE(std::holds_alternative<Forward>(t.translate_request("thread/read", J(kRead)).action));
  auto failed = t.translate_response("thread/read", J(kRead), ResponseOutcome{std::string("session file is damaged")});
  ASSERT_TRUE(std::holds_alternative<std::string>(failed.result));
  EXPECT_EQ(std::get<std::string>(failed.result), "Cursor 读取会话历史失败: session file is damaged");
}

}  // namespace
}  // namespace quellmar::protocol::testing
