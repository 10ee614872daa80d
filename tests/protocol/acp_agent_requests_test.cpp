// The agent's requests for decisions and the user's answers going back.

#include "acp_support.hpp"

namespace quellmar::protocol::testing {
namespace {

// Builds a session/request_permission message. The tool call and the options come in as JSON text,
// so a test can give them whatever shape it needs, and the id may be a number or a string. The
// session defaults to "s", the one these tests create; another name reaches the path for an
// unknown session.
Json permission(const Json& id, const char* tool_call, const char* options, std::string_view session = "s") {
  return Json{{"jsonrpc", "2.0"},
              {"id", id},
              {"method", "session/request_permission"},
              {"params", {{"sessionId", session}, {"toolCall", J(tool_call)}, {"options", J(options)}}}};
}

// One option of each kind, each with its own id, so the optionId in a translated answer shows
// which kind was picked. The same list must reach the page unchanged as availableDecisions.
constexpr const char* kAllOptions = R"([
  {"optionId":"o1","name":"Once","kind":"allow_once"},
  {"optionId":"o2","name":"Always","kind":"allow_always"},
  {"optionId":"r1","name":"No","kind":"reject_once"},
  {"optionId":"r2","name":"Never","kind":"reject_always"}])";

// Compares the whole approval, so a member added, dropped or renamed on the way to the page fails
// here.
TEST(AcpAgentRequests, permission_for_a_command_becomes_a_command_approval) {
  AcpTranslator t(AgentKind::cursor, &fixed_clock);
  create_session(t, "s", "/w");
  const std::string turn = start_turn(t, "s", "go");
  auto out = t.translate_incoming(
      permission(7, R"({"toolCallId":"c1","kind":"execute","rawInput":{"command":["git","status",3]}})", kAllOptions));
  ASSERT_TRUE(out.has_value());
  // The command is the string parts of the array joined by a space: "git", "status", 3 gives "git
  // status", the number being left out. The item id is the turn id, a colon and the toolCallId;
  // cwd is the folder the session was created with; the tool call has no title, so a fixed reason
  // stands in.
  EXPECT_EQ(*out, (Json{{"id", 7},
                        {"method", "item/commandExecution/requestApproval"},
                        {"params",
                         {{"threadId", "s"},
                          {"turnId", turn},
                          {"itemId", turn + ":c1"},
                          {"reason", "Cursor 请求执行工具"},
                          {"command", "git status"},
                          {"cwd", "/w"},
                          {"availableDecisions", J(kAllOptions)},
                          {"startedAtMs", kFixedMs}}}}));
}

// Takes the expected ids from the started item rather than spelling them out, so the way ids are
// built may change as long as item and approval still agree. Otherwise the page could not tie the
// question to the tool call it shows.
TEST(AcpAgentRequests, the_approval_names_its_tool_item_by_the_items_own_id) {
  AcpTranslator t(AgentKind::cursor, &fixed_clock);
  create_session(t, "s", "/w");
  start_turn(t, "s", "go");
  auto started =
      t.translate_incoming(update("s", J(R"({"sessionUpdate":"tool_call","toolCallId":"c1","kind":"execute"})")));
  ASSERT_TRUE(started.has_value());
  auto approval = t.translate_incoming(permission(1, R"({"toolCallId":"c1","kind":"execute"})", kAllOptions));
  ASSERT_TRUE(approval.has_value());
  EXPECT_EQ((*approval)["params"]["itemId"], (*started)["params"]["item"]["id"]);
  EXPECT_EQ((*approval)["params"]["turnId"], (*started)["params"]["turnId"]);
}

// Uses an edit with no turn started, which also shows that an approval does not depend on a
// running turn.
TEST(AcpAgentRequests, permission_for_an_edit_becomes_a_file_change_approval) {
  AcpTranslator t(AgentKind::grok, &fixed_clock);
  create_session(t, "s", "/w");
  auto out = t.translate_incoming(permission(
      "p", R"({"toolCallId":"e1","kind":"edit","title":"Edit","locations":[{"path":"/repo/a.txt"},{"path":"/b"}]})",
      "[]"));
  ASSERT_TRUE(out.has_value());
  const Json& params = (*out)["params"];
  EXPECT_EQ((*out)["method"], "item/fileChange/requestApproval");
  // Of the two locations only the first path is used: "/repo/a.txt" is the root and "/b" is not
  // passed on.
  EXPECT_EQ(params["grantRoot"], "/repo/a.txt");
  EXPECT_EQ(params["reason"], "Edit");
  // A file change carries neither of the command members. The test is contains() because reading a
  // missing key through a const Json is not allowed.
  EXPECT_FALSE(params.contains("command"));
  EXPECT_FALSE(params.contains("cwd"));
  // No turn yet: a fresh id stands in.
  EXPECT_EQ(params["turnId"], "grok-turn-1");

  // Assigning to out replaces the message that params refers into, so params must not be used from
  // here on. With an empty locations list there is no path to offer, and grantRoot reads as null.
  out = t.translate_incoming(permission("q", R"({"toolCallId":"d1","kind":"delete","locations":[]})", "[]"));
  EXPECT_EQ((*out)["params"]["grantRoot"], nullptr);
}

