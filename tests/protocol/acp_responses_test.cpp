// The agent's responses as the results of the page's requests.

#include "acp_support.hpp"

namespace quellmar::protocol::testing {
namespace {

// Flattens the result variant into an object with the single key "error" or "result", so one
// comparison checks both which alternative came back and what it holds. Notifications are left
// out; a test that cares about them checks them on the response itself.
Json result_of(const TranslatedResponse& r) {
  if (const auto* error = std::get_if<std::string>(&r.result)) return {{"error", *error}};
  return {{"result", std::get<Json>(r.result)}};
}

// The session is created and its turn started through the same translator that then gets the
// response, because the response names only the thread: the translator itself has to find the turn
// it ends. Each case takes a fresh translator, so no turn of an earlier case can be found instead.
TEST(AcpResponses, a_finished_prompt_ends_its_turn_and_becomes_turn_completed) {
  struct Case {
    ResponseOutcome outcome;
    const char* status;
    Json error;
  };
  // A stop reason that is no string (3) and a null result both count as a normal end. A reason
  // such as max_tokens fails the turn with a message built around that reason, while a plain
  // string outcome is an error whose text becomes the message unchanged.
  const Case cases[] = {
      {Json{{"stopReason", "end_turn"}}, "completed", nullptr},
      {Json{{"stopReason", "cancelled"}}, "interrupted", nullptr},
      {Json{{"stopReason", "max_tokens"}}, "failed", Json{{"message", "Cursor 已停止任务: max_tokens"}}},
      {Json{{"stopReason", 3}}, "completed", nullptr},
      {Json(nullptr), "completed", nullptr},
      {std::string("boom"), "failed", Json{{"message", "boom"}}},
  };
  for (const auto& c : cases) {
    AcpTranslator t(AgentKind::cursor, &fixed_clock);
    create_session(t, "s", "/w");
    const std::string turn_id = start_turn(t, "s", "go");
    auto r = t.translate_response("turn/start", J(R"({"threadId":"s"})"), c.outcome);
    // The page gets the agent's own answer (its request was answered early).
    EXPECT_EQ(r.result, c.outcome);
    ASSERT_EQ(r.notifications.size(), 1u);
    const Json& n = r.notifications[0];
    EXPECT_EQ(n["method"], "turn/completed");
    EXPECT_EQ(n["params"]["threadId"], "s");
    EXPECT_EQ(n["params"]["turn"]["id"], turn_id);
    EXPECT_EQ(n["params"]["turn"]["status"], c.status);
    EXPECT_EQ(n["params"]["turn"]["error"], c.error);
    // Start and end are read from the same fixed clock, so the end time is known exactly and the
    // duration is 0, not null as it is while the turn runs.
    EXPECT_EQ(n["params"]["turn"]["completedAt"], kFixedSecs);
    EXPECT_EQ(n["params"]["turn"]["durationMs"], 0);
    // The thread goes back to idle however the turn ended, failed and interrupted included;
    // otherwise the page would go on showing it as active.
    EXPECT_EQ(read_thread(t, "s")["status"], J(R"({"type":"idle"})"));
  }
}

// Running tools get no further update once a turn breaks off, so the translator closes them
// itself. It does so for failed and interrupted turns, and leaves them alone when the turn
// completes normally.
TEST(AcpResponses, a_turn_that_ends_unfinished_fails_the_tools_still_running_before_it_ends) {
  struct Case {
    ResponseOutcome outcome;
    const char* status;
    // Whether this end is expected to fail the tools that are still open.
    bool settles;
  };
  const Case cases[] = {
      {std::string("Cursor Agent 运行时已退出"), "failed", true},
      {Json{{"stopReason", "cancelled"}}, "interrupted", true},
      {Json{{"stopReason", "refusal"}}, "failed", true},
      {Json{{"stopReason", "end_turn"}}, "completed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    AcpTranslator t(AgentKind::cursor, &fixed_clock);
    create_session(t, "s", "/w");
    const std::string turn_id = start_turn(t, "s", "go");
    // Two open tools, one in_progress and one pending, and one already completed. Both open states
    // must be settled, and the completed one must keep its result.
    for (const char* tool : {R"({"sessionUpdate":"tool_call","toolCallId":"run","kind":"execute","title":"Run build",
                                 "status":"in_progress"})",
                             R"({"sessionUpdate":"tool_call","toolCallId":"look","kind":"read","title":"Read a.txt",
                                 "status":"pending"})",
                             R"({"sessionUpdate":"tool_call","toolCallId":"done","kind":"read","title":"Read b.txt",
                                 "status":"completed"})"}) {
      ASSERT_TRUE(t.translate_incoming(update("s", J(tool))).has_value());
    }
    auto r = t.translate_response("turn/start", J(R"({"threadId":"s"})"), c.outcome);
    ASSERT_FALSE(r.notifications.empty());
    // Checked through back() because the count differs by case: three notifications when two tools
    // are settled first, one when nothing is settled.
    EXPECT_EQ(r.notifications.back()["method"], "turn/completed");
    EXPECT_EQ(r.notifications.back()["params"]["turn"]["status"], c.status);

    // Item 0 is the user's prompt, so the tools follow from index 1 in the order they were
    // announced: run, look, done.
    const Json items = read_thread(t, "s")["turns"][0]["items"];
    ASSERT_EQ(items.size(), 4u);  // the prompt and three tools
    const Json& run = items[1];
    const Json& look = items[2];
    EXPECT_EQ(items[3]["status"], "completed");
    EXPECT_EQ(items[3]["success"], true);
    // After end_turn the open tool keeps inProgress even though its turn is completed, and
    // turn/completed is the only notification.
    if (!c.settles) {
      EXPECT_EQ(r.notifications.size(), 1u);
      EXPECT_EQ(run["status"], "inProgress");
      continue;
    }
    EXPECT_EQ(run["status"], "failed");
    EXPECT_EQ(look["status"], "failed");
    EXPECT_EQ(look["success"], false);
    // The page hears of each end before the turn's, in the turn's order, as
    // the record now holds it.
    ASSERT_EQ(r.notifications.size(), 3u);
    // Notification 0 must equal items[1] (run) and notification 1 items[2] (look). The tool "done"
    // had ended before, so it is not announced a second time.
    for (std::size_t i = 0; i < 2; ++i) {
      const Json& n = r.notifications[i];
      EXPECT_EQ(n["method"], "item/completed");
      EXPECT_EQ(n["params"]["threadId"], "s");
      EXPECT_EQ(n["params"]["turnId"], turn_id);
      EXPECT_EQ(n["params"]["item"], items[i + 1]);
    }
  }
}

