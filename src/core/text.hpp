#pragma once
// Text helpers for what outside programs and files give us: UTF-8 checks,
// lossy decoding and Unicode-aware trimming.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quellmar {

/// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
/// nothing above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view text);

/// `text` with every ill-formed sequence replaced by U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view text);

/// `text` without leading and trailing Unicode white space (the White_Space
/// property). Ill-formed bytes are never white space.
[[nodiscard]] std::string_view trim_unicode(std::string_view text);

/// True when `text` holds a Unicode white-space character anywhere.
[[nodiscard]] bool contains_unicode_space(std::string_view text);

/// The first `limit` characters of `text`; an ill-formed byte counts as one.
[[nodiscard]] std::string first_chars(std::string_view text, std::size_t limit);

/// A short preview of a free text (a conversation title, what an agent asks
/// for): the first three non-empty lines with every run of white space
/// collapsed to one space, `limit` characters in all (line ends not counted),
/// joined with "\n", and "…" appended when anything was left out. Nothing
/// when the text holds no word.
[[nodiscard]] std::optional<std::string> compact_text(std::string_view text, std::size_t limit);

}  // namespace quellmar
