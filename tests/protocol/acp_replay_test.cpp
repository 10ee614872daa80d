// Recorded ACP conversations replayed through the translator.
//
// Each fixture is a JSON-lines transcript. Input lines are what the page and
// the agent said; the lines after each input are exactly what must come out
// of the translator for it, in order:
//   {"page_request": {"id", "method", "params"}}  the page asks
//   {"page_answer": {"id", "result"}}             the user answers an agent request
//   {"agent": message}                            the agent sends (responses carry
//                                                 the id the harness gave the request)
//   {"to_agent": message}                         expected: sent to the agent
//   {"to_page": message}                          expected: delivered to the page
// Lines starting with "#" are comments. The harness plays the connection's
// part: forwarded requests get the ids "quellmar-provider:<kind>:<n>", an
// early result answers the page at once, and an answer to an agent request is
// confirmed to the translator after it was "sent".
//
// Set QUELLMAR_REPLAY_WRITE=<dir> to write the transcripts the translator
// produced there, under the fixtures' names, for review.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "acp_support.hpp"
#include "core/json.hpp"

namespace quellmar::protocol::testing {
namespace {

namespace fs = std::filesystem;

fs::path fixture_dir() { return fs::path(QUELLMAR_TEST_DIR) / "fixtures"; }

struct Line {
  int number;
  Json value;
};

std::vector<Line> read_fixture(const fs::path& path) {
  std::ifstream in(path);
  std::vector<Line> lines;
  std::string text;
  int number = 0;
  while (std::getline(in, text)) {
    ++number;
    if (text.empty() || text[0] == '#') continue;
    auto parsed = json::parse(text);
    if (!parsed) {
      ADD_FAILURE() << path.filename() << ":" << number << ": " << parsed.error();
      continue;
    }
    lines.push_back({number, std::move(parsed).value()});
  }
  return lines;
}

// Streamed text and tool calls reach the translator either as parsed
// messages or, from the output reader, read straight from the line.
enum class Road { values, relay };

class Replay {
 public:
  Replay(AgentKind kind, Road road) : kind_(kind), road_(road), translator_(kind, &fixed_clock) {}

  // Feeds one input line and gives the lines it produced.
  std::vector<Json> feed(const Json& line) {
    std::vector<Json> out;
    if (const Json* request = member(line, "page_request")) {
      page_request(*request, out);
    } else if (const Json* answer = member(line, "page_answer")) {
      const Json& id = (*answer)["id"];
      Json result = translator_.translate_answer(id, (*answer)["result"]);
      out.push_back({{"to_agent", {{"id", id}, {"result", std::move(result)}}}});
      translator_.forget_agent_request(id);  // the writer took it
    } else if (const Json* message = member(line, "agent")) {
      agent_message(*message, out);
    } else {
      ADD_FAILURE() << "unknown input line " << text_of(line);
    }
    return out;
  }

 private:
  struct Waiting {
    Json page_id;
    std::string method;
    Json params;
    bool answered;  // by an early result
  };

  void page_request(const Json& request, std::vector<Json>& out) {
    const Json page_id = request["id"];
    const std::string method = request["method"];
    const Json params = request.value("params", Json::object());
    auto tr = translator_.translate_request(method, params);
    std::visit(
        [&](auto& action) {
          using T = std::decay_t<decltype(action)>;
          if constexpr (std::is_same_v<T, RequestTranslation::Respond>) {
            out.push_back({{"to_page", {{"id", page_id}, {"result", action.result}}}});
          } else if constexpr (std::is_same_v<T, RequestTranslation::Notify>) {
            out.push_back({{"to_agent", {{"method", action.method}, {"params", action.params}}}});
            out.push_back({{"to_page", {{"id", page_id}, {"result", action.result}}}});
          } else if constexpr (std::is_same_v<T, RequestTranslation::Fail>) {
            out.push_back({{"to_page", {{"id", page_id}, {"error", {{"message", action.text}}}}}});
          } else {
            const std::string id =
                "quellmar-provider:" + std::string(agent_kind_id(kind_)) + ":" + std::to_string(++next_);
            out.push_back({{"to_agent", {{"id", id}, {"method", action.method}, {"params", action.params}}}});
            if (action.early) out.push_back({{"to_page", {{"id", page_id}, {"result", *action.early}}}});
            waiting_.emplace(id, Waiting{page_id, method, params, action.early.has_value()});
          }
        },
        tr.action);
  }