// Here the turn ends through a turn_completed update, not through the prompt's response.
// translate_incoming hands back a single message, so the settled tools reach the page inside that
// message's turn and not as item/completed notifications of their own. The message and the stored
// thread are both checked, since they must agree.
TEST(AcpResponses, a_turn_the_agent_marks_failed_or_cancelled_carries_its_running_tools_failed) {
  for (const char* reason : {"error", "cancelled"}) {
    AcpTranslator t(AgentKind::cursor, &fixed_clock);
    create_session(t, "s", "/w");
    start_turn(t, "s", "go");
    ASSERT_TRUE(t.translate_incoming(update("s", J(R"({"sessionUpdate":"tool_call","toolCallId":"run",
        "kind":"execute","title":"Run build","status":"in_progress"})")))
                    .has_value());
    auto ended = t.translate_incoming(update("s", Json{{"sessionUpdate", "turn_completed"}, {"stopReason", reason}}));
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ((*ended)["params"]["turn"]["items"][1]["status"], "failed") << reason;
    EXPECT_EQ(read_thread(t, "s")["turns"][0]["items"][1]["status"], "failed") << reason;
  }
}

// The three lookups fail one after the other, each with its own text: no threadId in the request,
// a threadId that names no session, and a session that has no turn.
TEST(AcpResponses, a_prompt_response_that_matches_nothing_is_an_error) {
  AcpTranslator t(AgentKind::grok, &fixed_clock);
  create_session(t, "empty", "/w");
  const ResponseOutcome ok = Json{{"stopReason", "end_turn"}};
  EXPECT_EQ(result_of(t.translate_response("turn/start", J("{}"), ok)),
            J(R"({"error":"Grok prompt 响应缺少 threadId"})"));
  EXPECT_EQ(result_of(t.translate_response("turn/start", J(R"({"threadId":"x"})"), ok)),
            J(R"({"error":"找不到 Grok 会话: x"})"));
  // The session exists but no turn was ever started in it, so there is nothing to end and nothing
  // to announce.
  auto r = t.translate_response("turn/start", J(R"({"threadId":"empty"})"), ok);
  EXPECT_EQ(result_of(r), J(R"({"error":"Grok prompt 响应没有对应任务"})"));
  EXPECT_TRUE(r.notifications.empty());
}

// The update has already ended the turn as interrupted when the prompt's response arrives. With no
// running turn left, the response is applied to the last one: the same id is announced again and
// its status changes to completed. A page therefore has to accept two turn/completed messages for
// one turn.
TEST(AcpResponses, a_late_prompt_response_finishes_the_last_turn_again) {
  AcpTranslator t(AgentKind::cursor, &fixed_clock);
  create_session(t, "s", "/w");
  start_turn(t, "s", "one");
  auto ended = t.translate_incoming(update("s", J(R"({"sessionUpdate":"turn_completed","stopReason":"cancelled"})")));
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ((*ended)["params"]["turn"]["status"], "interrupted");
  auto r =
      t.translate_response("turn/start", J(R"({"threadId":"s"})"), ResponseOutcome{J(R"({"stopReason":"end_turn"})")});
  ASSERT_EQ(r.notifications.size(), 1u);
  EXPECT_EQ(r.notifications[0]["params"]["turn"]["id"], "cursor-turn-1");
  EXPECT_EQ(r.notifications[0]["params"]["turn"]["status"], "completed");
}

// The working directory comes from the page's request and the id from the agent's response, so
// either can be missing on its own. An empty sessionId counts as missing.
TEST(AcpResponses, session_new_creates_a_thread_with_a_complete_history) {
  AcpTranslator t(AgentKind::cursor, &fixed_clock);
  EXPECT_EQ(
      result_of(t.translate_response("thread/start", J(R"({"cwd":"/w"})"), ResponseOutcome{std::string("denied")})),
      J(R"({"error":"Cursor 创建会话失败: denied"})"));
  EXPECT_EQ(
      result_of(t.translate_response("thread/start", J(R"({"cwd":"/w"})"), ResponseOutcome{J(R"({"sessionId":""})")})),
      J(R"({"error":"ACP 参数缺少 sessionId"})"));
  EXPECT_EQ(result_of(t.translate_response("thread/start", J("{}"), ResponseOutcome{J(R"({"sessionId":"n"})")})),
            J(R"({"error":"ACP 参数缺少 cwd"})"));
  // The same id "n" was refused just above for want of a cwd; that attempt leaves nothing behind
  // that shows here. Without a title, name is null and the preview falls back to the provider's
  // default text.
  auto r = t.translate_response("thread/start", J(R"({"cwd":"/w"})"), ResponseOutcome{J(R"({"sessionId":"n"})")});
  EXPECT_EQ(result_of(r), J(R"({"result":{"thread":{"id":"n","provider":"cursor","preview":"Cursor 会话","name":null,
      "cwd":"/w","createdAt":1700000000,"updatedAt":1700000000,"recencyAt":1700000000,
      "status":{"type":"idle"},"availableCommands":[],"turns":[]}}})"));
}

