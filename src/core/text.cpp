/*
 * Works on byte strings that may hold broken UTF-8. Each function walks from the front:
 * sequence_length checks the bytes at the current position, and a non-zero length lets decode turn
 * them into a code point for is_white_space. Where the length is 0, is_valid_utf8 gives up, while
 * the other functions treat that single byte as a character that is not white space. compact_text
 * builds on this, with collapse_spaces for each line and first_chars for the cut.
 */
#include "core/text.hpp"

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace quellmar {

namespace {

// Length of the well-formed sequence starting at s[i], or 0.
std::size_t sequence_length(const unsigned char* s, std::size_t n, std::size_t i) {
  const unsigned char c = s[i];
  if (c < 0x80) return 1;
  std::size_t len = 0;
  // The bounds of the second byte only; some lead bytes narrow them. E0 80 80 fails because E0
  // raises lo to A0, and F4 90 80 80 fails because F4 lowers hi to 8F.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // Must come before the reads below: a sequence cut off by the end of the text would be read past
  // its end.
  if (i + len > n) return 0;
  if (s[i + 1] < lo || s[i + 1] > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (s[i + k] < 0x80 || s[i + k] > 0xBF) return 0;
  }
  return len;
}

// Checks nothing itself: `len` must be a non-zero result of sequence_length for the same bytes. E2
// 80 89 gives 0x2000 | 0 | 0x09, that is U+2009.
char32_t decode(const unsigned char* s, std::size_t len) {
  switch (len) {
    case 1:
      return s[0];
    case 2:
      return (char32_t(s[0] & 0x1F) << 6) | (s[1] & 0x3F);
    case 3:
      return (char32_t(s[0] & 0x0F) << 12) | (char32_t(s[1] & 0x3F) << 6) | (s[2] & 0x3F);
    default:
      return (char32_t(s[0] & 0x07) << 18) | (char32_t(s[1] & 0x3F) << 12) | (char32_t(s[2] & 0x3F) << 6) |
             (s[3] & 0x3F);
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Plain char may be signed, and a byte such as E2 would then compare as less than 0x80.
const unsigned char* bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

}  // namespace

bool is_valid_utf8(std::string_view text) {
  const auto* s = bytes(text);
  // ASCII runs (ids, most protocol text) eight bytes at a time.
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t block;
    std::memcpy(&block, s + i, sizeof block);
    // Leaves i at the start of the block, which is a character boundary since all before it was
    // ASCII. The loop below then checks the rest one sequence at a time.
    if ((block & 0x8080808080808080ULL) != 0) break;
  }
  for (; i < text.size();) {
    const std::size_t len = sequence_length(s, text.size(), i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = bytes(text);
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = sequence_length(s, text.size(), i);
    if (len == 0) {
      // One U+FFFD for each refused byte, not for each run: a text ending in the cut-off pair E2
      // 82 gets two.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string_view trim_unicode(std::string_view text) {
  const auto* s = bytes(text);
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t len = sequence_length(s, text.size(), begin);
    if (len == 0 || !is_white_space(decode(s + begin, len))) break;
    begin += len;
  }
  // Walk forward and remember where the last non-space character ended:
  // UTF-8 cannot be decoded backwards without re-synchronising anyway.
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    std::size_t len = sequence_length(s, text.size(), i);
    const bool space = len != 0 && is_white_space(decode(s + i, len));
    if (len == 0) len = 1;
    i += len;
    // Inner spaces are kept because a later character moves `end` past them: for "a b  " it goes
    // to 1, then 3, and stays there.
    if (!space) end = i;
  }
  return text.substr(begin, end - begin);
}

bool contains_unicode_space(std::string_view text) {
  const auto* s = bytes(text);
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = sequence_length(s, text.size(), i);
    if (len != 0 && is_white_space(decode(s + i, len))) return true;
    i += len == 0 ? 1 : len;
  }
  return false;
}

std::string first_chars(std::string_view text, std::size_t limit) {
  const auto* s = bytes(text);
  std::size_t i = 0;
  for (std::size_t n = 0; i < text.size() && n < limit; ++n) {
    const std::size_t len = sequence_length(s, text.size(), i);
    i += len == 0 ? 1 : len;
  }
  return std::string(text.substr(0, i));
}

namespace {

// The words of one line (runs of non-space), joined with single spaces, and
// how many characters that makes.
std::pair<std::string, std::size_t> collapse_spaces(std::string_view line) {
  std::string out;
  std::size_t chars = 0;
  bool pending_space = false;
  const auto* s = bytes(line);
  for (std::size_t i = 0; i < line.size();) {
    const std::size_t len = sequence_length(s, line.size(), i);
    if (len != 0 && is_white_space(decode(s + i, len))) {
      // Only noted here and written before the next character, so trailing space is never written;
      // leading space is dropped because `out` is still empty.
      pending_space = !out.empty();
      i += len;
      continue;
    }
    if (pending_space) {
      out.push_back(' ');
      ++chars;
      pending_space = false;
    }
    const std::size_t taken = len == 0 ? 1 : len;
    out.append(line.substr(i, taken));
    ++chars;
    i += taken;
  }
  return {std::move(out), chars};
}

}  // namespace

std::optional<std::string> compact_text(std::string_view text, std::size_t limit) {
  constexpr std::size_t kMaxLines = 3;
  std::vector<std::string> kept;
  std::size_t used = 0;
  bool left_out = false;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t nl = text.find('\n', pos);
    const std::string_view raw = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    auto [line, chars] = collapse_spaces(raw);
    if (line.empty()) continue;
    // Tested only once another non-empty line has turned up, so blank lines at the end do not
    // count as left out.
    if (kept.size() == kMaxLines || used >= limit) {
      left_out = true;
      break;
    }
    if (used + chars > limit) {
      // `used` is below `limit` here, so at least one character is kept. With a limit of 10 and
      // lines of 6 and 7 characters, the second is cut to 4.
      kept.push_back(first_chars(line, limit - used));
      left_out = true;
      break;
    }
    used += chars;
    kept.push_back(std::move(line));
  }
  if (kept.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += kept[i];
  }
  if (left_out) out += "\u2026";
  return out;
}

}  // namespace quellmar
