// Sessions across a relaunch of the agent: a new process (its initialize)
// holds none of the sessions of the one before, so a prompt or a cancel in
// one of them is preceded by a load (or a resume) in the new process, whose
// replay leaves the turns in memory as they are.

#include <gtest/gtest.h>

#include "acp_support.hpp"

namespace quellmar::protocol::testing {
namespace {

constexpr std::string_view kLoads = R"({"protocolVersion":1,"agentCapabilities":{"loadSession":true}})";
constexpr std::string_view kResumes =
    R"({"protocolVersion":1,"agentCapabilities":{"loadSession":true,"sessionCapabilities":{"resume":{}}}})";

/// The handshake of a new agent process that answers initialize with `result`.
void initialize(AcpTranslator& t, std::string_view result) {
  const std::string method = std::string(agent_kind_id(AgentKind::cursor)) + "/initialize";
  (void)t.translate_request(method, Json::object());
  (void)t.translate_response(method, Json::object(), ResponseOutcome{J(result)});
}

/// A session "s" in /w with one finished turn, made by the first process.
std::string session_with_a_turn(AcpTranslator& t, std::string_view capabilities) {
  initialize(t, capabilities);
  create_session(t, "s", "/w");
  const std::string turn = start_turn(t, "s", "first");
  t.translate_incoming(
      update("s", J(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"A"}})")));
  (void)t.translate_response("turn/start", J(R"({"threadId":"s"})"),
                             ResponseOutcome{J(R"({"stopReason":"end_turn"})")});
  return turn;
}

TEST(AcpRelaunch, a_session_of_an_earlier_process_is_taken_up_again_before_a_prompt_or_cancel) {
  struct Case {
    const char* name;
    std::string_view capabilities;
    const char* method;  // what the new process is asked
  } cases[] = {
      {"loads", kLoads, "session/load"},
      {"resumes", kResumes, "session/resume"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AcpTranslator t(AgentKind::cursor, &fixed_clock);
    const std::string first_turn = session_with_a_turn(t, c.capabilities);
    // The process that made it holds it: nothing to take up.
    EXPECT_FALSE(t.attach_request("turn/start", "s"));

    initialize(t, c.capabilities);
    // Reads are answered from memory; only what reaches the session asks.
    EXPECT_FALSE(t.attach_request("thread/read", "s"));
    EXPECT_FALSE(t.attach_request("turn/start", "unknown"));
    auto attach = t.attach_request("turn/interrupt", "s");
    ASSERT_TRUE(attach);
    EXPECT_EQ(attach->method, c.method);
    EXPECT_EQ(attach->params, J(R"({"sessionId":"s","cwd":"/w","mcpServers":[]})"));
    // The agent replays the session while it loads: none of it is news, save
    // what describes the session.
    EXPECT_FALSE(t.translate_incoming(
        update("s", J(R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"first"}})"))));
    EXPECT_FALSE(t.translate_incoming(
        update("s", J(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"A"}})"))));
    EXPECT_FALSE(t.translate_text_chunk({ProviderProtocol::TextChunk::Kind::answer, "s", "A", std::nullopt}).page);
    EXPECT_TRUE(t.translate_incoming(update("s", J(R"({"sessionUpdate":"session_info_update","title":"T"})"))));
    const std::string attach_method(ProviderProtocol::kAttachMethod);
    auto attached = t.translate_response(attach_method, J(R"({"threadId":"s"})"), ResponseOutcome{Json::object()});
    EXPECT_TRUE(std::holds_alternative<Json>(attached.result));
    EXPECT_TRUE(attached.notifications.empty());
    EXPECT_FALSE(t.attach_request("turn/start", "s"));

    // The memory is as it was, and the follow-up goes on from it.
    const std::string next = start_turn(t, "s", "again");
    const Json thread = read_thread(t, "s");
    ASSERT_EQ(thread["turns"].size(), 2u);
    EXPECT_EQ(thread["turns"][0]["id"], first_turn);
    EXPECT_EQ(thread["turns"][0]["items"].size(), 2u);
    EXPECT_EQ(thread["turns"][1]["id"], next);
    EXPECT_EQ(thread["name"], "T");
  }
}

// An agent that answers the load first replays after it, before the prompt
// that set the load off is sent or while it waits to be: the replay repeats
// the turns in memory and is dropped as one before the answer is; the
// prompt's own answer goes to its turn, never glued to an old one.
TEST(AcpRelaunch, a_replay_after_the_loads_answer_is_dropped_and_the_prompt_keeps_its_own_turn) {
  for (const bool prompt_first : {true, false}) {
    SCOPED_TRACE(prompt_first ? "replayed while the prompt waits" : "replayed before the prompt is sent");
    AcpTranslator t(AgentKind::cursor, &fixed_clock);
    (void)session_with_a_turn(t, kLoads);
    (void)start_turn(t, "s", "second");
    t.translate_incoming(update("s", J(R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"Read"})")));
    t.translate_incoming(
        update("s", J(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Hello from"}})")));
    t.translate_incoming(
        update("s", J(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":" ACP"}})")));
    (void)t.translate_response("turn/start", J(R"({"threadId":"s"})"),
                               ResponseOutcome{J(R"({"stopReason":"end_turn"})")});
    const Json before = read_thread(t, "s")["turns"];

    initialize(t, kLoads);
    ASSERT_TRUE(t.attach_request("turn/start", "s"));
    const std::string attach_method(ProviderProtocol::kAttachMethod);
    (void)t.translate_response(attach_method, J(R"({"threadId":"s"})"), ResponseOutcome{Json::object()});
    std::string live;
    if (prompt_first) live = start_turn(t, "s", "third");
    // The replay, with its answers cut where the agent likes, a tool under an
    // id of its own, and answers through the relay's road.
    for (const char* body : {
             R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"first"}})",
             R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"A"}})",
             R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"sec"}})",
             R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"ond"}})",
             R"({"sessionUpdate":"tool_call","toolCallId":"replay_2","title":"Read","status":"completed"})",
             R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Hello"}})",
         }) {
      EXPECT_FALSE(t.translate_incoming(update("s", J(body)))) << body;
    }
    EXPECT_FALSE(
        t.translate_text_chunk({ProviderProtocol::TextChunk::Kind::answer, "s", " from ACP", std::nullopt}).page);
    // The agent goes quiet: the prompt is written, now or once it was held.
    t.set_settle_times({std::chrono::milliseconds(0), std::chrono::milliseconds(0)});
    if (!prompt_first) live = start_turn(t, "s", "third");
    if (prompt_first) {
      EXPECT_EQ(t.release_prompt("s", live).step, ProviderProtocol::PromptRelease::Step::send);
    }
    // The prompt's own answer, the same words as an old one.
    for (const char* piece : {"Hello", " from", " ACP"}) {
      const auto said = t.translate_text_chunk({ProviderProtocol::TextChunk::Kind::answer, "s", piece, std::nullopt});
      ASSERT_TRUE(said.page) << piece;
      EXPECT_EQ(J(*said.page)["params"]["turnId"], live);
    }
    (void)t.translate_response("turn/start", J(R"({"threadId":"s"})"),
                               ResponseOutcome{J(R"({"stopReason":"end_turn"})")});
    const Json turns = read_thread(t, "s")["turns"];
    ASSERT_EQ(turns.size(), 3u) << text_of(turns);
    EXPECT_EQ(turns[0], before[0]);
    EXPECT_EQ(turns[1], before[1]);
    EXPECT_EQ(turns[2]["id"], live);
    ASSERT_EQ(turns[2]["items"].size(), 2u) << text_of(turns[2]);
    EXPECT_EQ(turns[2]["items"][0]["content"][0]["text"], "third");
    EXPECT_EQ(turns[2]["items"][1]["text"], "Hello from ACP");
  }
}

