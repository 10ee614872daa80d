#pragma once
// The three agent kinds and their fixed per-kind names.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/json.hpp"

namespace quellmar {

enum class ProviderKind : std::uint8_t { codex = 0, cursor = 1, grok = 2 };

inline constexpr std::array<ProviderKind, 3> kAllProviderKinds = {ProviderKind::codex, ProviderKind::cursor,
                                                                  ProviderKind::grok};

/// "codex", "cursor", "grok": used in ids, keys and event names.
[[nodiscard]] std::string_view provider_id(ProviderKind kind);
/// "Codex", "Cursor", "Grok": used in texts for the user.
[[nodiscard]] std::string_view provider_display_name(ProviderKind kind);
/// "provider-status-codex" …
[[nodiscard]] std::string_view provider_status_event(ProviderKind kind);
/// "provider-message-codex" …
[[nodiscard]] std::string_view provider_message_event(ProviderKind kind);

/// The kind of an id, compared exactly; the unknown-variant text otherwise.
[[nodiscard]] Result<ProviderKind> provider_kind_from_id(std::string_view id);

/// JSON form of a kind: its id string.
[[nodiscard]] inline Json to_json(ProviderKind kind) { return Json(provider_id(kind)); }

namespace json {
/// Reads "cursor" or {"cursor": null}; the reader's texts otherwise.
template <>
struct Read<ProviderKind> {
  static Result<ProviderKind> read(const Json& v);
};
}  // namespace json

}  // namespace quellmar
