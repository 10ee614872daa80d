// The ACP translator on a sequence of agent lines (one per input line):
// session updates, requests and responses in any order, never a crash. A
// second translator gets the answer and thought chunks as the output reader
// hands them over (read straight from the line): its notifications must be
// the first one's, byte for byte.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "core/json.hpp"
#include "protocol/acp_translator.hpp"

using namespace quellmar;

namespace {
std::uint64_t fixed_clock() { return 1'700'000'000'000; }

using TextChunk = protocol::ProviderProtocol::TextChunk;

std::optional<TextChunk> text_chunk_of(const Json& message) {
  const auto method = member_str(message, "method");
  if (!method || (*method != "session/update" && *method != "_x.ai/session/update" &&
                  *method != "_x.ai/session_notification") || message.contains("id")) {
    return std::nullopt;
  }
  const Json* params = member(message, "params");
  const Json* update = params != nullptr ? member(*params, "update") : nullptr;
  const auto session_id = params != nullptr ? member_str(*params, "sessionId") : std::nullopt;
  if (update == nullptr || !update->is_object() || !session_id) return std::nullopt;
  TextChunk chunk;
  const auto kind = member_str(*update, "sessionUpdate");
  if (kind == "agent_message_chunk") {
    chunk.kind = TextChunk::Kind::answer;
  } else if (kind == "agent_thought_chunk") {
    chunk.kind = TextChunk::Kind::thought;
  } else {
    return std::nullopt;
  }
  const Json* content = member(*update, "content");
  const auto text = content != nullptr ? member_str(*content, "text") : std::nullopt;
  if (content == nullptr || member_str(*content, "type") != "text" || !text) return std::nullopt;
  chunk.session_id = *session_id;
  chunk.text = *text;
  chunk.message_id = member_str(*update, "messageId");
  return chunk;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  protocol::AcpTranslator translator(ProviderKind::cursor, &fixed_clock);
  protocol::AcpTranslator chunks(ProviderKind::cursor, &fixed_clock);
  // A session the agent may talk about.
  for (auto* t : {&translator, &chunks}) {
    (void)t->translate_request("thread/start", Json{{"cwd", "/w"}});
    (void)t->translate_response("thread/start", Json{{"cwd", "/w"}},
                                protocol::ResponseOutcome{Json{{"sessionId", "s1"}}});
  }
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    auto message = json::parse(line);
    if (!message) continue;
    auto page = translator.translate_incoming(message.value());
    std::optional<std::string> page_text;
    if (page) page_text = json::to_text(*page);
    if (auto chunk = text_chunk_of(message.value())) {
      if (chunks.translate_text_chunk(*chunk).page != page_text) std::abort();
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
  return 0;
}