TEST(AcpResponses, a_session_list_refreshes_listed_sessions_and_answers_with_the_whole_table) {
  AcpTranslator t(AgentKind::grok, &fixed_clock);
  // All three are known before the list arrives, but the agent will name only "a"; "b" and "c"
  // must still be in the answer.
  for (auto id : {"a", "b", "c"}) create_session(t, id, "/w");
  // Entries whose sessionId is not a string, entries without one and entries that are no object
  // are skipped without failing the list. For "d" the times come from the nested summary, where
  // the text "  +42 " is trimmed and read as 42. The cursor is passed on as it stands, even as an
  // object.
  auto r = t.translate_response("thread/list", J("{}"), ResponseOutcome{J(R"({"sessions":[
      {"sessionId":"a","cwd":"/new","title":"Alpha","createdAt":12,"updatedAt":1600000000001},
      {"sessionId":"d","summary":{"created_at":"  +42 ","last_active_at":7}},
      {"sessionId":5},{"cwd":"/no-id"},"junk"],"nextCursor":{"page":2}})")});
  const Json result = std::get<Json>(r.result);
  EXPECT_TRUE(r.notifications.empty());
  ASSERT_EQ(result["data"].size(), 4u);  // a, b, c and the new d
  EXPECT_EQ(result["nextCursor"], J(R"({"page":2})"));
  const Json& a = result["data"][0];
  EXPECT_EQ(a["cwd"], "/new");
  EXPECT_EQ(a["name"], "Alpha");
  EXPECT_EQ(a["preview"], "Alpha");
  // Small enough to be seconds already, so it is kept; 1600000000001 below is taken as
  // milliseconds and divided down to 1600000000.
  EXPECT_EQ(a["createdAt"], 12);
  EXPECT_EQ(a["updatedAt"], 1600000000);  // milliseconds read as seconds
  const Json& d = result["data"][3];
  EXPECT_EQ(d["id"], "d");
  EXPECT_EQ(d["cwd"], "");
  EXPECT_EQ(d["createdAt"], 42);
  EXPECT_EQ(d["updatedAt"], 7);

  // Listed again without a title: the name goes and the preview returns.
  r = t.translate_response("thread/list", J("{}"), ResponseOutcome{J(R"({"sessions":[{"sessionId":"a"}]})")});
  const Json again = std::get<Json>(r.result)["data"][0];
  EXPECT_EQ(again["name"], nullptr);
  EXPECT_EQ(again["preview"], "Grok 会话");
  // The directory goes as well: "/new" from the earlier list is replaced by an empty one, because
  // a listed entry overwrites what was held and is not merged into it.
  EXPECT_EQ(again["cwd"], "");
  EXPECT_EQ(std::get<Json>(r.result)["nextCursor"], nullptr);

  EXPECT_EQ(result_of(t.translate_response("thread/list", J("{}"), ResponseOutcome{std::string("nope")})),
            J(R"({"error":"nope"})"));
  // A result that is no object adds no sessions and removes none, so the four known ones are still
  // answered.
  EXPECT_EQ(
      std::get<Json>(t.translate_response("thread/list", J("{}"), ResponseOutcome{J("[1]")}).result)["data"].size(),
      4u);
}

