// Streamed session updates: the notifications they give and what they leave
// in the thread.

#include <cstdio>
#include <string>

#include "acp_support.hpp"

namespace quellmar::protocol::testing {
namespace {

struct Session {
  AcpTranslator t{AgentKind::cursor, &fixed_clock};
  std::string turn;

  Session() {
    create_session(t, "s", "/w");
    turn = start_turn(t, "s", "go");
  }
  std::optional<Json> send(const char* body) { return t.translate_incoming(update("s", J(body))); }
  Json items() { return read_thread(t, "s")["turns"].back()["items"]; }
  Json item_ids() {
    Json ids = Json::array();
    for (const auto& item : items()) ids.push_back(item["id"]);
    return ids;
  }
};

TEST(AcpUpdates, message_chunks_grow_one_item_and_send_each_delta) {
  Session s;
  auto first =
      s.send(R"({"sessionUpdate":"agent_message_chunk","messageId":"m1","content":{"type":"text","text":"Hel"}})");
  auto second =
      s.send(R"({"sessionUpdate":"agent_message_chunk","messageId":"m1","content":{"type":"text","text":"lo"}})");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*second,
            (Json{{"method", "item/agentMessage/delta"},
                  {"params", {{"threadId", "s"}, {"turnId", s.turn}, {"itemId", s.turn + ":m1"}, {"delta", "lo"}}}}));
  EXPECT_EQ(s.items()[1], (Json{{"type", "agentMessage"}, {"id", s.turn + ":m1"}, {"text", "Hello"}}));
  // An empty chunk is still a chunk; a non-text block is not.
  EXPECT_TRUE(
      s.send(R"({"sessionUpdate":"agent_message_chunk","messageId":"m1","content":{"type":"text","text":""}})"));
  EXPECT_FALSE(s.send(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"AA"}})"));
}

TEST(AcpUpdates, item_ids_combine_the_turn_and_the_agents_id) {
  const std::pair<const char*, std::string> cases[] = {
      {R"("m1")", ":m1"},    {R"("  m2  ")", ":m2"},  {R"("   ")", "-message"},
      {R"(42)", "-message"}, {R"(null)", "-message"},
  };
  for (const auto& [message_id, suffix] : cases) {
    Session s;
    Json body = J(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}})");
    body["messageId"] = J(message_id);
    auto out = s.t.translate_incoming(update("s", body));
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)["params"]["itemId"], s.turn + suffix) << message_id;
  }
  // An id that already carries the turn is taken as it is.
  Session s;
  Json body = J(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}})");
  body["messageId"] = s.turn + ":m1";
  EXPECT_EQ((*s.t.translate_incoming(update("s", body)))["params"]["itemId"], s.turn + ":m1");
}

TEST(AcpUpdates, thoughts_continue_one_reasoning_item_until_another_item_intervenes) {
  Session s;
  const char* thought = R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"t"}})";
  const char* message = R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"m"}})";
  const char* tool = R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"Read"})";
  s.send(thought);
  s.send(thought);
  s.send(tool);
  s.send(thought);
  s.send(message);
  auto last = s.send(thought);
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["params"]["contentIndex"], 0);
  const std::string T = s.turn;
  EXPECT_EQ(s.item_ids(), (Json{T, T + "-thought", T + ":c1", T + "-thought-2", T + "-message", T + "-thought-3"}));
  EXPECT_EQ(s.items()[1],
            (Json{{"type", "reasoning"}, {"id", T + "-thought"}, {"summary", Json::array()}, {"content", {"tt"}}}));
}

TEST(AcpUpdates, thoughts_with_message_ids_number_a_reopened_item) {
  Session s;
  const std::string T = s.turn;
  s.send(R"({"sessionUpdate":"agent_thought_chunk","messageId":"r1","content":{"type":"text","text":"a"}})");
  s.send(R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"Read"})");
  s.send(R"({"sessionUpdate":"agent_thought_chunk","messageId":"r1","content":{"type":"text","text":"b"}})");
  s.send(R"({"sessionUpdate":"agent_thought_chunk","messageId":"r1","content":{"type":"text","text":"c"}})");
  EXPECT_EQ(s.item_ids(), (Json{T, T + ":r1", T + ":c1", T + ":r1#2"}));
  EXPECT_EQ(s.items()[3]["content"], (Json{"bc"}));
}

TEST(AcpUpdates, reasoning_never_writes_into_another_kind_of_item) {
  // The agent uses one message id for its answer and its thoughts: the
  // thought must not land in the answer.
  Session s;
  const std::string T = s.turn;
  s.send(R"({"sessionUpdate":"agent_message_chunk","messageId":"x","content":{"type":"text","text":"answer"}})");
  auto out =
      s.send(R"({"sessionUpdate":"agent_thought_chunk","messageId":"x","content":{"type":"text","text":"why"}})");
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)["params"]["itemId"], T + ":x#1");
  s.send(R"({"sessionUpdate":"agent_thought_chunk","messageId":"x","content":{"type":"text","text":" more"}})");
  EXPECT_EQ(s.items()[1]["text"], "answer");
  EXPECT_EQ(s.items()[2]["content"], (Json{"why more"}));
  EXPECT_EQ(s.items().size(), 3u);
}

