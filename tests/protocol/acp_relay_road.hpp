#pragma once
// The output reader's road for ACP lines: the line parsed by the relay's parser and read
// as the relay reads it, the chunks and tool calls it finds handed to the
// translator's text road. Shared by the translator tests and the fuzz target;
// needs no test framework.

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "protocol/acp_line.hpp"
#include "protocol/protocol.hpp"

namespace quellmar::protocol::testing {

class RelayRoad {
 public:
  /// What the relay hands the translator for `line`: a chunk or tool call of
  /// a session update notification; nothing (monostate) for every other line,
  /// which takes the general road. Views point into this reader's document
  /// until the next read.
  acp::LineUpdate read(std::string_view line) {
    buffer_.assign(line);
    buffer_.reserve(line.size() + acp::LineParser::kPadding);
    if (!parser_.peek(buffer_).session_update()) return {};
    return parser_.read_update();
  }

  /// The translator's answer when `line` takes the relay's text road; nothing
  /// when it takes the general one.
  std::optional<ProviderProtocol::ChunkTranslation> translate(ProviderProtocol& translator, std::string_view line) {
    auto update = read(line);
    if (auto* chunk = std::get_if<ProviderProtocol::TextChunk>(&update)) return translator.translate_text_chunk(*chunk);
    if (auto* tool_call = std::get_if<ProviderProtocol::ToolCallUpdate>(&update)) {
      return translator.translate_tool_call(std::move(*tool_call));
    }
    return std::nullopt;
  }

 private:
  acp::LineParser parser_;
  std::string buffer_;
};

}  // namespace quellmar::protocol::testing