TEST(AcpResponses, a_load_ends_the_replay_and_a_failed_load_of_a_known_thread_still_answers_it) {
  AcpTranslator t(AgentKind::cursor, &fixed_clock);
  // Being listed makes the session known but not its history, which is why the read that follows
  // has to be forwarded to the agent.
  t.translate_response("thread/list", J("{}"), ResponseOutcome{J(R"({"sessions":[{"sessionId":"s","cwd":"/r"}]})")});
  ASSERT_TRUE(std::holds_alternative<RequestTranslation::Forward>(
      t.translate_request("thread/read", J(R"({"threadId":"s"})")).action));
  // Sent between the load request and its response, this is replayed history. No user message came
  // first, so the agent's text opens a turn by itself and becomes item 0.
  t.translate_incoming(
      update("s", J(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"old"}})")));
  // The response body is empty: the turns in the answer were built from the updates, and the
  // response only marks the replay as over, which completes the open turn.
  auto r = t.translate_response("thread/read", J(R"({"threadId":"s"})"), ResponseOutcome{J("{}")});
  const Json thread = std::get<Json>(r.result)["thread"];
  EXPECT_EQ(thread["status"], J(R"({"type":"idle"})"));
  EXPECT_EQ(thread["turns"][0]["status"], "completed");
  EXPECT_EQ(thread["turns"][0]["items"][0]["text"], "old");
  // Now complete: the next read is local.
  EXPECT_EQ(read_thread(t, "s"), thread);

  // For a session the translator does not know, the agent's error is passed on as it came. A
  // success does not help either, as there is no thread to answer with.
  EXPECT_EQ(result_of(t.translate_response("thread/resume", J(R"({"threadId":"ghost"})"),
                                           ResponseOutcome{std::string("gone")})),
            J(R"({"error":"gone"})"));
  EXPECT_EQ(result_of(t.translate_response("thread/resume", J(R"({"threadId":"ghost"})"), ResponseOutcome{J("{}")})),
            J(R"({"error":"找不到 Cursor 会话: ghost"})"));
  EXPECT_EQ(result_of(t.translate_response("thread/read", J("{}"), ResponseOutcome{J("{}")})),
            J(R"({"error":"ACP 参数缺少 threadId"})"));
  // For a known thread the agent's text is wrapped in a message saying that loading the history
  // failed, unlike the bare "gone" above.
  auto failed = t.translate_response("thread/read", J(R"({"threadId":"s"})"), ResponseOutcome{std::string("x")});
  EXPECT_EQ(result_of(failed), J(R"({"error":"Cursor 读取会话历史失败: x"})"));
}

