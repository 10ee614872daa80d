// The ACP translator on a sequence of agent lines (one per input line):
// session updates, requests and responses in any order, never a crash.

#include <cstdint>
#include <string_view>

#include "core/json.hpp"
#include "protocol/acp_translator.hpp"

using namespace quellmar;

namespace {
std::uint64_t fixed_clock() { return 1'700'000'000'000; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  protocol::AcpTranslator translator(ProviderKind::cursor, &fixed_clock);
  // A session the agent may talk about.
  (void)translator.translate_request("thread/start", Json{{"cwd", "/w"}});
  (void)translator.translate_response("thread/start", Json{{"cwd", "/w"}},
                                      protocol::ResponseOutcome{Json{{"sessionId", "s1"}}});
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    auto message = json::parse(line);
    if (!message) continue;
    if (auto page = translator.translate_incoming(message.value())) {
      (void)json::to_text(*page);
    }
    if (const Json* id = member(message.value(), "id")) {
      (void)translator.translate_answer(*id, Json{{"decision", "accept"}});
      translator.forget_agent_request(*id);
    }
  }
  return 0;
}
