#pragma once
// JSON values, text and the strict record reader.
//
// Two value types, on purpose:
//  - Json: protocol values handled as generic JSON (agent messages, envelopes,
//    answers). Objects keep their members sorted by key, so they are written in
//    ascending byte order whatever order they were built in.
//  - OrderedJson: typed records (command results, stored files). Members are
//    written in the order the code inserted them, i.e. the declared order.
//
// Writing never throws: invalid UTF-8 (agents send whatever they like) is
// replaced by U+FFFD. Reading bounds the nesting and the number of values
// while it builds the tree, so one hostile message costs little memory.
//
// The record reader produces the texts callers show to the user, worded like
// "missing field `name`", "invalid type: integer `3`, expected a string",
// "unknown variant `x`, expected one of `a`, `b`", "invalid value: ...".

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace quellmar {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

namespace json {

/// Default nesting limit for anything read from outside.
inline constexpr std::size_t kMaxDepth = 128;

/// Compact JSON text; invalid UTF-8 in strings becomes U+FFFD.
[[nodiscard]] std::string to_text(const Json& value);
[[nodiscard]] std::string to_text(const OrderedJson& value);

/// to_text(value), except that the member "id" of an object is written as
/// `id_text` when that is not empty and the member is a number read from
/// it (ParseOptions::id_number_text).
[[nodiscard]] std::string to_text_with_id(const Json& value, std::string_view id_text);

/// Appends `text` as a JSON string (quotes included), escaped exactly as
/// to_text escapes a string. `text` must be valid UTF-8 (is_valid_utf8):
/// its bytes above 0x7F are copied as they are.
void append_string(std::string& out, std::string_view text);
/// Appends to_text(value), byte for byte, without the value writer's pass
/// over every character (it writes only what is not valid UTF-8 itself).
void append_value(std::string& out, const Json& value);

/// Default bound on the values of one message: every scalar, array and
/// object counts once. A tree of this many values stays within tens of MiB.
inline constexpr std::size_t kMaxValues = 1 << 20;

struct ParseOptions {
  std::size_t max_depth = kMaxDepth;
  std::size_t max_values = kMaxValues;
  /// A member given twice is refused ("duplicate field `k`") instead of
  /// the last one winning. For records read by the strict reader.
  bool refuse_duplicates = false;
  /// When set, receives the text of the top-level object's member "id" as
  /// it was written whenever that is a number the value read may write
  /// differently (a fraction, an exponent, an integer past 64 bits); left
  /// empty otherwise. The request id a reply must give back unchanged.
  std::string* id_number_text = nullptr;
  /// When not empty, the "id" id_number_text receives is that of the object
  /// held by the top level's member of this name (the last one given)
  /// instead of the top level's own: the request inside an envelope.
  std::string_view id_holder;
};

/// Where a refused duplicate member was: the keys (array positions as
/// decimal text) leading to the object that holds it, and its key.
struct DuplicateMember {
  std::vector<std::string> path;
  std::string key;
};

/// Parses one JSON text, all of it: fails on syntax errors, on anything
/// after the value (a NUL byte included), on nesting deeper than max_depth
/// (counted in arrays and objects; ErrorKind::too_deep) and on more than
/// max_values values (ErrorKind::too_large).
[[nodiscard]] Result<Json> parse(std::string_view text, std::size_t max_depth = kMaxDepth);
[[nodiscard]] Result<Json> parse(std::string_view text, const ParseOptions& options,
                                 DuplicateMember* duplicate = nullptr);
/// The same, refusing duplicate members: for records read from outside.
[[nodiscard]] Result<Json> parse_strict(std::string_view text);

/// A generic value as a record value (keys stay in their sorted order).
[[nodiscard]] OrderedJson to_ordered(const Json& value);
/// A record value as a generic value (keys become sorted).
[[nodiscard]] Json to_generic(const OrderedJson& value);

// ---- reader texts -------------------------------------------------------

/// How the reader names a value it did not expect: "integer `3`",
/// "floating point `1.5`", "string \"a\"", "boolean `true`", "null", "map",
/// "sequence".
[[nodiscard]] std::string describe_unexpected(const Json& value);

[[nodiscard]] std::string missing_field(std::string_view key);
[[nodiscard]] std::string invalid_type(const Json& value, std::string_view expected);
[[nodiscard]] std::string invalid_value(const Json& value, std::string_view expected);
[[nodiscard]] std::string invalid_value_text(std::string_view unexpected, std::string_view expected);
/// "unknown variant `x`, expected `a`" / "`a` or `b`" / "one of `a`, `b`, `c`".
[[nodiscard]] std::string unknown_variant(std::string_view variant, const std::vector<std::string_view>& expected);

// ---- reading values -------------------------------------------------------

/// Read<T>::read(value) turns a JSON value into T or gives the reader's text.
/// Specialised below for the scalar types, containers and std::optional; a
/// record type specialises it itself, usually with ObjectReader.
template <class T>
struct Read;

template <class T>
[[nodiscard]] Result<T> read(const Json& value) {
  return Read<T>::read(value);
}

template <>
struct Read<std::string> {
  static Result<std::string> read(const Json& v);
};
template <>
struct Read<bool> {
  static Result<bool> read(const Json& v);
};
template <>
struct Read<std::uint64_t> {
  static Result<std::uint64_t> read(const Json& v);
};
template <>
struct Read<std::int64_t> {
  static Result<std::int64_t> read(const Json& v);
};
template <>
struct Read<std::uint32_t> {
  static Result<std::uint32_t> read(const Json& v);
};
template <>
struct Read<std::uint16_t> {
  static Result<std::uint16_t> read(const Json& v);
};
template <>
struct Read<double> {
  static Result<double> read(const Json& v);
};
/// Any JSON value, taken as it is.
template <>
struct Read<Json> {
  static Result<Json> read(const Json& v) { return v; }
};

/// null reads as absent; anything else as T.
template <class T>
struct Read<std::optional<T>> {
  static Result<std::optional<T>> read(const Json& v) {
    if (v.is_null()) return std::optional<T>{};
    auto inner = Read<T>::read(v);
    if (!inner) return std::move(inner).take_error();
    return std::optional<T>{std::move(inner).value()};
  }
};

template <class T>
struct Read<std::vector<T>> {
  static Result<std::vector<T>> read(const Json& v) {
    if (!v.is_array()) return Error{invalid_type(v, "a sequence")};
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& element : v) {
      auto item = Read<T>::read(element);
      if (!item) return std::move(item).take_error();
      out.push_back(std::move(item).value());
    }
    return out;
  }
};

template <class T>
struct Read<std::map<std::string, T>> {
  static Result<std::map<std::string, T>> read(const Json& v) {
    if (!v.is_object()) return Error{invalid_type(v, "a map")};
    std::map<std::string, T> out;
    for (const auto& [key, element] : v.items()) {
      auto item = Read<T>::read(element);
      if (!item) return std::move(item).take_error();
      out.emplace(key, std::move(item).value());
    }
    return out;
  }
};

/// Reads the members of one object into a record, keeping the first failure.
/// Members the record does not name are skipped.
///
///   ObjectReader r(value, "struct Config");
///   Config c;
///   r.required("provider", c.provider);
///   r.optional("codexBinary", c.codex_binary);
///   return r.finish(std::move(c));
class ObjectReader {
 public:
  /// `expected` names the record in the invalid-type text, e.g. "struct Config".
  ObjectReader(const Json& value, std::string_view expected);

  /// A member that must be present; null counts as present (and is then
  /// refused by T's reader unless T accepts null).
  template <class T>
  void required(std::string_view key, T& out) {
    if (!error_.empty()) return;
    const Json* member = find(key);
    if (member == nullptr) {
      error_ = missing_field(key);
      return;
    }
    assign(*member, out);
  }

  /// A member that may be absent or null.
  template <class T>
  void optional(std::string_view key, std::optional<T>& out) {
    if (!error_.empty()) return;
    const Json* member = find(key);
    if (member == nullptr || member->is_null()) {
      out.reset();
      return;
    }
    T value{};
    assign(*member, value);
    if (error_.empty()) out = std::move(value);
  }

  /// A member that may be absent or null, keeping `out` as its default then.
  template <class T>
  void defaulted(std::string_view key, T& out) {
    if (!error_.empty()) return;
    const Json* member = find(key);
    if (member == nullptr || member->is_null()) return;
    assign(*member, out);
  }

  [[nodiscard]] bool ok() const { return error_.empty(); }
  [[nodiscard]] const std::string& error() const { return error_; }
  /// Records a failure of the caller's own checks (keeps the first one).
  void fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
  }

  template <class T>
  [[nodiscard]] Result<T> finish(T value) {
    if (!error_.empty()) return Error{error_};
    return value;
  }

 private:
  const Json* find(std::string_view key) const;

  template <class T>
  void assign(const Json& member, T& out) {
    auto value = Read<T>::read(member);
    if (!value) {
      error_ = value.error();
      return;
    }
    out = std::move(value).value();
  }

  const Json* object_ = nullptr;
  std::string error_;
};

}  // namespace json
// Member lookups and small value helpers for protocol messages handled as
// generic JSON. None of them throws.

/// The member `key` of `object`; nullptr when absent or `object` is not an
/// object.
[[nodiscard]] const Json* member(const Json& object, std::string_view key);
/// The member `key` when it is a string; nothing otherwise.
[[nodiscard]] std::optional<std::string_view> member_str(const Json& object, std::string_view key);

/// The member `key` of `object` copied when present (a present null stays a
/// present null); nothing when missing or when `object` is not an object.
[[nodiscard]] std::optional<Json> optional_value_clone(const Json& object, std::string_view key);

/// A JSON string's bare content; every other value's compact JSON text. The
/// one way ids become map keys, so the number 7 and the string "7" meet.
[[nodiscard]] std::string value_to_text(const Json& value);

/// Appends the first `limit` characters (Unicode scalar values) of `source`
/// to `out`, never splitting a character.
void push_chars_limited(std::string& out, std::string_view source, std::size_t limit);

/// The string elements of an array, in order; anything else is skipped.
[[nodiscard]] std::vector<std::string_view> collect_string_values(const Json& array);
/// The views point into `array`: a temporary would leave them dangling.
std::vector<std::string_view> collect_string_values(Json&& array) = delete;

[[nodiscard]] Json string_list_value(const std::vector<std::string>& texts);

}  // namespace quellmar