TEST(AcpResponses, session_list_times_in_iso_8601_are_kept) {
  struct Case {
    const char* updated;
    std::uint64_t seconds;
  };
  // Offsets are taken out to reach UTC: 13:06:07+08:00 is 05:06:07Z, the same second as the first
  // row, and 23:59:59-0130 is 01:29:59Z on the next day, 1 March. Fractions of a second are
  // dropped. Month 13 and plain words fall back to the time of listing.
  const Case cases[] = {
      {"2025-03-04T05:06:07Z", 1741064767},      {"2025-03-04T05:06:07.250Z", 1741064767},
      {"2025-03-04T13:06:07+08:00", 1741064767}, {"2024-02-29T23:59:59-0130", 1709256599},
      {"2025-03-04T05:06:07", kFixedSecs},  // no zone: no instant, the time of listing
      {"2025-13-04T05:06:07Z", kFixedSecs},      {"yesterday", kFixedSecs},
  };
  for (const auto& c : cases) {
    AcpTranslator t(AgentKind::cursor, &fixed_clock);
    Json listed = {{"sessions", Json::array({{{"sessionId", "a"}, {"updatedAt", c.updated}}})}};
    auto r = t.translate_response("thread/list", J("{}"), ResponseOutcome{listed});
    EXPECT_EQ(std::get<Json>(r.result)["data"][0]["updatedAt"], c.seconds) << c.updated;
  }
}