TEST(AcpUpdates, user_chunks_extend_the_user_message_and_send_nothing) {
  Session s;
  EXPECT_FALSE(s.send(R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":" again"}})"));
  EXPECT_EQ(s.items()[0]["content"], J(R"([{"type":"text","text":"go again"}])"));
  EXPECT_EQ(s.items()[0]["clientId"], nullptr);
  EXPECT_FALSE(s.send(R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":" \n "}})"));
  EXPECT_EQ(s.items().size(), 1u);

  // A session without a prompt of ours (the user typed into the agent
  // elsewhere, or it replays) takes its preview from the first user words;
  // with no prompt in flight the exchange is history, never a running turn.
  AcpTranslator t(AgentKind::cursor, &fixed_clock);
  create_session(t, "new", "/w");
  t.translate_incoming(
      update("new", J(R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"hello there"}})")));
  t.translate_incoming(
      update("new", J(R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"!"}})")));
  const Json thread = read_thread(t, "new");
  EXPECT_EQ(thread["preview"], "hello there");
  EXPECT_EQ(thread["cwd"], "/w");
  EXPECT_EQ(thread["status"], J(R"({"type":"idle"})"));
  EXPECT_EQ(thread["turns"][0]["status"], "completed");
  EXPECT_EQ(
      thread["turns"][0]["items"],
      J(R"([{"type":"userMessage","id":"cursor-turn-1-user","content":[{"type":"text","text":"hello there!"}]}])"));
}

TEST(AcpUpdates, turn_completed_ends_the_last_turn_with_the_reported_status) {
  struct Case {
    const char* body;
    const char* status;
    Json error;
  };
  const Case cases[] = {
      {R"({"sessionUpdate":"turn_completed"})", "completed", nullptr},
      {R"({"sessionUpdate":"turn_completed","stopReason":"EndTurn"})", "completed", nullptr},
      {R"({"sessionUpdate":"turn_completed","stopReason":"cancelled"})", "interrupted", nullptr},
      {R"({"sessionUpdate":"turn_completed","stop_reason":"cancel","stopReason":"error"})", "interrupted", nullptr},
      {R"({"sessionUpdate":"turn_completed","stop_reason":7,"stopReason":"error"})", "completed", nullptr},
      {R"({"sessionUpdate":"turn_completed","stop_reason":"error","message":"boom"})", "failed",
       Json{{"message", "boom"}}},
      {R"({"sessionUpdate":"turn_completed","stop_reason":"error","message":"boom","agent_result":"late"})", "failed",
       Json{{"message", "late"}}},
      {R"({"sessionUpdate":"turn_completed","stop_reason":"error","message":"boom","agent_result":{}})", "failed",
       Json{{"message", "任务失败"}}},
      {R"({"sessionUpdate":"turn_completed","stop_reason":"error"})", "failed", Json{{"message", "任务失败"}}},
  };
  for (const auto& c : cases) {
    Session s;
    auto out = s.send(c.body);
    ASSERT_TRUE(out) << c.body;
    EXPECT_EQ((*out)["method"], "turn/completed");
    EXPECT_EQ((*out)["params"]["turn"]["status"], c.status) << c.body;
    EXPECT_EQ((*out)["params"]["turn"]["error"], c.error) << c.body;
    EXPECT_EQ(read_thread(s.t, "s")["status"], J(R"({"type":"idle"})"));
  }
  // A second error report keeps the first error.
  Session s;
  s.send(R"({"sessionUpdate":"turn_completed","stop_reason":"error","message":"first"})");
  auto out = s.send(R"({"sessionUpdate":"turn_completed","stop_reason":"error","message":"second"})");
  EXPECT_EQ((*out)["params"]["turn"]["error"], (Json{{"message", "first"}}));
  // No turns at all: nothing.
  AcpTranslator empty(AgentKind::cursor, &fixed_clock);
  EXPECT_FALSE(empty.translate_incoming(update("e", J(R"({"sessionUpdate":"turn_completed"})"))));
}

TEST(AcpUpdates, a_failed_retry_fails_the_current_turn) {
  Session s;
  EXPECT_FALSE(s.send(R"({"sessionUpdate":"retry_state","type":"retrying"})"));
  EXPECT_FALSE(s.send(R"({"sessionUpdate":"retry_state"})"));
  auto out = s.send(R"({"sessionUpdate":"retry_state","type":"failed"})");
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)["params"]["turn"]["id"], s.turn);
  EXPECT_EQ((*out)["params"]["turn"]["status"], "failed");
  EXPECT_EQ((*out)["params"]["turn"]["error"], (Json{{"message", "Cursor 请求失败"}}));
  // The failed turn has an item, so the next failure opens a new turn.
  out = s.send(R"({"sessionUpdate":"retry_state","type":"failed","message":"quota"})");
  EXPECT_NE((*out)["params"]["turn"]["id"], s.turn);
  EXPECT_EQ((*out)["params"]["turn"]["error"], (Json{{"message", "quota"}}));
  EXPECT_EQ((*out)["params"]["turn"]["items"], Json::array());
  // An empty failed turn takes the next update rather than opening another.
  auto chunk = s.send(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}})");
  EXPECT_EQ((*chunk)["params"]["turnId"], (*out)["params"]["turn"]["id"]);
  EXPECT_EQ(read_thread(s.t, "s")["status"], J(R"({"type":"idle"})"));
}

