#pragma once
// The answer or thought chunk of a session update, read from the parsed line
// the way the output reader reads it from the agent's text. Shared by the
// translator tests and the fuzz target; needs no test framework.

#include <optional>

#include "core/json.hpp"
#include "protocol/protocol.hpp"

namespace quellmar::protocol::testing {

/// The text chunk a session update streams, read as the output reader reads
/// it from the agent's line; nothing for any other message.
inline std::optional<ProviderProtocol::TextChunk> text_chunk_of(const Json& message) {
  using TextChunk = ProviderProtocol::TextChunk;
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
  if (content == nullptr || member_str(*content, "type") != "text" || !member_str(*content, "text")) {
    return std::nullopt;
  }
  chunk.session_id = *session_id;
  chunk.text = *member_str(*content, "text");
  chunk.message_id = member_str(*update, "messageId");
  return chunk;
}

}  // namespace quellmar::protocol::testing
