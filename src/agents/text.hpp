#pragma once
// Text helpers for what agents print: UTF-8 checks, Unicode white space and
// the compact one-to-three-line summaries that push notifications show.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quellmar::agents {

/// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or
/// values past U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view text);

/// `text` (well-formed UTF-8) without Unicode white space at either end.
[[nodiscard]] std::string_view trim_unicode(std::string_view text);
[[nodiscard]] inline bool is_blank(std::string_view text) { return trim_unicode(text).empty(); }

/// Lines of `text` with every run of white space collapsed to one space,
/// empty lines dropped, at most 3 lines and `limit` characters in all (line
/// ends not counted), joined with "\n", and "…" appended when anything was
/// cut. Nothing when no line remains.
[[nodiscard]] std::optional<std::string> compact_text(std::string_view text, std::size_t limit);

/// The first `limit` characters of `text`.
[[nodiscard]] std::string first_chars(std::string_view text, std::size_t limit);

}  // namespace quellmar::agents
