#pragma once
// Small value and text helpers shared by every subsystem that handles
// protocol messages as generic JSON.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"

namespace quellmar {

[[nodiscard]] inline Json json_string(std::string_view text) { return Json(std::string(text)); }
[[nodiscard]] inline Json string_value_clone(std::string_view text) { return json_string(text); }
[[nodiscard]] inline std::string owned_string(std::string_view text) { return std::string(text); }
[[nodiscard]] inline std::optional<std::string> optional_owned_string(std::optional<std::string_view> t) {
  if (!t) return std::nullopt;
  return std::string(*t);
}
[[nodiscard]] inline Json optional_string_value(const std::optional<std::string>& t) {
  return t ? Json(*t) : Json(nullptr);
}
[[nodiscard]] inline Json clone_value(const Json& v) { return v; }

/// The member `key` of `object` copied when present (a present null stays a
/// present null); nothing when missing or when `object` is not an object.
[[nodiscard]] std::optional<Json> optional_value_clone(const Json& object, std::string_view key);

/// A JSON string's bare content; every other value's compact JSON text. The
/// one way ids become map keys, so the number 7 and the string "7" meet.
[[nodiscard]] std::string value_to_text(const Json& value);

/// True when `part` occurs in `text` as a byte sequence; "" always occurs.
[[nodiscard]] inline bool contains_text(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

/// Appends the first `limit` characters (Unicode scalar values) of `source`
/// to `out`, never splitting a character.
void push_chars_limited(std::string& out, std::string_view source, std::size_t limit);

/// The string elements of an array, in order; anything else is skipped.
[[nodiscard]] std::vector<std::string_view> collect_string_values(const Json& array);

[[nodiscard]] Json string_list_value(const std::vector<std::string>& texts);

/// Milliseconds since the epoch for the translator's bookkeeping.
[[nodiscard]] inline std::uint64_t translator_now_ms() { return now_ms(); }

/// Member lookups that never throw: nullptr / nothing when absent or of
/// another type.
[[nodiscard]] const Json* member(const Json& object, std::string_view key);
[[nodiscard]] std::optional<std::string_view> member_str(const Json& object, std::string_view key);

}  // namespace quellmar