// A turn the agent ends itself, failed or stopped, ends the tools it left
// running first, as the end of the agent's runtime does; a completed turn
// leaves them to the agent.
TEST(AcpUpdates, a_turn_the_agent_ends_unfinished_completes_its_running_tools_first) {
  struct Case {
    const char* end;
    const char* status;  // the running tool's, after the end
  } cases[] = {
      {R"({"sessionUpdate":"turn_completed","stopReason":"cancelled"})", "failed"},
      {R"({"sessionUpdate":"turn_completed","stop_reason":"error"})", "failed"},
      {R"({"sessionUpdate":"retry_state","type":"failed"})", "failed"},
      {R"({"sessionUpdate":"turn_completed","stopReason":"end_turn"})", "inProgress"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.end);
    Session s;
    s.send(
        R"({"sessionUpdate":"tool_call","toolCallId":"run","title":"Build","kind":"execute","status":"in_progress"})");
    s.send(R"({"sessionUpdate":"tool_call","toolCallId":"done","title":"Read","status":"completed"})");
    auto out = s.t.translate_incoming_message(update("s", J(c.end)));
    ASSERT_TRUE(out.page);
    EXPECT_EQ((*out.page)["method"], "turn/completed");
    const bool settles = std::string_view(c.status) == "failed";
    ASSERT_EQ(out.page_before.size(), settles ? 1u : 0u);
    if (settles) {
      const Json& completed = out.page_before[0];
      EXPECT_EQ(completed["method"], "item/completed");
      EXPECT_EQ(completed["params"]["turnId"], s.turn);
      EXPECT_EQ(completed["params"]["item"]["id"], s.turn + ":run");
      EXPECT_EQ(completed["params"]["item"]["status"], "failed");
    }
    EXPECT_EQ(s.items()[1]["status"], c.status);
  }
}

// ACP lets an agent report how a tool ended after it answered the cancelled
// prompt: the update is about that turn's tool, and opens no turn of its own.
TEST(AcpUpdates, a_tool_update_after_a_cancelled_turn_belongs_to_that_turn) {
  Session s;
  s.send(R"({"sessionUpdate":"tool_call","toolCallId":"run","title":"Build","kind":"execute","status":"in_progress"})");
  (void)s.t.translate_response("turn/start", J(R"({"threadId":"s"})"),
                               ResponseOutcome{J(R"({"stopReason":"cancelled"})")});
  auto late = s.send(R"({"sessionUpdate":"tool_call_update","toolCallId":"run","status":"failed"})");
  ASSERT_TRUE(late);
  EXPECT_EQ((*late)["method"], "item/completed");
  EXPECT_EQ((*late)["params"]["turnId"], s.turn);
  const Json thread = read_thread(s.t, "s");
  ASSERT_EQ(thread["turns"].size(), 1u);
  EXPECT_EQ(thread["turns"][0]["status"], "interrupted");
  EXPECT_EQ(thread["status"], J(R"({"type":"idle"})"));
  // Anything else the agent says after the turn is a turn of its own.
  auto other = s.send(R"({"sessionUpdate":"tool_call","toolCallId":"new","title":"Lint"})");
  EXPECT_NE((*other)["params"]["turnId"], s.turn);
}

TEST(AcpUpdates, session_titles_and_slash_commands) {
  Session s;
  EXPECT_EQ(*s.send(R"({"sessionUpdate":"session_info_update"})"),
            J(R"({"method":"thread/name/updated","params":{"threadId":"s","name":""}})"));
  s.send(R"({"sessionUpdate":"session_info_update","title":"Named"})");
  EXPECT_EQ(read_thread(s.t, "s")["name"], "Named");
  EXPECT_EQ(read_thread(s.t, "s")["preview"], "Named");
  EXPECT_EQ(*s.send(R"({"sessionUpdate":"session_info_update","title":null})"),
            J(R"({"method":"thread/name/updated","params":{"threadId":"s","name":""}})"));
  EXPECT_EQ(read_thread(s.t, "s")["name"], nullptr);
  EXPECT_EQ(read_thread(s.t, "s")["preview"], "Named");

  auto out = s.send(R"({"sessionUpdate":"available_commands_update","availableCommands":[
      {"name":" /review ","description":" Look ","input":{"hint":"  "}},{"name":"//x"},{"name":"  "},{"name":"/"},
      {"description":"no name"},"plain",{"name":"fix","input":{"hint":" file "}}]})");
  const Json commands = J(R"([{"name":"review","description":"Look","inputHint":null},
                              {"name":"x","description":"","inputHint":null},
                              {"name":"fix","description":"","inputHint":"file"}])");
  EXPECT_EQ(*out, (Json{{"method", "quellmar/commands/updated"},
                        {"params", {{"threadId", "s"}, {"provider", "cursor"}, {"commands", commands}}}}));
  EXPECT_EQ(read_thread(s.t, "s")["availableCommands"], commands);
  s.send(R"({"sessionUpdate":"available_commands_update"})");
  EXPECT_EQ(read_thread(s.t, "s")["availableCommands"], Json::array());
}