// Each message breaks one thing: no id, no params, no sessionId, a toolCall that is a string, a
// toolCallId that is a number, params that are an array.
TEST(AcpAgentRequests, malformed_permission_requests_produce_nothing_and_record_nothing) {
  AcpTranslator t(AgentKind::cursor, &fixed_clock);
  create_session(t, "s", "/w");
  const char* messages[] = {
      R"({"method":"session/request_permission","params":{"sessionId":"s","toolCall":{"toolCallId":"c"}}})",
      R"({"id":1,"method":"session/request_permission"})",
      R"({"id":2,"method":"session/request_permission","params":{"toolCall":{"toolCallId":"c"}}})",
      R"({"id":3,"method":"session/request_permission","params":{"sessionId":"s","toolCall":"c"}})",
      R"({"id":4,"method":"session/request_permission","params":{"sessionId":"s","toolCall":{"toolCallId":9}}})",
      R"({"id":5,"method":"session/request_permission","params":[]})",
  };
  for (const char* m : messages) {
    EXPECT_FALSE(t.translate_incoming(J(m)).has_value()) << m;
    // The first message has no id, so null is used in its place. An answer that comes back
    // unchanged is the sign that no record exists for the id; with a record it would have become
    // an outcome object.
    const Json id = J(m).value("id", Json(nullptr));
    EXPECT_EQ(t.translate_answer(id, J(R"({"decision":"accept"})")), J(R"({"decision":"accept"})")) << m;
  }
}

// An accept takes allow_once and falls back to allow_always, acceptForSession takes allow_always,
// and decline and cancel take reject_once. When the list has no option on the wanted side the
// outcome is "cancelled", so an accept never turns into a rejection or the other way round.
TEST(AcpAgentRequests, the_answer_picks_the_option_kind_the_decision_prefers) {
  struct Case {
    const char* options;
    const char* answer;
    const char* expected;
  };
  // The reject option stands first, so an accept that went by position instead of by kind would
  // pick "r" and not "a".
  const char* reject_then_always = R"([{"optionId":"r","kind":"reject_once"},{"optionId":"a","kind":"allow_always"}])";
  const char* only_rejects = R"([{"optionId":"r","kind":"reject_once"},{"optionId":"rr","kind":"reject_always"}])";
  const char* only_allows = R"([{"optionId":"a","kind":"allow_once"}])";
  // An answer with permissions instead of a decision grants unless permissions is an empty object:
  // {"fs":true} with scope "session" gives o2 and with "turn" o1, an empty array gives o1, and {}
  // gives r1. Answers that cannot be read as a decision, such as a bare string or a number, are
  // rejections (r1).
  const Case cases[] = {
      {kAllOptions, R"({"decision":"accept"})", R"({"outcome":{"outcome":"selected","optionId":"o1"}})"},
      {reject_then_always, R"({"decision":"accept"})", R"({"outcome":{"outcome":"selected","optionId":"a"}})"},
      {only_rejects, R"({"decision":"accept"})", R"({"outcome":{"outcome":"cancelled"}})"},
      {kAllOptions, R"({"decision":"acceptForSession"})", R"({"outcome":{"outcome":"selected","optionId":"o2"}})"},
      {kAllOptions, R"({"decision":"decline"})", R"({"outcome":{"outcome":"selected","optionId":"r1"}})"},
      {kAllOptions, R"({"decision":"cancel"})", R"({"outcome":{"outcome":"selected","optionId":"r1"}})"},
      {only_allows, R"({"decision":"decline"})", R"({"outcome":{"outcome":"cancelled"}})"},
      {kAllOptions, R"({"permissions":{}})", R"({"outcome":{"outcome":"selected","optionId":"r1"}})"},
      {kAllOptions, R"({"permissions":{"fs":true},"scope":"session"})",
       R"({"outcome":{"outcome":"selected","optionId":"o2"}})"},
      {kAllOptions, R"({"permissions":{"fs":true},"scope":"turn"})",
       R"({"outcome":{"outcome":"selected","optionId":"o1"}})"},
      {kAllOptions, R"({"permissions":[]})", R"({"outcome":{"outcome":"selected","optionId":"o1"}})"},
      {kAllOptions, R"({})", R"({"outcome":{"outcome":"selected","optionId":"r1"}})"},
      {kAllOptions, R"("accept")", R"({"outcome":{"outcome":"selected","optionId":"r1"}})"},
      {kAllOptions, R"({"decision":5})", R"({"outcome":{"outcome":"selected","optionId":"r1"}})"},
      // An option without an id cannot be chosen; the next of the kind can.
      {R"([{"kind":"allow_once"},{"kind":"allow_once","optionId":7}])", R"({"decision":"accept"})",
       R"({"outcome":{"outcome":"selected","optionId":7}})"},
  };
  for (const auto& c : cases) {
    // A new translator for each case, because the record of an answered request stays, and every
    // case uses the id 1.
    AcpTranslator t(AgentKind::cursor, &fixed_clock);
    create_session(t, "s", "/w");
    t.translate_incoming(permission(1, R"({"toolCallId":"c"})", c.options));
    EXPECT_EQ(t.translate_answer(1, J(c.answer)), J(c.expected)) << c.options << " " << c.answer;
  }
}

