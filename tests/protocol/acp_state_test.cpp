// The translator's records rendered as threads and turns, and the small text
// readings they rely on.

#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "acp_support.hpp"

namespace quellmar::protocol::testing {
namespace {

TEST(AcpState, agent_times_are_read_as_seconds) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"1000000000000", 1'000'000'000'000ULL},
      {"1000000000001", 1'000'000'000ULL},
      {R"("  1000000000001 ")", 1'000'000'000ULL},
      {R"("+42")", 42},
      {R"("0")", 0},
      {"0", 0},
      {R"("-5")", std::nullopt},
      {"-5", std::nullopt},
      {"12.5", std::nullopt},
      {R"("12.5")", std::nullopt},
      {R"("abc")", std::nullopt},
      {R"("")", std::nullopt},
      {R"("+")", std::nullopt},
      {R"("99999999999999999999")", std::nullopt},  // overflows 64 bits
      {"true", std::nullopt},
      {"null", std::nullopt},
      {R"({"t":1})", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    const Json value = J(text);
    EXPECT_EQ(acp::session_timestamp(&value), expected) << text;
  }
  EXPECT_EQ(acp::session_timestamp(nullptr), std::nullopt);
  const Json signed_value = Json(static_cast<std::int64_t>(7));
  EXPECT_EQ(acp::session_timestamp(&signed_value), 7u);
}

TEST(AcpState, turn_objects_report_duration_only_once_ended) {
  AcpTurn turn;
  turn.id = "t";
  turn.started_at = 100;
  EXPECT_EQ(acp::turn_json(turn), J(R"({"id":"t","items":[],"status":"inProgress","error":null,
      "startedAt":100,"completedAt":null,"durationMs":null})"));
  turn.completed_at = 100;
  EXPECT_EQ(acp::turn_json(turn)["durationMs"], 0);
  turn.completed_at = 90;  // a clock that went back
  EXPECT_EQ(acp::turn_json(turn)["durationMs"], 0);
  turn.completed_at = 103;
  EXPECT_EQ(acp::turn_json(turn)["durationMs"], 3000);
  turn.started_at = 0;
  turn.completed_at = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(acp::turn_json(turn)["durationMs"], std::numeric_limits<std::uint64_t>::max());
}

TEST(AcpState, thread_objects_carry_every_member) {
  AcpSession s = acp::new_session(AgentKind::grok, "id", "", true, 50);
  s.updated_at = 60;
  AcpTurn a, b;
  a.id = "a";
  a.status = "failed";
  b.id = "b";
  s.turns = {a, b};
  const Json thread = acp::thread_json(s, AgentKind::grok);
  EXPECT_EQ(thread["provider"], "grok");
  EXPECT_EQ(thread["preview"], "Grok 会话");
  EXPECT_EQ(thread["name"], nullptr);
  EXPECT_EQ(thread["createdAt"], 50);
  EXPECT_EQ(thread["updatedAt"], 60);
  EXPECT_EQ(thread["recencyAt"], 60);
  EXPECT_EQ(thread["status"], J(R"({"type":"idle"})"));
  EXPECT_EQ(thread["turns"][0]["id"], "a");
  EXPECT_EQ(thread["turns"][1]["id"], "b");
  EXPECT_EQ(thread.size(), 11u);
}

TEST(AcpState, turn_items_keep_finding_their_ids_as_items_change) {
  TurnItems items;
  items.push_answer("t:m", "Hello");
  items.push_reasoning("t-thought", "Look");
  items.push(J(R"({"type":"commandExecution","id":"t:c","status":"inProgress"})"));
  items.push(J(R"({"type":"userMessage","id":"t-user","content":[]})"));
  // Answers and thoughts read as the objects the page knows.
  EXPECT_EQ(items.to_json()[0], J(R"({"type":"agentMessage","id":"t:m","text":"Hello"})"));
  EXPECT_EQ(items.to_json()[1], J(R"({"type":"reasoning","id":"t-thought","summary":[],"content":["Look"]})"));
  EXPECT_EQ(items.reasoning_count(), 1u);

  // An item exchanged for one of another kind under the same id, and one
  // found again after the ids of every other item were looked up.
  items.upsert(J(R"({"type":"dynamicToolCall","id":"t:m","status":"completed"})"));
  items.upsert(J(R"({"type":"plan","id":"t-thought","text":"- [ ] a"})"));
  EXPECT_EQ(items.reasoning_count(), 0u);
  items.find("t:c")->value()["status"] = "completed";
  const std::pair<const char*, const char*> held[] = {
      {"t:m", "dynamicToolCall"}, {"t-thought", "plan"}, {"t:c", "commandExecution"}, {"t-user", "userMessage"}};
  for (const auto& [id, type] : held) {
    SCOPED_TRACE(id);
    ASSERT_NE(items.find(id), nullptr);
    EXPECT_EQ(items.find(id)->type(), type);
  }
  EXPECT_EQ(items.find("t:x"), nullptr);
  EXPECT_EQ(items.user_message("other"), &items[3].value());

  // A copy answers from its own items once the original is gone.
  auto copy = std::make_unique<TurnItems>(items);
  items = TurnItems();
  for (const auto& [id, type] : held) {
    SCOPED_TRACE(id);
    ASSERT_NE(copy->find(id), nullptr);
    EXPECT_EQ(copy->find(id)->type(), type);
  }
  EXPECT_EQ(items.find("t:m"), nullptr);
  EXPECT_EQ(copy->to_json().size(), 4u);
}

// The same changes made to a turn's items and to a plain list of the objects
// they stand for must read the same at every step: texts that grow in place
// and away from the end of their room, pieces of their own, items exchanged
// for other kinds, seals, copies, and two turns taking turns with the room
// that a seal gives back.
class TurnModel {
 public:
  explicit TurnModel(unsigned seed) : random_(seed) {}

  void step(TurnItems& items) {
    const std::string id = "t:" + std::to_string(pick(12));
    TurnItem* found = items.find(id);
    Json* modelled = first(id);
    ASSERT_EQ(found == nullptr, modelled == nullptr) << id;
    switch (pick(9)) {
      case 0:
        items.push_answer(id, text());
        model_.push_back(Json{{"type", "agentMessage"}, {"id", id}, {"text", last_text_}});
        break;
      case 1:
        items.push_reasoning(id, text());
        model_.push_back(
            Json{{"type", "reasoning"}, {"id", id}, {"summary", Json::array()}, {"content", {last_text_}}});
        break;
      case 2:
      case 3: {
        Json item = {{"type", "dynamicToolCall"}, {"id", id}, {"output", text()}};
        if (pick(2) == 0) {
          items.push_written(id, "dynamicToolCall", json::to_text(item));
          model_.push_back(std::move(item));
        } else {
          items.upsert_written(id, "dynamicToolCall", json::to_text(item));
          modelled != nullptr ? (void)(*modelled = std::move(item)) : model_.push_back(std::move(item));
        }
        break;
      }
      case 4: {
        Json item = {{"type", "plan"}, {"id", id}, {"text", text()}};
        items.upsert(item);
        modelled != nullptr ? (void)(*modelled = std::move(item)) : model_.push_back(std::move(item));
        break;
      }
      case 5:
      case 6:
      case 7:
        // The text of an answer or thought goes on (most often the last item).
        if (found != nullptr && found->kind() == TurnItem::Kind::answer) {
          items.append_text(*found, text());
          (*modelled)["text"].get_ref<std::string&>().append(last_text_);
        } else if (found != nullptr && found->kind() == TurnItem::Kind::reasoning) {
          items.append_text(*found, text());
          (*modelled)["content"][0].get_ref<std::string&>().append(last_text_);
        } else if (found != nullptr && found->kind() == TurnItem::Kind::written) {
          (*modelled)["output"] = text();
          items.set_text(*found, json::to_text(*modelled));
        }
        break;
      default:
        items.seal();
    }
  }

  void check(const TurnItems& items) const {
    ASSERT_EQ(items.to_json(), Json(model_));
    for (const Json& item : model_) {
      const std::string& id = item["id"].get_ref<const std::string&>();
      const TurnItem* found = items.find(id);
      ASSERT_NE(found, nullptr) << id;
      EXPECT_EQ(found->type(), first_const(id)["type"].get<std::string>()) << id;
    }
  }

 private:
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }
  // Mostly a chunk's worth; now and then more than a shared block holds.
  const std::string& text() {
    const std::size_t size = pick(40) == 0 ? 20'000 + pick(50'000) : pick(300);
    last_text_.assign(size, static_cast<char>('a' + pick(26)));
    return last_text_;
  }
  Json* first(const std::string& id) {
    for (Json& item : model_) {
      if (item["id"] == id) return &item;
    }
    return nullptr;
  }
  const Json& first_const(const std::string& id) const {
    for (const Json& item : model_) {
      if (item["id"] == id) return item;
    }
    return model_.front();
  }