TEST(AcpUpdates, a_plan_is_one_item_per_turn_replaced_by_the_next_plan) {
  Session s;
  auto first = s.send(R"({"sessionUpdate":"plan","entries":[{"content":"A","status":"pending"}]})");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["method"], "item/completed");
  s.send(
      R"({"sessionUpdate":"plan","entries":[{"content":"A","status":"completed"},{"content":"B","status":"pending"}]})");
  EXPECT_EQ(s.item_ids(), (Json{s.turn, s.turn + "-plan"}));
  EXPECT_EQ(s.items()[1]["text"], "- [x] A\n- [ ] B");
  s.send(R"({"sessionUpdate":"plan","entries":null,"todos":[{"content":"T"}]})");
  EXPECT_EQ(s.items()[1]["text"], "");
}

TEST(AcpUpdates, tool_call_updates_rebuild_the_whole_item) {
  Session s;
  auto started = s.send(R"({"sessionUpdate":"tool_call_update","toolCallId":"c","status":"pending"})");
  ASSERT_TRUE(started);  // an update before its tool call starts the record
  EXPECT_EQ((*started)["method"], "item/started");
  s.send(R"({"sessionUpdate":"tool_call","toolCallId":"c","title":"Run","kind":"execute","status":"in_progress",
             "rawInput":{"command":"make","cwd":"/src"}})");
  auto done = s.send(R"({"sessionUpdate":"tool_call_update","toolCallId":"c","status":"completed","title":null,
                         "content":[{"type":"content","content":{"type":"text","text":"ok"}}]})");
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, (Json{{"method", "item/completed"},
                         {"params",
                          {{"threadId", "s"},
                           {"turnId", s.turn},
                           {"item",
                            {{"type", "commandExecution"},
                             {"id", s.turn + ":c"},
                             {"command", "make"},
                             {"cwd", "/src"},
                             {"status", "completed"},
                             {"aggregatedOutput", "ok"},
                             {"exitCode", nullptr},
                             {"durationMs", nullptr}}}}}}));
  EXPECT_EQ(s.items().size(), 2u);
  // A status null leaves the status as it was; failed is final too.
  EXPECT_EQ((*s.send(R"({"sessionUpdate":"tool_call_update","toolCallId":"c","status":null})"))["method"],
            "item/completed");
  EXPECT_EQ((*s.send(R"({"sessionUpdate":"tool_call_update","toolCallId":"c","status":"failed"})"))["method"],
            "item/completed");
  EXPECT_FALSE(s.send(R"({"sessionUpdate":"tool_call","toolCallId":5,"title":"x"})"));
}

TEST(AcpUpdates, every_update_draws_a_turn_number_and_unknown_kinds_only_touch_the_session) {
  AcpTranslator t(AgentKind::grok, &fixed_clock);
  create_session(t, "g", "/w");
  EXPECT_FALSE(
      t.translate_incoming(update("g", J(R"({"sessionUpdate":"current_mode_update","currentModeId":"ask"})"))));
  EXPECT_FALSE(t.translate_incoming(update("g", J(R"({"sessionUpdate":"AGENT_MESSAGE_CHUNK"})"))));
  auto out = t.translate_incoming(
      update("g", J(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}})"),
             "_x.ai/session_notification"));
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)["params"]["turn"]["id"], "grok-turn-3");
  EXPECT_EQ(read_thread(t, "g")["preview"], "Grok 会话");
}

// An agent may speak of a session before its session/new answer (the slash
// commands it announces at once): the update makes the session and is applied,
// and the answer then completes it.
TEST(AcpUpdates, an_update_for_a_session_not_yet_known_makes_it_and_is_applied) {
  AcpTranslator t(AgentKind::cursor, &fixed_clock);
  auto commands = t.translate_incoming(
      update("new-1", J(R"({"sessionUpdate":"available_commands_update","availableCommands":[{"name":"/review"}]})")));
  ASSERT_TRUE(commands.has_value());
  EXPECT_EQ((*commands)["method"], "quellmar/commands/updated");
  EXPECT_EQ((*commands)["params"]["commands"][0]["name"], "review");
  auto created =
      t.translate_response("thread/start", J(R"({"cwd":"/w"})"), ResponseOutcome{J(R"({"sessionId":"new-1"})")});
  const Json thread = std::get<Json>(created.result)["thread"];
  EXPECT_EQ(thread["cwd"], "/w");
  EXPECT_EQ(thread["preview"], "Cursor 会话");
  EXPECT_EQ(thread["availableCommands"], J(R"([{"name":"review","description":"","inputHint":null}])"));

  // An answer chunk of a session never heard of opens its turn, by either
  // road: parsed, or read straight from the line.
  auto parsed = t.translate_incoming(
      update("other", J(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}})")));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ((*parsed)["params"]["threadId"], "other");
  auto relayed = t.translate_text_chunk({ProviderProtocol::TextChunk::Kind::answer, "third", "y", std::nullopt});
  ASSERT_TRUE(relayed.handled);
  ASSERT_TRUE(relayed.page.has_value());
  EXPECT_EQ(J(*relayed.page)["params"]["threadId"], "third");
  EXPECT_EQ(read_thread(t, "other")["turns"][0]["items"][0]["text"], "x");
  EXPECT_EQ(read_thread(t, "third")["turns"][0]["items"][0]["text"], "y");
  auto listed = t.translate_response("thread/list", Json::object(), ResponseOutcome{J(R"({"sessions":[]})")});
  EXPECT_EQ(std::get<Json>(listed.result)["data"].size(), 3u);
}