  void agent_message(const Json& message, std::vector<Json>& out) {
    const bool is_response = message.contains("id") && !message.contains("method");
    if (!is_response && road_ == Road::relay) {
      if (auto translated = relay_.translate(translator_, text_of(message))) {
        EXPECT_TRUE(translated->handled);
        if (translated->page) {
          const Json page = Json::parse(*translated->page);
          // Written as the value writer writes it, byte for byte.
          EXPECT_EQ(*translated->page, text_of(page));
          out.push_back({{"to_page", page}});
        }
        return;
      }
    }
    if (!is_response) {
      auto translated = translator_.translate_incoming_message(message);
      for (const Json& before : translated.page_before) out.push_back({{"to_page", before}});
      if (translated.page) out.push_back({{"to_page", *translated.page}});
      if (translated.agent_reply) out.push_back({{"to_agent", *translated.agent_reply}});
      return;
    }
    auto it = waiting_.find(value_to_text(message["id"]));
    if (it == waiting_.end()) {
      ADD_FAILURE() << "response to no request: " << text_of(message);
      return;
    }
    Waiting w = std::move(it->second);
    waiting_.erase(it);
    ResponseOutcome outcome = message.contains("error")
                                  ? ResponseOutcome{message["error"].value("message", std::string())}
                                  : ResponseOutcome{message.value("result", Json(nullptr))};
    auto translated = translator_.translate_response(w.method, w.params, std::move(outcome));
    if (!w.answered) {
      if (auto* result = std::get_if<Json>(&translated.result)) {
        out.push_back({{"to_page", {{"id", w.page_id}, {"result", *result}}}});
      } else {
        out.push_back(
            {{"to_page", {{"id", w.page_id}, {"error", {{"message", std::get<std::string>(translated.result)}}}}}});
      }
    }
    for (const Json& notification : translated.notifications) out.push_back({{"to_page", notification}});
  }

  AgentKind kind_;
  Road road_;
  AcpTranslator translator_;
  RelayRoad relay_;
  int next_ = 0;
  std::map<std::string, Waiting> waiting_;
};

bool is_input(const Json& line) {
  return line.contains("page_request") || line.contains("page_answer") || line.contains("agent");
}

void replay_on(const std::string& name, AgentKind kind, Road road) {
  SCOPED_TRACE(road == Road::values ? "parsed messages" : "the relay's road");
  const auto path = fixture_dir() / name;
  ASSERT_TRUE(fs::exists(path)) << path;
  const auto lines = read_fixture(path);
  ASSERT_FALSE(lines.empty());
  std::ofstream transcript;
  if (const char* dir = std::getenv("QUELLMAR_REPLAY_WRITE")) transcript.open(fs::path(dir) / name);
  Replay r(kind, road);
  std::size_t i = 0;
  while (i < lines.size()) {
    const Line& input = lines[i++];
    if (!is_input(input.value)) {
      ADD_FAILURE() << name << ":" << input.number << ": output line with no input before it";
      continue;
    }
    const auto produced = r.feed(input.value);
    if (transcript.is_open()) {
      transcript << text_of(input.value) << "\n";
      for (const auto& p : produced) transcript << text_of(p) << "\n";
    }
    std::size_t k = 0;
    while (i < lines.size() && !is_input(lines[i].value)) {
      const Line& expected = lines[i++];
      if (k >= produced.size()) {
        ADD_FAILURE() << name << ":" << expected.number << ": expected but not produced:\n" << text_of(expected.value);
      } else if (produced[k] != expected.value) {
        ADD_FAILURE() << name << ":" << expected.number << ": mismatch\nexpected: " << text_of(expected.value)
                      << "\nproduced: " << text_of(produced[k]);
      }
      ++k;
    }
    for (; k < produced.size(); ++k) {
      ADD_FAILURE() << name << ":" << input.number << ": produced but not expected:\n" << text_of(produced[k]);
    }
  }
}

void replay(const std::string& name, AgentKind kind) {
  replay_on(name, kind, Road::values);
  replay_on(name, kind, Road::relay);
}

TEST(AcpReplay, cursor_prompt_with_thoughts_tool_call_permission_and_plan) {
  replay("cursor_prompt_tool_permission.jsonl", AgentKind::cursor);
}

TEST(AcpReplay, cursor_plan_approval_and_questions) { replay("cursor_plan_and_question.jsonl", AgentKind::cursor); }

TEST(AcpReplay, grok_extension_updates_and_failed_retry) { replay("grok_extensions.jsonl", AgentKind::grok); }

TEST(AcpReplay, listed_session_history_load_then_local_reads) {
  replay("cursor_list_and_load.jsonl", AgentKind::cursor);
}

}  // namespace
}  // namespace quellmar::protocol::testing
