#pragma once
// Trimming and counting of user texts (UTF-8).

#include <cstddef>
#include <string_view>

namespace quellmar::companion {

/// `text` without white space (in the Unicode sense: ASCII blanks and line
/// ends, NEL, NBSP, the U+2000 spaces, line and paragraph separators,
/// ideographic space, …) at either end.
[[nodiscard]] std::string_view trim(std::string_view text);

/// The number of Unicode scalar values; a byte that does not start a valid
/// sequence counts as one.
[[nodiscard]] std::size_t count_chars(std::string_view text);

}  // namespace quellmar::companion