TEST(AcpUpdates, answer_text_after_another_item_starts_a_new_answer_item) {
  // Agents that send no message id: what is said after a tool call or a
  // thought must show below it, not inside the answer from before.
  Session s;
  const char* say = R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"%s"}})";
  auto chunk = [&](const char* text) {
    char body[256];
    std::snprintf(body, sizeof body, say, text);
    auto out = s.send(body);
    return out ? (*out)["params"]["itemId"].get<std::string>() : std::string("none");
  };
  const std::string T = s.turn;
  EXPECT_EQ(chunk("I will "), T + "-message");
  EXPECT_EQ(chunk("look."), T + "-message");
  s.send(R"({"sessionUpdate":"tool_call","toolCallId":"c1","kind":"execute","title":"ls"})");
  // An update of the same tool call adds no item, so it intervenes once.
  s.send(R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"completed"})");
  EXPECT_EQ(chunk("Found "), T + "-message-2");
  EXPECT_EQ(chunk("it."), T + "-message-2");
  s.send(R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"hmm"}})");
  EXPECT_EQ(chunk("Done."), T + "-message-3");
  EXPECT_EQ(s.item_ids(), (Json{T, T + "-message", T + ":c1", T + "-message-2", T + "-thought", T + "-message-3"}));
  EXPECT_EQ(s.items()[1]["text"], "I will look.");
  EXPECT_EQ(s.items()[3]["text"], "Found it.");
  // Messages with the agent's own id keep going into their item wherever it is.
  s.send(R"({"sessionUpdate":"agent_message_chunk","messageId":"m","content":{"type":"text","text":"a"}})");
  s.send(R"({"sessionUpdate":"tool_call","toolCallId":"c2","title":"x"})");
  s.send(R"({"sessionUpdate":"agent_message_chunk","messageId":"m","content":{"type":"text","text":"b"}})");
  EXPECT_EQ(s.items()[6]["text"], "ab");
}

TEST(AcpUpdates, text_chunks_taken_straight_from_the_line_act_as_the_parsed_update) {
  // One translator gets every update as a parsed message, the other gets the
  // answer and thought chunks as the output reader hands them over: each
  // notification must be the same text, and the threads the same afterwards.
  AcpTranslator values(AgentKind::cursor, &fixed_clock);
  AcpTranslator chunks(AgentKind::cursor, &fixed_clock);
  for (AcpTranslator* t : {&values, &chunks}) {
    create_session(*t, "s", "/w");
    create_session(*t, "s\"2\u00e9", "/w");
  }
  const std::pair<const char*, const char*> sent[] = {
      {"s", R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"opens a turn"}})"},
      {"s",
       R"({"sessionUpdate":"agent_message_chunk","messageId":"m1","content":{"type":"text","text":"Hel\"lo\n\t\u0001 é 😀"}})"},
      {"s", R"({"sessionUpdate":"agent_message_chunk","messageId":"m1","content":{"type":"text","text":""}})"},
      {"s",
       R"({"sessionUpdate":"agent_message_chunk","messageId":"  m2  ","content":{"type":"text","text":"trimmed id"}})"},
      {"s", R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"think"}})"},
      {"s", R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"ing"}})"},
      {"s", R"({"sessionUpdate":"tool_call","toolCallId":"c1","kind":"execute","title":"ls"})"},
      {"s", R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"again"}})"},
      {"s",
       R"({"sessionUpdate":"agent_thought_chunk","messageId":"m1","content":{"type":"text","text":"under an answer's id"}})"},
      {"s", R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"after"}})"},
      {"s", R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"user"}})"},
      {"s", R"({"sessionUpdate":"agent_message_chunk","messageId":"   ","content":{"type":"text","text":"blank id"}})"},
      {"s", R"({"sessionUpdate":"turn_completed","stopReason":"end_turn"})"},
      {"s", R"({"sessionUpdate":"agent_thought_chunk","messageId":"t","content":{"type":"text","text":"next turn"}})"},
      {"s\"2\u00e9", R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"odd thread id"}})"},
      {"unknown", R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"dropped"}})"},
  };
  RelayRoad relay;
  int taken_as_text = 0;
  for (const auto& [session, body] : sent) {
    const Json message = update(session, J(body));
    const auto by_value = values.translate_incoming_message(message).page;
    std::optional<std::string> by_chunk;
    if (auto translated = relay.translate(chunks, text_of(message))) {
      ++taken_as_text;
      ASSERT_TRUE(translated->handled);
      by_chunk = translated->page;
    } else if (auto page = chunks.translate_incoming_message(message).page) {
      by_chunk = text_of(*page);
    }
    EXPECT_EQ(by_chunk, by_value ? std::optional(text_of(*by_value)) : std::nullopt) << body;
  }
  EXPECT_EQ(taken_as_text, 14);  // 13 chunks and the tool call
  for (const char* thread : {"s", "s\"2\u00e9"}) EXPECT_EQ(read_thread(chunks, thread), read_thread(values, thread));
}

