// The ACP translator on a sequence of agent lines (one per input line):
// session updates, requests and responses in any order, never a crash. A
// second translator gets the answer and thought chunks and the tool calls as
// the output reader hands them over (read straight from the line by
// simdjson): its notifications must be the first one's, byte for byte, and
// its threads the same at the end.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "core/json.hpp"
#include "protocol/acp_relay_road.hpp"
#include "protocol/acp_translator.hpp"

using namespace quellmar;

namespace {
std::uint64_t fixed_clock() { return 1'700'000'000'000; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  protocol::AcpTranslator translator(AgentKind::cursor, &fixed_clock);
  protocol::AcpTranslator chunks(AgentKind::cursor, &fixed_clock);
  // A session the agent may talk about.
  for (auto* t : {&translator, &chunks}) {
    (void)t->translate_request("thread/start", Json{{"cwd", "/w"}});
    (void)t->translate_response("thread/start", Json{{"cwd", "/w"}},
                                protocol::ResponseOutcome{Json{{"sessionId", "s1"}}});
  }
  protocol::testing::RelayRoad relay;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    auto message = json::parse(line);
    if (!message) {
      // What the general reader refuses, the relay's reader must refuse too.
      if (!std::holds_alternative<std::monostate>(relay.read(line))) std::abort();
      continue;
    }
    auto page = translator.translate_incoming(message.value());
    std::optional<std::string> page_text;
    if (page) page_text = json::to_text(*page);
    if (auto translated = relay.translate(chunks, line)) {
      if (!translated->handled || translated->page != page_text) std::abort();
    } else {
      (void)chunks.translate_incoming(message.value());
    }
    if (const Json* id = member(message.value(), "id")) {
      for (auto* t : {&translator, &chunks}) {
        (void)t->translate_answer(*id, Json{{"decision", "accept"}});
        t->forget_agent_request(*id);
      }
    }
  }
  // What a later thread read shows is the same on both roads.
  auto read = [](protocol::AcpTranslator& t) -> std::optional<std::string> {
    auto answer = t.translate_request("thread/read", Json{{"threadId", "s1"}, {"includeTurns", true}});
    if (auto* respond = std::get_if<protocol::RequestTranslation::Respond>(&answer.action)) {
      return json::to_text(respond->result);
    }
    return std::nullopt;
  };
  if (read(translator) != read(chunks)) std::abort();
  return 0;
}
