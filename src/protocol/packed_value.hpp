#pragma once
// A JSON value packed into one run of bytes: what a tool call's record keeps
// of each of its members. The items written most are read from it in place,
// without a value tree; a value tree is made of it only where an item needs
// one. Written from a value tree, or by a parser walking its own document.
//
// Layout: a tag byte, then for a string its length (4 bytes) and bytes, for
// a number its 8 bytes, for an object or array the count of its members or
// elements and the size of what follows (4 bytes each), then the members
// (key as length and bytes, then the value) or elements one after another.
// An object may hold a key twice, as the text it was read from did: the last
// one counts wherever it is read.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace quellmar::protocol {

/// Writes one packed value at the end of `out`.
class PackedWriter {
 public:
  explicit PackedWriter(std::string& out) : out_(out) {}

  void null();
  void boolean(bool value);
  void unsigned_number(std::uint64_t value);
  void signed_number(std::int64_t value);
  void floating(double value);
  void string(std::string_view text);
  /// An object or array: begin_*(), then its members (key() and the value)
  /// or elements, then end() with what begin_*() gave and their count.
  [[nodiscard]] std::size_t begin_object();
  [[nodiscard]] std::size_t begin_array();
  void key(std::string_view key);
  void end(std::size_t begun, std::uint32_t count);
  /// A value tree, each number as the type it holds.
  void value(const Json& value);

 private:
  std::size_t begin(char tag);
  std::string& out_;
};

/// A view of one packed value, or of none (absent).
class PackedValue {
 public:
  PackedValue() = default;
  /// The value that `bytes` begins with.
  explicit PackedValue(std::string_view bytes) : data_(bytes.empty() ? nullptr : bytes.data()) {}

  [[nodiscard]] bool present() const { return data_ != nullptr; }
  [[nodiscard]] bool is_null() const { return tag() == 'n'; }
  [[nodiscard]] bool is_array() const { return tag() == 'a'; }
  [[nodiscard]] bool is_object() const { return tag() == 'o'; }
  [[nodiscard]] std::optional<std::string_view> string() const;
  /// An integer as a signed one; nothing for every other value and for an
  /// unsigned one past the signed range.
  [[nodiscard]] std::optional<std::int64_t> signed_integer() const;
  /// The member `key` of an object (the last of a key given twice); absent
  /// for a value that is no object or lacks it.
  [[nodiscard]] PackedValue member(std::string_view key) const;
  [[nodiscard]] std::optional<std::string_view> member_string(std::string_view key) const {
    return member(key).string();
  }
  /// Calls `each(element)` for the elements of an array in order; nothing
  /// for anything else.
  template <class Each>
  void each_element(Each&& each) const {
    if (!is_array()) return;
    const char* at = body();
    for (std::uint32_t i = 0, n = count(); i < n; ++i) {
      const PackedValue element(at);
      each(element);
      at += element.size();
    }
  }
  /// Calls `each(key, value)` for the members of an object in order
  /// (a key given twice comes twice); nothing for anything else.
  template <class Each>
  void each_member(Each&& each) const {
    if (!is_object()) return;
    const char* at = body();
    for (std::uint32_t i = 0, n = count(); i < n; ++i) {
      const std::string_view key = key_at(at);
      at += 4 + key.size();
      const PackedValue value(at);
      each(key, value);
      at += value.size();
    }
  }
  /// The value's own bytes.
  [[nodiscard]] std::string_view bytes() const { return {data_, data_ != nullptr ? size() : 0}; }
  /// The value tree the value was written from (for one a parser wrote, the
  /// value json::parse gives for the same text, the last of a key given
  /// twice counting).
  [[nodiscard]] Json to_json() const;

 private:
  explicit PackedValue(const char* data) : data_(data) {}
  [[nodiscard]] char tag() const { return data_ != nullptr ? *data_ : '\0'; }
  [[nodiscard]] std::uint32_t count() const;
  [[nodiscard]] const char* body() const { return data_ + 9; }
  [[nodiscard]] std::size_t size() const;
  static std::string_view key_at(const char* at);

  const char* data_ = nullptr;
};

}  // namespace quellmar::protocol