// Translating an answer does not use up its record; only forget_agent_request removes it. A caller
// must therefore forget the id once the answer is out, or later answers with that id are still
// translated.
TEST(AcpAgentRequests, the_record_stays_until_the_send_is_confirmed) {
  AcpTranslator t(AgentKind::cursor, &fixed_clock);
  create_session(t, "s", "/w");
  t.translate_incoming(permission(7, R"({"toolCallId":"c"})", kAllOptions));
  const Json accept = J(R"({"decision":"accept"})");
  const Json selected = J(R"({"outcome":{"outcome":"selected","optionId":"o1"}})");
  // The first send failed: the retry is translated again.
  EXPECT_EQ(t.translate_answer(7, accept), selected);
  EXPECT_EQ(t.translate_answer(7, accept), selected);
  // Ids meet by their text: the string "7" names the same request.
  EXPECT_EQ(t.translate_answer("7", accept), selected);
  t.forget_agent_request(7);
  // With the record gone the answer passes through as it came.
  EXPECT_EQ(t.translate_answer(7, accept), accept);
  t.forget_agent_request(7);  // forgetting twice is harmless
  // An id that is an object and was never recorded must be accepted without an exception, which
  // would fail the test.
  t.forget_agent_request(Json{{"odd", "id"}});
}

TEST(AcpAgentRequests, requests_nobody_can_be_shown_are_refused_at_once_and_leave_no_record) {
  // Each request gets the JSON-RPC error at once (the agent must not wait
  // for an answer that cannot come) and nothing is kept for it.
  struct Case {
    Json request;
    const char* text;
  };
  // In turn: a session that does not exist, a tool call without its id, params without a session,
  // and no params at all. The text tells the agent which part was wrong.
  const Case cases[] = {
      {permission("x", R"({"toolCallId":"c"})", kAllOptions, "nope"), "找不到 Grok 会话: nope"},
      {permission("x", R"({"kind":"execute"})", kAllOptions, "s"), "ACP 参数缺少 toolCallId"},
      {J(R"({"id":"x","method":"session/request_permission","params":{"toolCall":{"toolCallId":"c"}}})"),
       "ACP 参数缺少 sessionId"},
      {J(R"({"id":"x","method":"session/request_permission"})"), "ACP 参数缺少 params"},
  };
  for (const auto& c : cases) {
    AcpTranslator t(AgentKind::grok, &fixed_clock);
    // Session "s" exists, so the second case is refused for its missing toolCallId and not for an
    // unknown session.
    create_session(t, "s", "/w");
    auto out = t.translate_incoming_message(c.request);
    EXPECT_FALSE(out.page.has_value()) << c.text;
    ASSERT_TRUE(out.agent_reply.has_value()) << c.text;
    // The reply is compared whole: the request's id and the error, with nothing else beside them.
    EXPECT_EQ(*out.agent_reply, (Json{{"id", "x"}, {"error", {{"code", -32602}, {"message", c.text}}}}));
    // No record: an answer for the id passes through untranslated.
    EXPECT_EQ(t.translate_answer("x", J(R"({"decision":"decline"})")), J(R"({"decision":"decline"})"));
  }
  // A notification (no id) cannot be answered and is simply dropped.
  AcpTranslator t(AgentKind::grok, &fixed_clock);
  auto out = t.translate_incoming_message(J(R"({"method":"session/request_permission","params":{}})"));
  EXPECT_FALSE(out.page || out.agent_reply);
}