TEST(AcpUpdates, tool_calls_taken_straight_from_the_line_act_as_the_parsed_update) {
  // Whole agent lines as written: one translator reads each with the general
  // reader, the other takes the relay's road (simdjson, then the text road)
  // wherever the relay would. Every notification must be the same text, and
  // the threads the same afterwards.
  AcpTranslator values(AgentKind::cursor, &fixed_clock);
  AcpTranslator relayed(AgentKind::cursor, &fixed_clock);
  for (AcpTranslator* t : {&values, &relayed}) {
    create_session(*t, "s", "/w");
    create_session(*t, "s\"2\u00e9", "/w");
  }
  const std::string head = R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":)";
  auto line = [&](std::string_view update) { return head + std::string(update) + "}}"; };
  const std::string numbers =
      R"([0,-0,-0.0,0.0,-1,1.5,1e2,1E-2,2.5e-310,-1e-400,1.7976931348623157e308,9223372036854775807,)"
      R"(9223372036854775808,18446744073709551615,-9223372036854775808,0.30000000000000004])";
  const std::pair<std::string, bool> lines[] = {
      // An update before its call opens the record; the call completes it.
      {line(
           R"({"sessionUpdate":"tool_call_update","toolCallId":"c0","status":"in_progress","rawOutput":{"exitCode":3}})"),
       true},
      {line(
           R"({"sessionUpdate":"tool_call","toolCallId":"c0","kind":"execute","title":"ls","rawInput":{"command":["ls","-la"],"cwd":"/tmp"}})"),
       true},
      {line(
           R"({"sessionUpdate":"tool_call_update","toolCallId":"c0","status":"completed","content":[{"type":"content","content":{"type":"text","text":"a\nb"}},{"type":"content","content":{"type":"text","text":"é 😀 \"q\" \\ \u0001"}}]})"),
       true},
      // A null member leaves the record's member as it was.
      {line(R"({"sessionUpdate":"tool_call_update","toolCallId":"c0","status":null,"rawInput":null,"title":"ls -la"})"),
       true},
      // Keys given twice: the last counts, a null one included.
      {line(
           R"({"sessionUpdate":"tool_call","toolCallId":"c1","toolCallId":"c2","title":"a","title":"Read","kind":"read","status":"completed","status":null,"rawInput":{"k":1,"k":{"x":[1,{"y":2,"y":3}]}}})"),
       true},
      {R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}},"update":{"sessionUpdate":"tool_call_update","toolCallId":"c2","sessionUpdate":"tool_call_update","status":"failed"}}})",
       true},
      {line(R"({"sessionUpdate":"agent_message_chunk","sessionUpdate":"tool_call","toolCallId":"c3","title":"t"})"),
       true},
      // rawInput and rawOutput of every JSON type, numbers at the edges.
      {line(R"({"sessionUpdate":"tool_call","toolCallId":"n","title":"numbers","rawInput":)" + numbers +
            R"(,"rawOutput":)" + numbers + "}"),
       true},
      {line(
           R"({"sessionUpdate":"tool_call_update","toolCallId":"n","rawInput":{"a":null,"b":true,"c":false,"d":"\u00e9\ud83d\ude00\/\b\f\n\r\t\u0000","e":[],"f":{}},"rawOutput":"text"})"),
       true},
      {line(R"({"sessionUpdate":"tool_call_update","toolCallId":"n","rawInput":"just text","rawOutput":null})"), true},
      {line(R"({"sessionUpdate":"tool_call_update","toolCallId":"n","rawInput":-0,"rawOutput":true})"), true},
      {line(R"({"sessionUpdate":"tool_call_update","toolCallId":"n","rawInput":[null,[[]],{"":""}],"rawOutput":1e2})"),
       true},
      // Exit codes: integers of either sign, and what is not one.
      {line(
           R"({"sessionUpdate":"tool_call","toolCallId":"x1","kind":"execute","title":"a","rawOutput":{"exitCode":-0}})"),
       true},
      {line(
           R"({"sessionUpdate":"tool_call","toolCallId":"x2","kind":"execute","title":"b","rawOutput":{"exit_code":9223372036854775808}})"),
       true},
      {line(
           R"({"sessionUpdate":"tool_call","toolCallId":"x3","kind":"execute","title":"c","rawOutput":{"exitCode":-9223372036854775808,"exit_code":2}})"),
       true},
      {line(
           R"({"sessionUpdate":"tool_call","toolCallId":"x4","kind":"execute","title":"d","rawOutput":{"exitCode":1.0}})"),
       true},
      // Edits with diffs, locations, a plan-like tool.
      {line(
           R"({"sessionUpdate":"tool_call","toolCallId":"e","kind":"edit","title":"Edit","locations":[{"path":"/w/a.txt","line":3}],"content":[{"type":"diff","path":"/w/a.txt","oldText":"x\r\ny\n","newText":"z"},{"type":"diff","path":"/w/b.txt","newText":""},{"type":"content"}]})"),
       true},
      {line(
           R"({"sessionUpdate":"tool_call_update","toolCallId":"e","kind":"delete","status":"completed","locations":null})"),
       true},
      {line(
           R"({"sessionUpdate":"tool_call","toolCallId":"p","title":"Update TODOs","rawInput":{"todos":[{"content":"one","status":"completed"},{"content":" two\nlines ","status":"pending"},{"content":5}]}})"),
       true},
      {line(
           R"({"sessionUpdate":"tool_call_update","toolCallId":"p","content":{"type":"content"},"title":{"not":"text"}})"),
       true},
      // A number the relay's parser refuses takes the general road.
      {line(R"({"sessionUpdate":"tool_call","toolCallId":"big","title":"t","rawInput":18446744073709551616})"), false},
      {line(R"({"sessionUpdate":"tool_call","toolCallId":"big2","title":"t","rawInput":[-123456789012345678901]})"),
       false},
      // Not tool calls the text road takes: no string id, an agent request.
      {line(R"({"sessionUpdate":"tool_call","toolCallId":7,"title":"t"})"), false},
      {line(R"({"sessionUpdate":"tool_call_update","title":"t"})"), false},
      {R"({"jsonrpc":"2.0","id":4,"method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"tool_call","toolCallId":"r","title":"t"}}})",
       false},
      // A completed turn between: the next update opens a new turn.
      {line(R"({"sessionUpdate":"turn_completed","stopReason":"end_turn"})"), false},
      {line(
           R"({"sessionUpdate":"tool_call_update","toolCallId":"c0","status":"completed","rawOutput":{"exitCode":0}})"),
       true},
      {R"({"jsonrpc":"2.0","method":"_x.ai/session/update","params":{"sessionId":"s\"2\u00e9","update":{"sessionUpdate":"tool_call","toolCallId":"g","title":"grok","status":"pending"}}})",
       true},
      {R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"unknown","update":{"sessionUpdate":"tool_call","toolCallId":"u","title":"dropped"}}})",
       true},
  };
  RelayRoad relay;
  for (const auto& [text, fast] : lines) {
    SCOPED_TRACE(text);
    const Json message = J(text);
    const auto by_value = values.translate_incoming_message(message).page;
    std::optional<std::string> relayed_text;
    auto translated = relay.translate(relayed, text);
    EXPECT_EQ(translated.has_value(), fast);
    if (translated) {
      ASSERT_TRUE(translated->handled);
      relayed_text = translated->page;
    } else if (auto page = relayed.translate_incoming_message(message).page) {
      relayed_text = text_of(*page);
    }
    EXPECT_EQ(relayed_text, by_value ? std::optional(text_of(*by_value)) : std::nullopt);
  }
  for (const char* thread : {"s", "s\"2\u00e9"}) {
    EXPECT_EQ(text_of(read_thread(relayed, thread)), text_of(read_thread(values, thread)));
  }
  // The tool calls made it into the turns (not merely the same nothing).
  EXPECT_GE(read_thread(values, "s")["turns"][0]["items"].size(), 10u);
}

