#pragma once
// The arguments of one command call, read key by key with the dispatcher's
// texts. Reading stops making progress at the first failure, which is kept.
//
//   CommandArgs args("write_clipboard_text", payload, false);
//   std::string text;
//   if (!args.required("text", text)) return args.failure();

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/json.hpp"
#include "shell/command_table.hpp"

namespace quellmar::shell {

/// Arguments refused before the body ran, by name, with the reader's reason
/// (a member given twice inside them): reading one fails with that reason.
using ArgumentRefusals = std::map<std::string, std::string, std::less<>>;

class CommandArgs {
 public:
  CommandArgs(std::string_view command, Json payload, bool bytes_payload = false, ArgumentRefusals refused = {})
      : command_(command), payload_(std::move(payload)), bytes_payload_(bytes_payload), refused_(std::move(refused)) {}

  /// A key that must be present. A present null is handed to T's reader
  /// (which refuses it unless T takes any JSON value).
  template <class T>
  bool required(std::string_view key, T& out) {
    if (!error_.empty()) return false;
    const Json* value = lookup(key);
    if (!error_.empty()) return false;
    if (value == nullptr) {
      error_ = "command " + command_ + " missing required key " + std::string(key);
      return false;
    }
    return assign(key, *value, out);
  }

  /// A key that may be absent or null (both give no value).
  template <class T>
  bool optional(std::string_view key, std::optional<T>& out) {
    if (!error_.empty()) return false;
    const Json* value = lookup(key);
    if (!error_.empty()) return false;
    if (value == nullptr || value->is_null()) {
      out.reset();
      return true;
    }
    T inner{};
    if (!assign(key, *value, inner)) return false;
    out = std::move(inner);
    return true;
  }

  /// The argument the table declares as `arg`: a required one into a plain
  /// field, an optional one into a std::optional field.
  template <class T>
  bool read(const ArgSpec& arg, T& out) {
    if constexpr (is_optional<T>::value) {
      if (!arg.required) return optional(arg.key, out);
    } else {
      if (arg.required) return required(arg.key, out);
    }
    fail("command " + command_ + " reads key " + std::string(arg.key) + " unlike its declaration");
    return false;
  }

  /// Records a failure found by the body's own reading (first one kept).
  void fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
  }

  [[nodiscard]] bool ok() const { return error_.empty(); }
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] Error failure() const { return Error{error_}; }
  [[nodiscard]] const std::string& command() const { return command_; }
  [[nodiscard]] const Json& payload() const { return payload_; }

  /// The text for a value of the wrong shape under `key`, for bodies that
  /// read a record themselves.
  [[nodiscard]] std::string invalid(std::string_view key, std::string_view reason) const {
    return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + std::string(reason);
  }

 private:
  template <class T>
  struct is_optional : std::false_type {};
  template <class T>
  struct is_optional<std::optional<T>> : std::true_type {};

  const Json* lookup(std::string_view key) {
    if (bytes_payload_) {
      error_ = "command " + command_ + " expected a value for key " + std::string(key) +
               " but the IPC call used a bytes payload";
      return nullptr;
    }
    if (const auto refused = refused_.find(key); refused != refused_.end()) {
      error_ = invalid(key, refused->second);
      return nullptr;
    }
    if (!payload_.is_object()) return nullptr;
    auto it = payload_.find(key);
    return it == payload_.end() ? nullptr : &*it;
  }

  template <class T>
  bool assign(std::string_view key, const Json& value, T& out) {
    auto read = json::Read<T>::read(value);
    if (!read) {
      error_ = invalid(key, read.error());
      return false;
    }
    out = std::move(read).value();
    return true;
  }

  std::string command_;
  Json payload_;
  bool bytes_payload_;
  ArgumentRefusals refused_;
  std::string error_;
};

}  // namespace quellmar::shell
