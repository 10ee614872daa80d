#pragma once
// ACP session updates read straight from an agent's line as simdjson's DOM
// parser left it, for the shapes the translator takes without a value tree
// of the whole line: answer and thought chunks, and tool calls. Everything
// else, and every update of another shape, is for the general road.

#include <optional>
#include <variant>

#include <simdjson.h>

#include "core/json.hpp"
#include "protocol/protocol.hpp"

namespace quellmar::protocol::acp {

using LineUpdate = std::variant<std::monostate, ProviderProtocol::TextChunk, ProviderProtocol::ToolCallUpdate>;

/// The chunk or tool call a session update notification carries; nothing
/// (monostate) for any other update. The caller has checked that `message`
/// is a notification (no "id") of one of the session update methods. With a
/// member given twice the last one counts, as in every reader downstream.
/// The chunk's views point into the parser's document.
[[nodiscard]] LineUpdate read_line_update(simdjson::dom::object message);

/// A value of the document as the general reader (json::parse) gives it for
/// the same text: non-negative integers unsigned, negative ones signed, other
/// numbers as doubles (both readers round a number's text to the same
/// double, and refuse the same overflows), the last of a member given twice.
[[nodiscard]] Json to_value(simdjson::dom::element element);

}  // namespace quellmar::protocol::acp
