#pragma once
// Result<T>: a value or an error text.
//
// Expected failures in this program are texts shown to the user (one Chinese
// sentence, optionally followed by ": " and the underlying error), so the error
// side is always a std::string. Where a caller must tell failures apart, the
// error also carries a kind; callers test the kind, never the text.
// Programmer errors are assertions instead.
//
//   Result<int> parse(std::string_view s) {
//     if (s.empty()) return Error{"empty"};
//     return 42;
//   }

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace quellmar {

/// What kind of failure an Error is, for callers that react differently.
enum class ErrorKind : unsigned char {
  other,
  timed_out,  // a time limit passed
  too_deep,   // input nested deeper than its limit
  too_large,  // input over its size or count limit
  io,         // the system refused a read, write or open
};

/// The error side of a Result: the user-facing text and its kind.
struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::other;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : data_(std::in_place_index<1>, std::move(error)) {}

  [[nodiscard]] bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(data_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(data_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(data_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const {
    assert(!ok());
    return std::get<1>(data_).text;
  }
  [[nodiscard]] ErrorKind error_kind() const {
    assert(!ok());
    return std::get<1>(data_).kind;
  }
  Error take_error() && {
    assert(!ok());
    return std::get<1>(std::move(data_));
  }

 private:
  std::variant<T, Error> data_;
};

/// Result of an operation that has no value on success.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}

  [[nodiscard]] bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const {
    assert(failed_);
    return error_.text;
  }
  [[nodiscard]] ErrorKind error_kind() const {
    assert(failed_);
    return error_.kind;
  }
  Error take_error() && {
    assert(failed_);
    return std::move(error_);
  }

 private:
  Error error_;
  bool failed_ = false;
};

}  // namespace quellmar