TEST(AcpAgentRequests, a_second_request_with_the_same_id_replaces_the_first) {
  AcpTranslator t(AgentKind::cursor, &fixed_clock);
  create_session(t, "s", "/w");
  // The plan request below names no session, so it goes to the one that is running, which this
  // turn provides.
  start_turn(t, "s", "go");
  t.translate_incoming(permission(1, R"({"toolCallId":"c"})", kAllOptions));
  // The string "1" and the number 1 are the same id here. The accept then gives the plan's outcome
  // "accepted" and not the option "o1", so the later record is the one in force.
  t.translate_incoming(J(R"({"id":"1","method":"cursor/create_plan","params":{}})"));
  EXPECT_EQ(t.translate_answer(1, J(R"({"decision":"accept"})")), J(R"({"outcome":{"outcome":"accepted"}})"));
}

TEST(AcpAgentRequests, plan_approval_is_rejected_only_by_decline) {
  AcpTranslator t(AgentKind::cursor, &fixed_clock);
  create_session(t, "s", "/w");
  const std::string turn = start_turn(t, "s", "go");
  // The name is an object on purpose: it becomes the reason as it is, without being turned into
  // text.
  auto out = t.translate_incoming(J(R"({"id":3,"method":"cursor/create_plan","params":{"name":{"n":1}}})"));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ((*out)["params"], (Json{{"threadId", "s"},
                                    {"turnId", turn},
                                    {"itemId", "cursor-plan"},
                                    {"reason", {{"n", 1}}},
                                    {"command", "Cursor 请求确认计划"},
                                    {"availableDecisions", {"accept", "decline"}},
                                    {"startedAtMs", kFixedMs}}));
  // Unlike a permission, where cancel picks a reject option, a plan counts as accepted for cancel
  // and even for null.
  const std::pair<const char*, const char*> answers[] = {
      {R"({"decision":"decline"})", "rejected"},
      {R"({"decision":"cancel"})", "accepted"},
      {R"({"decision":"accept"})", "accepted"},
      {"null", "accepted"},
  };
  for (const auto& [answer, expected] : answers) {
    // All four answers go to the one request with id 3, which works because its record is kept
    // until it is forgotten.
    EXPECT_EQ(t.translate_answer(3, J(answer)), (Json{{"outcome", {{"outcome", expected}}}})) << answer;
  }
}

// One translator goes through the stages in order: no session, a session without turns, then a
// session with a running turn. Moving a step changes what the ones after it find.
TEST(AcpAgentRequests, plan_and_question_requests_find_a_thread_or_produce_nothing) {
  AcpTranslator t(AgentKind::cursor, &fixed_clock);
  // No session at all: the agent is told so, and nothing is kept.
  auto refused = t.translate_incoming_message(J(R"({"id":1,"method":"cursor/create_plan","params":{}})"));
  EXPECT_FALSE(refused.page.has_value());
  ASSERT_TRUE(refused.agent_reply.has_value());
  EXPECT_EQ((*refused.agent_reply)["error"]["message"], "找不到 Cursor 会话");
  EXPECT_EQ(t.translate_answer(1, J(R"({"decision":"decline"})")), J(R"({"decision":"decline"})"));
  // A session without turns gives no turn id either.
  create_session(t, "a", "/w");
  refused = t.translate_incoming_message(J(R"({"id":2,"method":"cursor/ask_question","params":{"sessionId":"a"}})"));
  EXPECT_FALSE(refused.page.has_value());
  ASSERT_TRUE(refused.agent_reply.has_value());
  EXPECT_EQ((*refused.agent_reply)["error"]["message"], "Cursor 会话没有任务: a");
  // Without a session id the running session is taken.
  create_session(t, "b", "/w");
  const std::string turn = start_turn(t, "b", "go");
  // The toolCallId is a number, which a permission request does not allow; here it is handed on as
  // the item id unchanged. Missing questions become an empty list.
  auto out = t.translate_incoming(J(R"({"id":3,"method":"cursor/ask_question","params":{"toolCallId":9}})"));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ((*out)["params"], (Json{{"threadId", "b"}, {"turnId", turn}, {"itemId", 9}, {"questions", Json::array()}}));
  // Messages without id or params are ignored.
  EXPECT_FALSE(t.translate_incoming(J(R"({"method":"cursor/ask_question","params":{}})")).has_value());
  EXPECT_FALSE(t.translate_incoming(J(R"({"id":4,"method":"cursor/create_plan"})")).has_value());
  // The page gets nothing for a request without params, but the agent still gets an error, since
  // the request has an id to answer.
  EXPECT_TRUE(t.translate_incoming_message(J(R"({"id":4,"method":"cursor/create_plan"})")).agent_reply.has_value());
}

