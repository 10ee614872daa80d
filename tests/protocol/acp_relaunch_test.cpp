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
