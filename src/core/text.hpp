#pragma once
// Text helpers for what outside programs and files give us: UTF-8 checks,
// lossy decoding and Unicode-aware trimming.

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

}  // namespace quellmar
