/*
 * Shortens free text to a preview by walking it line by line. Each line is collapsed into words
 * joined by single spaces, with the byte offset of every character noted, so that a cut falls
 * between characters and not inside one. The character budget is shared by all kept lines.
 */
#include "gateway/text_compaction.hpp"

#include <vector>

namespace quellmar::gateway {

namespace {

// Decodes one scalar value at `i` (the text is valid UTF-8) and advances.
char32_t next_char(std::string_view text, std::size_t& i, std::size_t& length) {
  const auto lead = static_cast<unsigned char>(text[i]);
  length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (i + length > text.size()) length = text.size() - i;
  // The mask keeps the lead byte's payload bits: for E2 80 A6 the length is 3, the mask 0x0F, and
  // the result U+2026.
  char32_t c = length == 1 ? lead : lead & (0xFF >> (length + 1));
  for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  i += length;
  return c;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// A piece's words joined by one space, and its length in characters.
struct Piece {
  std::string text;
  std::vector<std::size_t> offsets;  // byte offset of each character
};

Piece collapse(std::string_view line) {
  Piece piece;
  bool pending_space = false;
  for (std::size_t i = 0; i < line.size();) {
    const std::size_t start = i;
    std::size_t length = 0;
    const char32_t c = next_char(line, i, length);
    if (is_white_space(c)) {
      // A space is only remembered after a word and written before the next one, so leading and
      // trailing white space vanish.
      pending_space = !piece.text.empty();
      continue;
    }
    if (pending_space) {
      piece.offsets.push_back(piece.text.size());
      piece.text += ' ';
      pending_space = false;
    }
    piece.offsets.push_back(piece.text.size());
    piece.text.append(line.substr(start, length));
  }
  return piece;
}

}  // namespace

std::optional<std::string> compact_text(std::string_view text, std::size_t limit) {
  std::vector<std::string> kept;
  std::size_t used = 0;
  bool left_out = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    Piece piece = collapse(text.substr(start, end - start));
    start = end + 1;
    if (!piece.text.empty()) {
      // With a limit of 0 this stops at the first non-empty line, keeps nothing, and the answer is
      // nullopt.
      if (kept.size() == 3 || used >= limit) {
        left_out = true;
        break;
      }
      const std::size_t allowed = limit - used;
      // With limit 5, "ab" then "cdefg" leaves 3 allowed and gives "ab", "cde" and the ellipsis;
      // line breaks and the ellipsis are not counted.
      if (piece.offsets.size() > allowed) {
        kept.push_back(piece.text.substr(0, piece.offsets[allowed]));
        left_out = true;
        break;
      }
      used += piece.offsets.size();
      kept.push_back(std::move(piece.text));
    }
    if (end == text.size()) break;
  }
  if (kept.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '\n';
    out += kept[i];
  }
  if (left_out) out += "\u2026";
  return out;
}

}  // namespace quellmar::gateway
