/*
 * Walks UTF-8 text one character at a time to cut blanks from its ends or to count characters;
 * each loop advances by the length the decoder reports, which is never zero, so malformed input
 * cannot stall it.
 */
#include "companion/text.hpp"

#include <cstdint>

namespace quellmar::companion {

namespace {

// Decodes one UTF-8 sequence at `text[i]`; its length goes to `length` (1
// for an invalid byte, which decodes as U+FFFD).
char32_t decode_at(std::string_view text, std::size_t i, std::size_t& length) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const std::uint8_t b0 = byte(i);
  std::size_t n = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  // Tested before any continuation byte is read, so a sequence cut off by the end of the text is
  // one invalid byte.
  if (n == 0 || i + n > text.size()) {
    length = 1;
    return 0xFFFD;
  }
  char32_t cp = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      length = 1;
      return 0xFFFD;
    }
    // Each continuation byte adds six bits: C2 A0 starts as 0x02, then 0x80 | 0x20 gives 0xA0, a
    // no-break space.
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  length = n;
  return cp;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trim(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t n = 0;
    if (!is_white_space(decode_at(text, start, n))) break;
    start += n;
  }
  // Moves only past non-blank characters, so inner blanks stay: " a b " gives start 1, end 4 and
  // "a b". All blanks give an empty view.
  std::size_t end = start;  // one past the last non-blank character
  for (std::size_t i = start; i < text.size();) {
    std::size_t n = 0;
    const bool blank = is_white_space(decode_at(text, i, n));
    i += n;
    if (!blank) end = i;
  }
  return text.substr(start, end - start);
}

std::size_t count_chars(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    std::size_t n = 0;
    decode_at(text, i, n);
    i += n;
  }
  return count;
}

}  // namespace quellmar::companion
