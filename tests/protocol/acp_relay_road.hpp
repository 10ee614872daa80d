#pragma once
// The output reader's road for ACP lines: the line parsed by simdjson and read
// as the relay reads it, the chunks and tool calls it finds handed to the
// translator's text road. Shared by the translator tests and the fuzz target;
// needs no test framework.

#include <optional>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "core/json.hpp"
#include "protocol/acp_line.hpp"
#include "protocol/protocol.hpp"

namespace quellmar::protocol::testing {

class RelayRoad {
 public:
  // The relay's nesting limit; a failed allocation only means the first line
  // allocates instead.
  RelayRoad() {
    if (parser_.allocate(64 * 1024, json::kMaxDepth) != simdjson::SUCCESS) return;
  }

  /// What the relay hands the translator for `line`: a chunk or tool call of
  /// a session update notification; nothing (monostate) for every other line,
  /// which takes the general road. Views point into this reader's document
  /// until the next read.
  acp::LineUpdate read(std::string_view line) {
    buffer_.assign(line);
    buffer_.reserve(line.size() + simdjson::SIMDJSON_PADDING);
    simdjson::dom::element root;
    simdjson::dom::object object;
    if (parser_.parse(buffer_.data(), buffer_.size(), false).get(root) != simdjson::SUCCESS ||
        root.get_object().get(object) != simdjson::SUCCESS) {
      return {};
    }
    bool has_id = false;
    std::optional<std::string_view> method;
    for (auto field : object) {
      if (field.key == "id") has_id = true;
      if (field.key == "method") {
        std::string_view text;
        method = field.value.get_string().get(text) == simdjson::SUCCESS ? std::optional(text) : std::nullopt;
      }
    }
    if (has_id ||
        (method != "session/update" && method != "_x.ai/session/update" && method != "_x.ai/session_notification")) {
      return {};
    }
    return acp::read_line_update(object);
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
  simdjson::dom::parser parser_;
  std::string buffer_;
};

}  // namespace quellmar::protocol::testing
