#pragma once
// A text handed to several readers without being copied: one shared string,
// or a few pieces written one after another and kept alive by one owner
// (a small envelope around a large text made once, such as the queue's
// published state inside the devices' notification).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace quellmar::core {

class SharedText {
 public:
  static constexpr std::size_t kMaxPieces = 6;

  SharedText() = default;
  /// One whole string (null reads as the empty text).
  SharedText(std::shared_ptr<const std::string> whole);  // NOLINT(google-explicit-constructor): a text is a text
  /// Pieces that `owner` keeps alive (static text needs no owner). At most
  /// kMaxPieces; empty pieces are left out.
  SharedText(std::shared_ptr<const void> owner, std::initializer_list<std::string_view> pieces);

  [[nodiscard]] std::span<const std::string_view> pieces() const { return {pieces_.data(), count_}; }
  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] bool empty() const { return count_ == 0; }
  /// The pieces joined: a copy, for readers that need one string.
  [[nodiscard]] std::string str() const;
  [[nodiscard]] bool operator==(std::string_view text) const;
  /// What keeps the pieces alive (for a whole string, the string itself).
  [[nodiscard]] const std::shared_ptr<const void>& owner() const { return owner_; }

 private:
  std::shared_ptr<const void> owner_;
  std::array<std::string_view, kMaxPieces> pieces_{};
  std::uint8_t count_ = 0;
};

}  // namespace quellmar::core