TEST(AcpResponses, sessions_are_listed_by_the_agent_only_when_it_offers_it_and_until_a_list_fails) {
  using Forward = RequestTranslation::Forward;
  using Respond = RequestTranslation::Respond;
  struct Case {
    const char* initialized;
    bool asked;
  };
  // Only a "list" member that is present and not null counts as the offer; an empty object is
  // enough. loadSession alone says nothing about listing.
  const Case cases[] = {
      {R"({"agentCapabilities":{"loadSession":true,"sessionCapabilities":{"list":{}}}})", true},
      {R"({"agentCapabilities":{"loadSession":true}})", false},
      {R"({"agentCapabilities":{"sessionCapabilities":{"list":null}}})", false},
      {R"({})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.initialized);
    AcpTranslator t(AgentKind::grok, &fixed_clock);
    create_session(t, "known", "/w");
    // The capabilities are read from the initialize response, so it has to pass through the
    // translator before the list request is translated.
    t.translate_response("grok/initialize", J("{}"), ResponseOutcome{J(c.initialized)});
    auto list = t.translate_request("thread/list", J("{}"));
    EXPECT_EQ(std::holds_alternative<Forward>(list.action), c.asked);
    // Without the offer the page still gets a list, answered at once from the sessions this
    // translator knows.
    if (!c.asked) {
      const Json& answered = std::get<Respond>(list.action).result;
      ASSERT_EQ(answered["data"].size(), 1u);
      EXPECT_EQ(answered["data"][0]["id"], "known");
      continue;
    }
    // A list that fails is said once; later lists come from memory until the
    // agent is initialized again.
    EXPECT_EQ(result_of(t.translate_response("thread/list", J("{}"), ResponseOutcome{std::string("nope")})),
              J(R"({"error":"nope"})"));
    EXPECT_TRUE(std::holds_alternative<Respond>(t.translate_request("thread/list", J("{}")).action));
    t.translate_response("grok/initialize", J("{}"), ResponseOutcome{J(c.initialized)});
    EXPECT_TRUE(std::holds_alternative<Forward>(t.translate_request("thread/list", J("{}")).action));
  }
}

TEST(AcpResponses, a_list_carries_each_conversation_with_its_newest_turn_only) {
  using Respond = RequestTranslation::Respond;
  AcpTranslator t(AgentKind::grok, &fixed_clock);
  create_session(t, "long", "/w");
  create_session(t, "empty", "/w");
  // Two ended turns and then a running one, so that the newest turn can be told from the others by
  // id and by status.
  for (auto prompt : {"first", "second"}) {
    start_turn(t, "long", prompt);
    t.translate_response("turn/start", J(R"({"threadId":"long"})"), ResponseOutcome{J(R"({"stopReason":"end_turn"})")});
  }
  const std::string running = start_turn(t, "long", "third");
  // Taken before the lists as the reference: a listed turn must equal the full one from a read,
  // not a shortened form of it.
  const Json whole = read_thread(t, "long");
  ASSERT_EQ(whole["turns"].size(), 3u);

  // Listed by the agent, and from memory once its list has failed.
  auto listed = t.translate_response("thread/list", J("{}"), ResponseOutcome{J(R"({"sessions":[]})")});
  // The failure makes the translator stop asking the agent, so the next thread/list is answered
  // from memory and both ways of listing can be compared.
  t.translate_response("thread/list", J("{}"), ResponseOutcome{std::string("no list")});
  auto remembered = t.translate_request("thread/list", J("{}"));
  ASSERT_TRUE(std::holds_alternative<Respond>(remembered.action));
  for (const Json& data :
       {std::get<Json>(listed.result)["data"], std::get<Respond>(remembered.action).result["data"]}) {
    ASSERT_EQ(data.size(), 2u);
    // The order of the two sessions is not part of what is tested, so each is found by its id.
    const Json& entry = data[0]["id"] == "long" ? data[0] : data[1];
    const Json& empty = data[0]["id"] == "long" ? data[1] : data[0];
    EXPECT_EQ(entry["status"], J(R"({"type":"active"})"));
    EXPECT_EQ(entry["turns"], Json::array({whole["turns"][2]}));
    EXPECT_EQ(entry["turns"][0]["id"], running);
    EXPECT_EQ(empty["turns"], Json::array());
  }
  // A read still has every turn.
  EXPECT_EQ(read_thread(t, "long")["turns"].size(), 3u);
}

// The initialize response is also read for its capabilities, yet the page must still receive it
// exactly as the agent sent it.
TEST(AcpResponses, other_methods_pass_the_outcome_unchanged) {
  AcpTranslator t(AgentKind::cursor, &fixed_clock);
  for (auto method : {"cursor/initialize", "cursor/authenticate", "model/list", "quellmar/x"}) {
    auto ok = t.translate_response(method, J("{}"), ResponseOutcome{J(R"({"a":[1]})")});
    EXPECT_EQ(result_of(ok), J(R"({"result":{"a":[1]}})")) << method;
    auto err = t.translate_response(method, J("{}"), ResponseOutcome{std::string("e")});
    EXPECT_EQ(result_of(err), J(R"({"error":"e"})")) << method;
    EXPECT_TRUE(err.notifications.empty());
  }
}

}  // namespace
}  // namespace quellmar::protocol::testing
