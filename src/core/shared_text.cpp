/*
 * Builds a text as views into memory held by a shared owner, then measures, joins or compares it
 * piece by piece.
 */
#include "core/shared_text.hpp"

#include <cassert>

namespace quellmar::core {

SharedText::SharedText(std::shared_ptr<const std::string> whole) {
  if (!whole) return;
  // An empty string adds no piece, since empty() looks only at the count.
  if (!whole->empty()) pieces_[count_++] = *whole;
  // Moving the pointer leaves the string where it is, so the view stays valid.
  owner_ = std::move(whole);
}

SharedText::SharedText(std::shared_ptr<const void> owner, std::initializer_list<std::string_view> pieces)
    : owner_(std::move(owner)) {
  assert(pieces.size() <= kMaxPieces);
  for (std::string_view piece : pieces) {
    if (!piece.empty() && count_ < kMaxPieces) pieces_[count_++] = piece;
  }
}

std::size_t SharedText::size() const {
  std::size_t total = 0;
  for (std::string_view piece : pieces()) total += piece.size();
  return total;
}

std::string SharedText::str() const {
  std::string out;
  out.reserve(size());
  for (std::string_view piece : pieces()) out += piece;
  return out;
}

bool SharedText::operator==(std::string_view text) const {
  if (size() != text.size()) return false;
  for (std::string_view piece : pieces()) {
    if (text.substr(0, piece.size()) != piece) return false;
    // With "ab", "c" against "abc", "c" remains; equal sizes keep this within bounds.
    text.remove_prefix(piece.size());
  }
  return true;
}

}  // namespace quellmar::core
