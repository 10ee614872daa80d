#pragma once
// A few objects kept for reuse between threads, so that a steady stream
// writes into memory already in use instead of fresh pages. What comes back
// beyond the cap is let go.

#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace quellmar::core {

template <class T>
class SparePool {
 public:
  explicit SparePool(std::size_t cap) : cap_(cap) {}
  SparePool(const SparePool&) = delete;
  SparePool& operator=(const SparePool&) = delete;

  /// The object given back last, if one is kept.
  std::optional<T> take() {
    std::lock_guard lock(mutex_);
    if (spare_.empty()) return std::nullopt;
    std::optional<T> value(std::move(spare_.back()));
    spare_.pop_back();
    return value;
  }

  /// Keeps `value` for a later take() while fewer than the cap are kept.
  void give_back(T value) {
    std::lock_guard lock(mutex_);
    if (spare_.size() < cap_) spare_.push_back(std::move(value));
  }

 private:
  const std::size_t cap_;
  std::mutex mutex_;
  std::vector<T> spare_;
};

}  // namespace quellmar::core
