// The page's requests as the ACP translator forwards, answers or refuses them.

#include "acp_support.hpp"

namespace quellmar::protocol::testing {
namespace {

using Forward = RequestTranslation::Forward;
using Respond = RequestTranslation::Respond;
using Notify = RequestTranslation::Notify;
using Fail = RequestTranslation::Fail;

// One request of the page and what must come of it, as JSON so that a table
// can hold every variant: {"forward": {method, params, early?}},
// {"respond": result}, {"notify": {method, params, result}}, {"fail": text}.
struct Case {
  AgentKind kind;
  const char* method;
  const char* params;
  const char* expected;
};

Json describe(const RequestTranslation& tr) {
  return std::visit(
      [](const auto& a) -> Json {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, Forward>) {
          Json f = {{"method", a.method}, {"params", a.params}};
          if (a.early) f["early"] = *a.early;
          return {{"forward", f}};
        } else if constexpr (std::is_same_v<T, Respond>) {
          return {{"respond", a.result}};
        } else if constexpr (std::is_same_v<T, Notify>) {
          return {{"notify", {{"method", a.method}, {"params", a.params}, {"result", a.result}}}};
        } else {
          return {{"fail", a.text}};
        }
      },
      tr.action);
}

TEST(AcpRequests, every_page_method_is_forwarded_answered_or_refused_as_the_table_says) {
  constexpr auto C = AgentKind::cursor;
  constexpr auto G = AgentKind::grok;
  const Case cases[] = {
      {C, "cursor/initialize", R"({"protocolVersion":1})",
       R"({"forward":{"method":"initialize","params":{"protocolVersion":1}}})"},
      {G, "grok/authenticate", R"({"methodId":"k"})",
       R"({"forward":{"method":"authenticate","params":{"methodId":"k"}}})"},
      // Only the translator's own kind id is its handshake.
      {G, "cursor/initialize", "{}", R"({"fail":"Grok ACP 暂不支持 cursor/initialize"})"},
      {C, "grok/authenticate", "{}", R"({"fail":"Cursor ACP 暂不支持 grok/authenticate"})"},
      {C, "model/list", R"({"limit":5})",
       R"({"forward":{"method":"quellmar/cursor/models/list","params":{"limit":5}}})"},
      {G, "model/list", "{}",
       R"({"respond":{"data":[{"id":"auto","model":"auto","displayName":"Auto","description":"由 Grok 自动选择模型","isDefault":true,"supportedReasoningEfforts":[]}]}})"},
      {G, "skills/list", R"({"cwds":[]})", R"({"respond":{"data":[]}})"},
      {C, "thread/start", R"({"cwd":" /w ","model":"m"})",
       R"({"forward":{"method":"session/new","params":{"cwd":" /w ","mcpServers":[]}}})"},
      {C, "thread/start", R"({"cwd":""})", R"({"fail":"Cursor 会话需要工作目录"})"},
      {G, "thread/start", R"({"cwd":7})", R"({"fail":"Grok 会话需要工作目录"})"},
      {C, "thread/list", R"({"limit":100,"cursor":"next"})",
       R"({"forward":{"method":"session/list","params":{"cursor":"next"}}})"},
      {C, "thread/list", "[]", R"({"forward":{"method":"session/list","params":{"cursor":null}}})"},
      {C, "thread/read", "{}", R"({"fail":"ACP 参数缺少 threadId"})"},
      {C, "thread/resume", R"({"threadId":""})", R"({"fail":"ACP 参数缺少 threadId"})"},
      {C, "thread/read", R"({"threadId":"ghost","cwd":"   "})", R"({"fail":"找不到 Cursor 会话: ghost"})"},
      {C, "thread/read", R"({"threadId":"t","cwd":" /p "})",
       R"({"forward":{"method":"session/load","params":{"sessionId":"t","cwd":"/p","mcpServers":[]}}})"},
      {C, "turn/start", R"({"input":[]})", R"({"fail":"ACP 参数缺少 threadId"})"},
      {G, "turn/start", R"({"threadId":"nope"})", R"({"fail":"找不到 Grok 会话: nope"})"},
      {C, "turn/interrupt", R"({"threadId":"s","turnId":"x"})",
       R"({"notify":{"method":"session/cancel","params":{"sessionId":"s"},"result":{}}})"},
      {C, "turn/interrupt", R"({"threadId":5})", R"({"fail":"ACP 参数缺少 threadId"})"},
      {C, "quellmar/anything", R"({"a":1})", R"({"forward":{"method":"quellmar/anything","params":{"a":1}}})"},
      {C, "quellmar", "{}", R"({"fail":"Cursor ACP 暂不支持 quellmar"})"},
      {C, "Thread/Start", "{}", R"({"fail":"Cursor ACP 暂不支持 Thread/Start"})"},
      {G, "turn/steer", "{}", R"({"fail":"Grok ACP 暂不支持 turn/steer"})"},
      {C, "thread/turns/list", "{}", R"({"fail":"ACP 参数缺少 threadId"})"},
      {G, "thread/turns/list", R"({"threadId":"nope","limit":5})", R"({"fail":"找不到 Grok 会话: nope"})"},
      {G, "thread/fork", "{}", R"({"fail":"Grok ACP 暂不支持 thread/fork"})"},
  };
  for (const auto& c : cases) {
    AcpTranslator t(c.kind, &fixed_clock);
    EXPECT_EQ(describe(t.translate_request(c.method, J(c.params))), J(c.expected))
        << agent_kind_id(c.kind) << " " << c.method << " " << c.params;
  }
}

Json prompt_of(const char* input) {
  AcpTranslator t(AgentKind::cursor, &fixed_clock);
  create_session(t, "s", "/w");
  auto tr = t.translate_request("turn/start", Json{{"threadId", "s"}, {"input", J(input)}});
  auto* fwd = std::get_if<Forward>(&tr.action);
  if (fwd == nullptr) return nullptr;
  return fwd->params["prompt"];
}

TEST(AcpRequests, input_items_become_prompt_blocks) {
  const std::pair<const char*, const char*> cases[] = {
      {R"([{"type":"text","text":"hi"}])", R"([{"type":"text","text":"hi"}])"},
      {R"([{"type":"image","url":"data:image/png;base64,AA"},{"type":"audio","url":"u"}])",
       R"([{"type":"resource_link","name":"attachment","uri":"data:image/png;base64,AA"},
           {"type":"resource_link","name":"attachment","uri":"u"}])"},
      // Either separator ends the name; a trailing one leaves it empty. The
      // URI is percent-encoded so no character of the path changes its meaning.
      {R"([{"type":"localImage","path":"C:\\shots\\a.png"},{"type":"localAudio","path":"/tmp/dir/"}])",
       R"([{"type":"resource_link","name":"a.png","uri":"file://C%3A%5Cshots%5Ca.png"},
           {"type":"resource_link","name":"","uri":"file:///tmp/dir/"}])"},
      {R"([{"type":"localImage","path":"/home/me/My Shots/100%?#.png"}])",
       R"([{"type":"resource_link","name":"100%?#.png","uri":"file:///home/me/My%20Shots/100%25%3F%23.png"}])"},
      {R"([{"type":"localImage","path":"/图/a.png"}])",
       R"([{"type":"resource_link","name":"a.png","uri":"file:///%E5%9B%BE/a.png"}])"},
      {R"([{"type":"skill","name":"lint","path":"/s/lint"},{"type":"skill"}])",
       R"([{"type":"text","text":"请使用技能 lint（/s/lint）。"},{"type":"text","text":"请使用技能 skill（）。"}])"},
      // Items of other shapes and items missing their member give nothing; a
      // prompt with nothing left is one empty text.
      {R"([{"type":"text"},{"type":"image","url":3},{"type":"mention"},"x",{"text":"no type"}])",
       R"([{"type":"text","text":""}])"},
      {R"([])", R"([{"type":"text","text":""}])"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(prompt_of(input), J(expected)) << input;
  }
}

TEST(AcpRequests, turn_start_records_the_turn_and_answers_at_once_with_it) {
  AcpTranslator t(AgentKind::grok, &fixed_clock);
  create_session(t, "s", "/w");
  auto tr = t.translate_request("turn/start", J(R"({"threadId":"s","clientUserMessageId":5,"input":"not a list"})"));
  auto& fwd = std::get<Forward>(tr.action);
  EXPECT_EQ(fwd.method, "session/prompt");
  EXPECT_EQ(fwd.params, J(R"({"sessionId":"s","prompt":[{"type":"text","text":""}]})"));
  ASSERT_TRUE(fwd.early.has_value());
  EXPECT_EQ(*fwd.early, J(R"({"turn":{"id":"grok-turn-1","status":"inProgress","error":null,
      "startedAt":1700000000,"completedAt":null,"durationMs":null,
      "items":[{"type":"userMessage","id":"grok-turn-1","clientId":5,"content":[]}]}})"));

  const Json thread = read_thread(t, "s");
  EXPECT_EQ(thread["status"], J(R"({"type":"active"})"));
  EXPECT_EQ(thread["preview"], "");
  ASSERT_EQ(thread["turns"].size(), 1u);
}

TEST(AcpRequests, preview_keeps_120_characters_and_survives_a_prompt_without_text) {
  AcpTranslator t(AgentKind::cursor, &fixed_clock);
  create_session(t, "s", "/w");
  std::string long_text;
  for (int i = 0; i < 200; ++i) long_text += "字";
  start_turn(t, "s", long_text);
  std::string first_120;
  for (int i = 0; i < 120; ++i) first_120 += "字";
  EXPECT_EQ(read_thread(t, "s")["preview"], first_120);

  auto tr = t.translate_request("turn/start", J(R"({"threadId":"s","input":[{"type":"image","url":"u"}]})"));
  ASSERT_TRUE(std::holds_alternative<Forward>(tr.action));
  EXPECT_EQ(read_thread(t, "s")["preview"], first_120);
}

TEST(AcpRequests, turn_ids_count_per_translator_and_failed_lookups_still_use_one) {
  AcpTranslator cursor(AgentKind::cursor, &fixed_clock);
  AcpTranslator grok(AgentKind::grok, &fixed_clock);
  create_session(cursor, "a", "/w");
  create_session(cursor, "b", "/w");
  create_session(grok, "g", "/w");
  EXPECT_EQ(start_turn(cursor, "a", "x"), "cursor-turn-1");
  EXPECT_EQ(grok.translate_request("turn/start", J(R"({"threadId":"missing"})")).action.index(), 3u);
  EXPECT_EQ(start_turn(grok, "g", "x"), "grok-turn-2");
  EXPECT_EQ(start_turn(cursor, "b", "x"), "cursor-turn-2");
}

TEST(AcpRequests, a_read_is_local_only_once_the_history_is_complete) {
  AcpTranslator t(AgentKind::cursor, &fixed_clock);
  // Listed only: every read asks the agent and starts from no turns, once
  // the load before it has ended without the history.
  auto listed = t.translate_response("thread/list", Json::object(),
                                     ResponseOutcome{J(R"({"sessions":[{"sessionId":"l","cwd":"/r"}]})")});
  ASSERT_TRUE(std::holds_alternative<Json>(listed.result));
  for (int i = 0; i < 2; ++i) {
    auto tr = t.translate_request("thread/read", J(R"({"threadId":"l"})"));
    ASSERT_TRUE(std::holds_alternative<Forward>(tr.action)) << i;
    EXPECT_EQ(std::get<Forward>(tr.action).method, "session/load");
    // While that load runs, a read shows what is there and starts no other.
    EXPECT_TRUE(std::holds_alternative<Respond>(t.translate_request("thread/read", J(R"({"threadId":"l"})")).action));
    t.translate_response("thread/read", J(R"({"threadId":"l"})"), ResponseOutcome{std::string("busy")});
  }
}

// The page opens a conversation it has just made while its first prompt goes
// out; the two reach the translator in either order. Made here, the session's
// history is complete without a turn: the read asks the agent for nothing
// whose end could close the prompt's turn before the agent answers it.
TEST(AcpRequests, a_read_of_a_session_made_here_leaves_its_first_prompts_turn_to_the_agents_answer) {
  AcpTranslator t(AgentKind::cursor, &fixed_clock);
  create_session(t, "made", "/w");
  const Json read = J(R"({"threadId":"made","cwd":"/w"})");
  auto tr = t.translate_request("thread/read", read);
  const std::string turn = start_turn(t, "made", "go");
  if (std::holds_alternative<Forward>(tr.action)) {
    // The agent answers the load at once: the session has no history.
    t.translate_response("thread/read", read, ResponseOutcome{J("{}")});
  }
  auto answered = t.translate_incoming(
      update("made", J(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Hi"}})")));
  ASSERT_TRUE(answered);
  EXPECT_EQ((*answered)["params"]["turnId"], turn);
  auto ended = t.translate_response("turn/start", J(R"({"threadId":"made"})"),
                                    ResponseOutcome{J(R"({"stopReason":"end_turn"})")});
  ASSERT_EQ(ended.notifications.size(), 1u);
  const Json& completed = ended.notifications[0]["params"]["turn"];
  EXPECT_EQ(completed["id"], turn);
  EXPECT_EQ(completed["status"], "completed");
  ASSERT_EQ(completed["items"].size(), 2u) << text_of(completed);
  EXPECT_EQ(completed["items"][0]["type"], "userMessage");
  EXPECT_EQ(completed["items"][1]["text"], "Hi");
  EXPECT_TRUE(std::holds_alternative<Respond>(tr.action));
}

TEST(AcpRequests, a_session_without_a_directory_cannot_load) {
  AcpTranslator t(AgentKind::cursor, &fixed_clock);
  // Listed without a directory: known, but no history can be asked for.
  t.translate_response("thread/list", Json::object(), ResponseOutcome{J(R"({"sessions":[{"sessionId":"u"}]})")});
  auto tr = t.translate_request("thread/read", J(R"({"threadId":"u"})"));
  EXPECT_EQ(describe(tr),
            (Json{{"fail", "Cursor 会话缺少工作目录，无法加载历史。请从带项目目录的任务重新打开，或新建会话"}}));
  // A read that names a directory gives the session one and can load.
  tr = t.translate_request("thread/read", J(R"({"threadId":"u","cwd":"/here"})"));
  EXPECT_EQ(describe(tr),
            J(R"({"forward":{"method":"session/load","params":{"sessionId":"u","cwd":"/here","mcpServers":[]}}})"));
}

}  // namespace
}  // namespace quellmar::protocol::testing