TEST(AcpRelaunch, a_failed_take_up_says_why_and_is_tried_again_next_time) {
  AcpTranslator t(AgentKind::cursor, &fixed_clock);
  (void)session_with_a_turn(t, kLoads);
  initialize(t, kLoads);
  ASSERT_TRUE(t.attach_request("turn/start", "s"));
  const std::string attach_method(ProviderProtocol::kAttachMethod);
  auto failed = t.translate_response(attach_method, J(R"({"threadId":"s"})"),
                                     ResponseOutcome{std::string("No previous sessions found for this project.")});
  ASSERT_TRUE(std::holds_alternative<std::string>(failed.result));
  EXPECT_EQ(std::get<std::string>(failed.result), "Cursor 无法继续会话: No previous sessions found for this project.");
  // Updates count again once the load is over, and the next prompt asks anew.
  EXPECT_TRUE(t.translate_incoming(
      update("s", J(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"late"}})"))));
  EXPECT_TRUE(t.attach_request("turn/start", "s"));
}

TEST(AcpRelaunch, sessions_the_new_process_made_loaded_or_spoke_of_need_nothing) {
  AcpTranslator t(AgentKind::cursor, &fixed_clock);
  (void)session_with_a_turn(t, kLoads);
  t.translate_response("thread/list", Json::object(),
                       ResponseOutcome{J(R"({"sessions":[{"sessionId":"listed","cwd":"/w"}]})")});
  initialize(t, kLoads);
  // Made by the new process.
  create_session(t, "fresh", "/w");
  EXPECT_FALSE(t.attach_request("turn/start", "fresh"));
  // Loaded whole by a read.
  (void)t.translate_request("thread/read", J(R"({"threadId":"listed"})"));
  (void)t.translate_response("thread/read", J(R"({"threadId":"listed"})"), ResponseOutcome{Json::object()});
  EXPECT_FALSE(t.attach_request("turn/start", "listed"));
  // First heard of from the agent, or prompted in by a paired device.
  t.translate_incoming(update("spoken", J(R"({"sessionUpdate":"available_commands_update","availableCommands":[]})")));
  EXPECT_FALSE(t.attach_request("turn/start", "spoken"));
  t.device_request_sent(J(R"({"method":"session/prompt","params":{"sessionId":"s","prompt":[]}})"));
  EXPECT_FALSE(t.attach_request("turn/start", "s"));
  // An agent that offers neither load nor resume is sent the prompt as it is.
  initialize(t, R"({"protocolVersion":1,"agentCapabilities":{}})");
  EXPECT_FALSE(t.attach_request("turn/start", "fresh"));
}

}  // namespace
}  // namespace quellmar::protocol::testing
