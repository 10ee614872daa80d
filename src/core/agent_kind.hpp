#pragma once
// The three agent kinds and their fixed per-kind names.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/json.hpp"

namespace quellmar {

enum class AgentKind : std::uint8_t { codex = 0, cursor = 1, grok = 2 };

inline constexpr std::array<AgentKind, 3> kAllAgentKinds = {AgentKind::codex, AgentKind::cursor, AgentKind::grok};

/// "codex", "cursor", "grok": used in ids, keys and event names.
[[nodiscard]] std::string_view agent_kind_id(AgentKind kind);
/// "Codex", "Cursor", "Grok": used in texts for the user.
[[nodiscard]] std::string_view agent_display_name(AgentKind kind);
/// "provider-status-codex" …
[[nodiscard]] std::string_view provider_status_event(AgentKind kind);
/// "provider-message-codex" …
[[nodiscard]] std::string_view provider_message_event(AgentKind kind);

/// The kind of an id, compared exactly; the unknown-variant text otherwise.
[[nodiscard]] Result<AgentKind> agent_kind_from_id(std::string_view id);

/// JSON form of a kind: its id string.
[[nodiscard]] inline Json to_json(AgentKind kind) { return Json(agent_kind_id(kind)); }

namespace json {
/// Reads "cursor" or {"cursor": null}; the reader's texts otherwise.
template <>
struct Read<AgentKind> {
  static Result<AgentKind> read(const Json& v);
};
}  // namespace json

}  // namespace quellmar