TEST(AcpUpdates, a_tool_call_takes_over_an_item_that_holds_its_id_and_later_updates_rewrite_it) {
  Session s;
  s.send(R"({"sessionUpdate":"agent_thought_chunk","messageId":"c9","content":{"type":"text","text":"hm"}})");
  s.send(R"({"sessionUpdate":"tool_call","toolCallId":"c9","title":"Fetch"})");
  // The reasoning item is gone, so the next thought is the turn's first again.
  auto thought = s.send(R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"more"}})");
  ASSERT_TRUE(thought);
  EXPECT_EQ((*thought)["params"]["itemId"], s.turn + "-thought");
  // A change of kind changes the item's type; a later update rewrites it.
  s.send(R"({"sessionUpdate":"tool_call_update","toolCallId":"c9","kind":"execute","rawInput":{"command":"ls"}})");
  auto last = s.send(R"({"sessionUpdate":"tool_call_update","toolCallId":"c9","status":"completed"})");
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["method"], "item/completed");
  const Json expected = J(R"({"type":"commandExecution","id":")" + s.turn + R"(:c9","command":"ls","cwd":"/w",
      "status":"completed","aggregatedOutput":null,"exitCode":null,"durationMs":null})");
  EXPECT_EQ((*last)["params"]["item"], expected);
  EXPECT_EQ(s.items(), Json::array({s.items()[0], expected, s.items()[2]}));
  EXPECT_EQ(s.items()[2]["type"], "reasoning");
}

TEST(AcpUpdates, an_id_held_by_two_items_keeps_streaming_into_the_first) {
  // A turn the agent opened for a device's prompt has no user message of the
  // page's: a user chunk under an answer's id then adds one holding the same
  // id.
  AcpTranslator t(AgentKind::cursor, &fixed_clock);
  create_session(t, "s", "/w");
  t.device_request_sent(J(R"({"method":"session/prompt","params":{"sessionId":"s"}})"));
  auto send = [&](const char* body) { return t.translate_incoming(update("s", J(body))); };
  send(R"({"sessionUpdate":"agent_message_chunk","messageId":"x","content":{"type":"text","text":"a"}})");
  send(R"({"sessionUpdate":"user_message_chunk","messageId":"x","content":{"type":"text","text":"u"}})");
  send(R"({"sessionUpdate":"agent_message_chunk","messageId":"x","content":{"type":"text","text":"b"}})");
  const Json items = read_thread(t, "s")["turns"].back()["items"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["type"], "agentMessage");
  EXPECT_EQ(items[0]["text"], "ab");
  EXPECT_EQ(items[1]["type"], "userMessage");
  EXPECT_EQ(items[1]["id"], items[0]["id"]);
}

