/*
 * Shortens text for display, measuring it in Unicode characters rather than bytes. One UTF-8
 * decoder drives the white space, counting and cutting code, so they agree on where a character
 * ends. It reports a length of at least one byte even for malformed input, which keeps each loop
 * moving and lets bad bytes pass through unchanged. The line summary collapses a line first and
 * counts it afterwards, so dropped white space uses up none of the limit.
 */
#include "agents/text_summary.hpp"

#include "core/text.hpp"

#include <cstdint>
#include <vector>

namespace quellmar::agents {

namespace {

struct Decoded {
  char32_t cp = 0;
  std::size_t len = 1;
  bool valid = false;
};

// One scalar value at `i`; an invalid sequence counts as one byte.
Decoded decode_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t len;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {};
  }
  if (i + len > s.size()) return {};
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (b & 0x3F);
  }
  // The minimum refuses overlong forms: E0 80 80 decodes to 0, below 0x800. A proper E2 82 AC goes
  // 0x2, 0x82, 0x20AC and passes.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {cp, len, true};
}

// The White_Space property of Unicode.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The words of one line (runs of non-space), joined with single spaces.
std::string collapse_spaces(std::string_view line) {
  std::string out;
  bool pending_space = false;
  for (std::size_t i = 0; i < line.size();) {
    const Decoded d = decode_at(line, i);
    if (d.valid && is_space(d.cp)) {
      // White space is only remembered here and written before the next word, so none appears at
      // either end of the line.
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.append(line.substr(i, d.len));
    }
    i += d.len;
  }
  return out;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += decode_at(s, i).len) ++n;
  return n;
}

}  // namespace

std::string first_chars(std::string_view text, std::size_t limit) {
  std::size_t i = 0;
  for (std::size_t n = 0; i < text.size() && n < limit; ++n) i += decode_at(text, i).len;
  return std::string(text.substr(0, i));
}

std::optional<std::string> compact_text(std::string_view text, std::size_t limit) {
  constexpr std::size_t kMaxLines = 3;
  std::vector<std::string> kept;
  std::size_t used = 0;
  bool cut = false;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t nl = text.find('\n', pos);
    std::string_view raw = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    std::string line = collapse_spaces(raw);
    if (line.empty()) continue;
    // Checked after blank lines are skipped, so trailing blank lines add no ellipsis. With a limit
    // of 0 the first non-blank line stops here with nothing kept, and the result is empty.
    if (kept.size() == kMaxLines || used == limit) {
      cut = true;
      break;
    }
    const std::size_t chars = char_count(line);
    if (used + chars > limit) {
      // At least one character still fits, because a used-up limit stopped above. With limit 10
      // and 7 used, a 5-character line keeps 3; the ellipsis comes on top of the limit.
      kept.push_back(first_chars(line, limit - used));
      cut = true;
      break;
    }
    used += chars;
    kept.push_back(std::move(line));
  }
  if (kept.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out.push_back('\n');
    out += kept[i];
  }
  if (cut) out += "\u2026";
  return out;
}

}  // namespace quellmar::agents