  std::mt19937 random_;
  std::vector<Json> model_;
  std::string last_text_;
};

TEST(AcpState, turn_items_read_as_their_objects_through_growth_seals_and_reuse) {
  for (unsigned seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    // Two turns change by turns; now and then one is copied and the copy
    // goes on in its place.
    TurnModel models[2] = {TurnModel(seed), TurnModel(seed + 100)};
    auto turns = std::make_unique<TurnItems[]>(2);
    for (int i = 0; i < 3000; ++i) {
      const int k = i % 2;
      models[k].step(turns[k]);
      if (i % 97 == 0) {
        TurnItems copy(turns[k]);
        turns[k] = TurnItems();
        turns[k] = std::move(copy);
      }
      if (i % 250 == 0 || i == 2999) {
        models[k].check(turns[k]);
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
    // A turn kept after its end reads the same once the other turn has
    // streamed into the room it gave back.
    turns[0].seal();
    const Json kept = turns[0].to_json();
    for (int i = 0; i < 200; ++i) turns[1].push_answer("x:" + std::to_string(i), std::string(900, 'z'));
    EXPECT_EQ(turns[0].to_json(), kept);
  }
}

TEST(AcpState, white_space_trimming_knows_unicode_spaces) {
  EXPECT_EQ(acp::trim_white(" \t\n x y \r\n"), "x y");
  EXPECT_EQ(acp::trim_white("\u3000中文\u00A0"), "中文");
  EXPECT_EQ(acp::trim_white("\u2003"), "");
  EXPECT_EQ(acp::trim_white("文"), "文");  // ends in bytes that are not a space
  EXPECT_EQ(acp::trim_white(""), "");
  EXPECT_TRUE(acp::is_blank(" \u3000 "));
}

TEST(AcpState, lines_split_at_line_feeds) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(acp::split_lines(""), V{});
  EXPECT_EQ(acp::split_lines("a"), V{"a"});
  EXPECT_EQ(acp::split_lines("a\n"), V{"a"});
  EXPECT_EQ(acp::split_lines("a\r\n\nb\r"), (V{"a", "", "b\r"}));
  EXPECT_EQ(acp::split_lines("\n"), V{""});
}

}  // namespace
}  // namespace quellmar::protocol::testing