TEST(AcpAgentRequests, question_answers_are_matched_back_by_label_or_id) {
  // Option "m" has no label and the last question has no id. The page is shown neither, yet "m"
  // can still be named by its id in an answer.
  const char* questions =
      R"([{"id":"q1","prompt":"Sure?","options":[{"id":"y","label":"Yes"},{"id":"n","label":"No"},{"id":"m"}]},
                              {"id":"q2","prompt":"Other?"},{"prompt":"no id"}])";
  struct Case {
    const char* answer;
    const char* expected;
  };
  // "Yes" is found by its label and gives "y"; "n" and "m" are found by id, and the number 4 is
  // dropped. A question the answer does not mention is left out, while one with an empty list
  // stays with no options chosen. If nothing usable is left, the outcome is "skipped".
  const Case cases[] = {
      {R"({"answers":{"q1":{"answers":["Yes"]}}})",
       R"({"outcome":{"outcome":"answered","answers":[{"questionId":"q1","selectedOptionIds":["y"]}]}})"},
      {R"({"answers":{"q1":{"answers":["n","m",4]},"q2":{"answers":[]}}})",
       R"({"outcome":{"outcome":"answered","answers":[{"questionId":"q1","selectedOptionIds":["n","m"]},
                                                      {"questionId":"q2","selectedOptionIds":[]}]}})"},
      {R"({"answers":{"q1":{"answers":[]}}})",
       R"({"outcome":{"outcome":"answered","answers":[{"questionId":"q1","selectedOptionIds":[]}]}})"},
      {R"({})", R"({"outcome":{"outcome":"skipped"}})"},
      {R"({"answers":[]})", R"({"outcome":{"outcome":"skipped"}})"},
      {R"({"answers":{"q1":{"answers":"Yes"}}})", R"({"outcome":{"outcome":"skipped"}})"},
      {R"("Yes")", R"({"outcome":{"outcome":"skipped"}})"},
  };
  for (const auto& c : cases) {
    AcpTranslator t(AgentKind::cursor, &fixed_clock);
    create_session(t, "s", "/w");
    start_turn(t, "s", "go");
    Json request = {
        {"id", "q"}, {"method", "cursor/ask_question"}, {"params", {{"sessionId", "s"}, {"questions", J(questions)}}}};
    auto out = t.translate_incoming(request);
    ASSERT_TRUE(out.has_value());
    // The page's form has a fixed header and both flags false. A question without options gets an
    // empty list rather than no list.
    EXPECT_EQ((*out)["params"]["questions"], J(R"([
        {"id":"q1","header":"Cursor 需要确认","question":"Sure?","isOther":false,"isSecret":false,
         "options":[{"label":"Yes","description":""},{"label":"No","description":""}]},
        {"id":"q2","header":"Cursor 需要确认","question":"Other?","isOther":false,"isSecret":false,"options":[]}])"));
    EXPECT_EQ(t.translate_answer("q", J(c.answer)), J(c.expected)) << c.answer;
  }
}

// The session has a running turn, so the requests fail for the kind of agent alone and not for
// want of a thread.
TEST(AcpAgentRequests, cursor_extensions_mean_nothing_to_grok) {
  AcpTranslator t(AgentKind::grok, &fixed_clock);
  create_session(t, "s", "/w");
  start_turn(t, "s", "go");
  EXPECT_FALSE(
      t.translate_incoming(J(R"({"id":1,"method":"cursor/create_plan","params":{"sessionId":"s"}})")).has_value());
  EXPECT_FALSE(
      t.translate_incoming(J(R"({"id":2,"method":"cursor/ask_question","params":{"sessionId":"s"}})")).has_value());
  // Nothing was recorded: answers pass unchanged.
  EXPECT_EQ(t.translate_answer(1, J(R"({"decision":"decline"})")), J(R"({"decision":"decline"})"));
}

TEST(AcpAgentRequests, messages_that_are_not_requests_or_updates_give_nothing) {
  AcpTranslator t(AgentKind::cursor, &fixed_clock);
  // Values that are not objects, a method that is not a string, a response, and methods the
  // translator does not turn into anything for the page.
  for (const char* m : {R"(null)", R"([])", R"("session/update")", R"({"method":5})", R"({"id":1,"result":{}})",
                        R"({"method":"fs/read_text_file","id":1,"params":{}})", R"({"method":"session/cancel"})"}) {
    EXPECT_FALSE(t.translate_incoming(J(m)).has_value()) << m;
  }
}

}  // namespace
}  // namespace quellmar::protocol::testing
