// The translator is called from the page's command tasks and the agent's
// reader at once; its state must come out whole.

#include <set>
#include <thread>

#include "acp_support.hpp"

namespace quellmar::protocol::testing {
namespace {

// Each worker runs whole turns in a session of its own on the one shared translator, so what a
// turn should hold is known even though the order between threads is not.
TEST(AcpConcurrency, prompts_updates_and_answers_from_several_threads_keep_every_turn) {
  AcpTranslator t(AgentKind::cursor, &fixed_clock);
  constexpr int kThreads = 4;
  constexpr int kTurns = 200;
  for (int i = 0; i < kThreads; ++i) create_session(t, "s" + std::to_string(i), "/w");

  std::vector<std::thread> workers;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value, since the loop changes it while the workers run.
    workers.emplace_back([&t, i] {
      const std::string session = "s" + std::to_string(i);
      for (int k = 0; k < kTurns; ++k) {
        t.translate_request("turn/start", Json{{"threadId", session}, {"input", Json::array()}});
        t.translate_incoming(
            update(session, J(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}})")));
        // Ids such as "s2-17" differ across threads and turns, so no worker can replace or forget
        // another's record.
        const Json id = session + "-" + std::to_string(k);
        Json request = {{"id", id}, {"method", "session/request_permission"}};
        request["params"] = {{"sessionId", session},
                             {"toolCall", {{"toolCallId", "c"}}},
                             {"options", J(R"([{"optionId":"o","kind":"allow_once"}])")}};
        t.translate_incoming(std::move(request));
        const Json answer = t.translate_answer(id, Json{{"decision", "accept"}});
        if (answer != J(R"({"outcome":{"outcome":"selected","optionId":"o"}})")) ADD_FAILURE() << answer;
        t.forget_agent_request(id);
        // Ends the turn before the next one starts, which is why every turn must read as completed
        // below.
        t.translate_response("turn/start", Json{{"threadId", session}},
                             ResponseOutcome{Json{{"stopReason", "end_turn"}}});
      }
    });
  }
  // Meanwhile the page lists the threads.
  workers.emplace_back([&t] {
    for (int k = 0; k < 50; ++k) t.translate_response("thread/list", Json::object(), ResponseOutcome{Json::object()});
  });
  // Joined before reading, so the checks see the final state.
  for (auto& w : workers) w.join();

  std::set<std::string> ids;
  for (int i = 0; i < kThreads; ++i) {
    const Json thread = read_thread(t, "s" + std::to_string(i));
    ASSERT_EQ(thread["turns"].size(), static_cast<std::size_t>(kTurns));
    for (const auto& turn : thread["turns"]) {
      EXPECT_EQ(turn["status"], "completed");
      // A chunk that was lost or landed in another turn would change this count.
      EXPECT_EQ(turn["items"].size(), 2u);
      ids.insert(turn["id"].get<std::string>());
    }
  }
  // The set drops duplicates, so 4 * 200 = 800 entries mean that no two turns share an id, also
  // across sessions.
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kTurns));
}

}  // namespace
}  // namespace quellmar::protocol::testing
