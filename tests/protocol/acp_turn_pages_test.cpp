// Listing a conversation's turns a page at a time: the page reads a long
// conversation newest first and follows the cursor back, and the translator
// serves it from the history it holds (loading that first when it has none).

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include "acp_support.hpp"

namespace quellmar::protocol::testing {
namespace {

using Forward = RequestTranslation::Forward;
using Respond = RequestTranslation::Respond;
using Fail = RequestTranslation::Fail;

// A session of turns t1 … t7, oldest first.
AcpSession seven_turns() {
  AcpSession session = acp::new_session(AgentKind::cursor, "s", "/r", true, kFixedSecs);
  for (int n = 1; n <= 7; ++n) {
    AcpTurn turn;
    turn.id = "t" + std::to_string(n);
    turn.status = "completed";
    session.turns.push_back(std::move(turn));
  }
  return session;
}

// The ids of a listing's turns, and its next cursor ("-" for null).
std::string ids_of(const Json& page) {
  std::string out;
  for (const Json& turn : page["data"]) out += turn["id"].get<std::string>() + " ";
  const Json& next = page["nextCursor"];
  return out + "next " + (next.is_null() ? std::string("-") : next.get<std::string>());
}

TEST(AcpTurnPages, a_page_starts_at_its_cursor_and_names_where_the_next_starts) {
  const AcpSession session = seven_turns();
  const struct {
    const char* params;
    const char* expected;  // nullptr: the cursor names no turn
  } cases[] = {
      {R"({"limit":3,"sortDirection":"desc"})", "t7 t6 t5 next t4"},
      {R"({"limit":3,"sortDirection":"desc","cursor":"t4"})", "t4 t3 t2 next t1"},
      {R"({"limit":3,"sortDirection":"desc","cursor":"t1"})", "t1 next -"},
      {R"({"limit":3,"sortDirection":"asc"})", "t1 t2 t3 next t4"},
      {R"({"limit":5,"sortDirection":"asc","cursor":"t6"})", "t6 t7 next -"},
      {R"({"limit":7})", "t7 t6 t5 t4 t3 t2 t1 next -"},
      {R"({"limit":6,"cursor":null})", "t7 t6 t5 t4 t3 t2 next t1"},
      // No usable limit: the default page, here every turn.
      {R"({})", "t7 t6 t5 t4 t3 t2 t1 next -"},
      {R"({"limit":0})", "t7 t6 t5 t4 t3 t2 t1 next -"},
      {R"({"limit":-2})", "t7 t6 t5 t4 t3 t2 t1 next -"},
      {R"({"limit":"2"})", "t7 t6 t5 t4 t3 t2 t1 next -"},
      {R"({"limit":18446744073709551615})", "t7 t6 t5 t4 t3 t2 t1 next -"},
      {R"({"cursor":"t9"})", nullptr},
      {R"({"cursor":"T4"})", nullptr},
      {R"({"cursor":4})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    auto page = acp::turn_page(session, J(c.params));
    if (c.expected == nullptr) {
      EXPECT_FALSE(page.has_value()) << text_of(*page);
    } else {
      ASSERT_TRUE(page.has_value());
      EXPECT_EQ(ids_of(*page), c.expected);
    }
  }
  // A page holds whole turn objects, as a thread read gives them.
  EXPECT_EQ((*acp::turn_page(session, J(R"({"limit":1})")))["data"][0], acp::turn_json(session.turns.back()));
  // A limit far beyond the cap gives at most the cap.
  AcpSession big = acp::new_session(AgentKind::cursor, "b", "/r", true, kFixedSecs);
  big.turns.resize(acp::kMaxTurnPage + 5);
  for (std::size_t i = 0; i < big.turns.size(); ++i) big.turns[i].id = "b" + std::to_string(i);
  EXPECT_EQ((*acp::turn_page(big, J(R"({"limit":5000})")))["data"].size(), acp::kMaxTurnPage);
  EXPECT_EQ(ids_of(*acp::turn_page(acp::new_session(AgentKind::cursor, "e", "/r", true, kFixedSecs), J("{}"))),
            "next -");
}

constexpr std::string_view kThread = R"({"threadId":"s","cwd":"/r"})";

Json chunk(std::string_view kind, const std::string& text) {
  return update("s", Json{{"sessionUpdate", kind}, {"content", {{"type", "text"}, {"text", text}}}});
}

// A translator that knows session "s" only from the agent's list.
void list_session(AcpTranslator& t) {
  t.translate_response("thread/list", J("{}"), ResponseOutcome{J(R"({"sessions":[{"sessionId":"s","cwd":"/r"}]})")});
}

// The agent replays `turns` turns without marking where they end, as agents
// that follow the protocol do: a prompt, a tool call on every third, an answer.
void replay(AcpTranslator& t, int turns) {
  for (int n = 1; n <= turns; ++n) {
    t.translate_incoming(chunk("user_message_chunk", "问 " + std::to_string(n)));
    if (n % 3 == 0) {
      t.translate_incoming(update("s", Json{{"sessionUpdate", "tool_call"},
                                            {"toolCallId", "call" + std::to_string(n)},
                                            {"title", "Read"},
                                            {"status", "completed"}}));
    }
    t.translate_incoming(chunk("agent_message_chunk", "答 " + std::to_string(n)));
  }
}

Json listing(std::string_view direction, int limit, const Json& cursor) {
  Json params = J(kThread);
  params["sortDirection"] = direction;
  params["limit"] = limit;
  params["itemsView"] = "full";
  if (!cursor.is_null()) params["cursor"] = cursor;
  return params;
}

Json respond_of(const RequestTranslation& tr) {
  const auto* respond = std::get_if<Respond>(&tr.action);
  if (respond == nullptr) {
    ADD_FAILURE() << "not answered from memory";
    return Json::object();
  }
  return respond->result;
}

TEST(AcpTurnPages, following_the_cursor_gives_every_turn_once_while_new_turns_come_in) {
  constexpr int kTurns = 250;
  AcpTranslator t(AgentKind::grok, &fixed_clock);
  list_session(t);
  // The page opens the conversation without its turns: the agent replays it
  // whole, and the answer carries none of them.
  auto opened = t.translate_request("thread/resume", J(R"({"threadId":"s","cwd":"/r","excludeTurns":true})"));
  ASSERT_TRUE(std::holds_alternative<Forward>(opened.action));
  replay(t, kTurns);
  auto resumed = t.translate_response("thread/resume", J(R"({"threadId":"s","cwd":"/r","excludeTurns":true})"),
                                      ResponseOutcome{J("{}")});
  const Json& thread = std::get<Json>(resumed.result)["thread"];
  EXPECT_EQ(thread["turns"], Json::array());
  EXPECT_EQ(thread["id"], "s");
  const Json whole = read_thread(t, "s")["turns"];
  ASSERT_EQ(whole.size(), static_cast<std::size_t>(kTurns));

  for (const std::string direction : {"desc", "asc"}) {
    SCOPED_TRACE(direction);
    std::vector<Json> seen;
    std::vector<std::size_t> sizes;
    Json cursor = nullptr;
    bool added = false;
    do {
      Json page = respond_of(t.translate_request("thread/turns/list", listing(direction, 100, cursor)));
      sizes.push_back(page["data"].size());
      for (const Json& turn : page["data"]) seen.push_back(turn);
      cursor = page["nextCursor"];
      // A prompt sent while older pages are still being read does not move them.
      if (!added && direction == "desc") {
        start_turn(t, "s", "新问题");
        added = true;
      }
    } while (!cursor.is_null() && sizes.size() < 10);
    // Read ascending after the new turn came in, the listing holds it too.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, direction == "desc" ? 50u : 51u}));
    if (direction == "desc") std::reverse(seen.begin(), seen.end());
    EXPECT_EQ(Json(seen), direction == "desc" ? whole : read_thread(t, "s")["turns"]);
  }
  // Turns told apart without markers: each holds its own prompt and answer.
  const Json newest =
      respond_of(t.translate_request("thread/turns/list", listing("desc", 2, nullptr)))["data"][1]["items"];
  EXPECT_EQ(newest[0]["content"][0]["text"], "问 250");
  EXPECT_EQ(newest.back()["text"], "答 250");

  // A read that declines the turns gets the thread without them.
  auto bare = respond_of(t.translate_request("thread/read", J(R"({"threadId":"s","includeTurns":false})")));
  EXPECT_EQ(bare["thread"]["turns"], Json::array());
  EXPECT_EQ(read_thread(t, "s")["turns"].size(), static_cast<std::size_t>(kTurns + 1));
}

TEST(AcpTurnPages, a_listing_loads_a_history_not_yet_held_and_answers_its_newest_page) {
  AcpTranslator t(AgentKind::cursor, &fixed_clock);
  list_session(t);
  const Json params = listing("desc", 2, nullptr);
  auto tr = t.translate_request("thread/turns/list", params);
  ASSERT_TRUE(std::holds_alternative<Forward>(tr.action));
  EXPECT_EQ(std::get<Forward>(tr.action).method, "session/load");
  replay(t, 5);
  auto loaded = t.translate_response("thread/turns/list", params, ResponseOutcome{J("{}")});
  const Json& page = std::get<Json>(loaded.result);
  ASSERT_EQ(page["data"].size(), 2u);
  EXPECT_EQ(page["data"][0]["items"][0]["content"][0]["text"], "问 5");
  EXPECT_EQ(page["data"][0]["status"], "completed");
  const Json cursor = page["nextCursor"];
  ASSERT_TRUE(cursor.is_string());
  EXPECT_EQ(respond_of(t.translate_request("thread/turns/list",
                                           listing("desc", 2, cursor)))["data"][0]["items"][0]["content"][0]["text"],
            "问 3");

  // A cursor that names no turn of the session (one from another session,
  // or from before a reload, which gives every turn a new id) is refused.
  auto stale = t.translate_request("thread/turns/list", listing("desc", 2, "cursor-turn-999999"));
  ASSERT_TRUE(std::holds_alternative<Fail>(stale.action));
  EXPECT_EQ(std::get<Fail>(stale.action).text, "Cursor 会话没有这个翻页位置: cursor-turn-999999");

  // A load that fails answers the listing with the agent's reason.
  AcpTranslator refused(AgentKind::cursor, &fixed_clock);
  list_session(refused);
  ASSERT_TRUE(std::holds_alternative<Forward>(refused.translate_request("thread/turns/list", params).action));
  auto failed = refused.translate_response("thread/turns/list", params, ResponseOutcome{std::string("gone")});
  EXPECT_EQ(std::get<std::string>(failed.result), "Cursor 读取会话历史失败: gone");
}

}  // namespace
}  // namespace quellmar::protocol::testing