TEST(AcpUpdates, a_runtime_end_drops_the_tool_calls_fields_but_keeps_what_reads_show) {
  Session s;
  s.send(R"({"sessionUpdate":"tool_call","toolCallId":"c","kind":"execute","title":"ls","rawInput":{"command":"ls"}})");
  const Json before = s.items();
  s.t.runtime_ended();
  EXPECT_EQ(s.items(), before);
  // The merged fields are gone: a late update of that call stands on its own.
  auto late = s.send(R"({"sessionUpdate":"tool_call_update","toolCallId":"c","status":"completed"})");
  ASSERT_TRUE(late);
  EXPECT_EQ((*late)["params"]["item"]["type"], "dynamicToolCall");
}

TEST(AcpUpdates, a_long_turn_cut_off_by_the_agents_end_reads_whole_while_the_next_turn_reuses_its_room) {
  Session s;
  RelayRoad road;
  // Four answers of 100 chunks, each followed by a thought, through the
  // relay's road: far more text than one block of a turn's room holds. Then
  // a tool call that is still running.
  auto stream = [&](char letter) {
    for (int k = 0; k < 4; ++k) {
      for (int i = 0; i <= 100; ++i) {
        const Json body = {{"sessionUpdate", i < 100 ? "agent_message_chunk" : "agent_thought_chunk"},
                           {"messageId", (i < 100 ? "m" : "t") + std::to_string(k)},
                           {"content", {{"type", "text"}, {"text", std::string(300, letter)}}}};
        ASSERT_TRUE(road.translate(s.t, text_of(update("s", body))));
      }
    }
    const Json call = {{"sessionUpdate", "tool_call"}, {"toolCallId", std::string(1, letter)}, {"title", "make"}};
    ASSERT_TRUE(road.translate(s.t, text_of(update("s", call))));
  };
  auto streamed = [](const Json& turn, char letter) {
    const Json& items = turn["items"];
    if (items.size() != 10) return false;
    for (int k = 0; k < 4; ++k) {
      if (items[1 + 2 * k]["text"] != std::string(100 * 300, letter)) return false;
      if (items[2 + 2 * k]["content"] != Json::array({std::string(300, letter)})) return false;
    }
    return items[9]["type"] == "dynamicToolCall";
  };
  stream('a');
  // The agent dies: its runtime ends, then its prompt fails.
  s.t.runtime_ended();
  (void)s.t.translate_response("turn/start", Json{{"threadId", "s"}}, ResponseOutcome{std::string("exited")});
  const Json ended = read_thread(s.t, "s")["turns"].back();
  EXPECT_EQ(ended["status"], "failed");
  EXPECT_TRUE(streamed(ended, 'a'));
  EXPECT_EQ(ended["items"].back()["status"], "failed");

  // The next turns stream as much other text into the room the ended one
  // gave back; every turn kept reads the same as when it ended.
  (void)start_turn(s.t, "s", "again");
  stream('b');
  EXPECT_TRUE(read_thread(s.t, "s")["turns"][0] == ended);
  (void)s.t.translate_response("turn/start", Json{{"threadId", "s"}},
                               ResponseOutcome{Json{{"stopReason", "end_turn"}}});
  const Json second = read_thread(s.t, "s")["turns"][1];
  EXPECT_TRUE(streamed(second, 'b'));
  (void)start_turn(s.t, "s", "third");
  stream('c');
  const Json turns = read_thread(s.t, "s")["turns"];
  EXPECT_TRUE(turns[0] == ended);
  EXPECT_TRUE(turns[1] == second);
  EXPECT_TRUE(streamed(turns[2], 'c'));
}

TEST(AcpUpdates, hostile_updates_are_dropped_without_harm) {
  Session s;
  const char* messages[] = {
      R"({"method":"session/update"})",
      R"({"method":"session/update","params":null})",
      R"({"method":"session/update","params":{"sessionId":1,"update":{"sessionUpdate":"plan"}}})",
      R"({"method":"session/update","params":{"sessionId":"s","update":[]}})",
      R"({"method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":null}}})",
      R"({"method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":"text"}}})",
      R"({"method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":5}}}})",
      R"({"method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"user_message_chunk"}}})",
      R"({"method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"tool_call_update"}}})",
  };
  for (const char* m : messages) EXPECT_FALSE(s.t.translate_incoming(J(m)).has_value()) << m;
  // Odd but well-formed members still give a sound item.
  auto out = s.send(R"({"sessionUpdate":"tool_call","toolCallId":"w","kind":["edit"],"title":{"t":1},
                        "content":{"type":"diff"},"rawInput":"x","rawOutput":[1]})");
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)["params"]["item"]["type"], "dynamicToolCall");
  EXPECT_EQ((*out)["params"]["item"]["tool"], "工具");
  EXPECT_EQ((*out)["params"]["item"]["contentItems"], J(R"({"type":"diff"})"));
  EXPECT_EQ(s.items().size(), 2u);
}

}  // namespace
}  // namespace quellmar::protocol::testing
