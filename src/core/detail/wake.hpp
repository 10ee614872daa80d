#pragma once
// Parking a coroutine for the locks and channels.
//
// A parked coroutine waits on a timer of its own (expiring at its deadline,
// or never); waking it is cancelling that timer. Because the pending wait
// belongs to the io_context, a coroutine still parked when its runtime shuts
// down is destroyed with the context like any other pending operation (its
// locals, child processes included, are cleaned up) instead of being kept
// alive by the lock or channel that it waits on. The lock or channel holds
// only a weak reference, so it may outlive the runtime.
//
// The resumption always goes through the coroutine's executor, never inline
// on the waker's stack.

#include <chrono>
#include <memory>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quellmar::core::detail {

class Parked {
 public:
  Parked() = default;
  explicit Parked(std::weak_ptr<boost::asio::steady_timer> timer) : timer_(std::move(timer)) {}

  /// False once the parked coroutine is gone (or this is empty).
  [[nodiscard]] bool alive() const { return !timer_.expired(); }

  /// Resumes the coroutine. False when it could not be resumed: it is gone,
  /// or its wait already ended (its deadline passed, or shutdown).
  bool wake() {
    auto timer = timer_.lock();
    timer_.reset();
    if (!timer) return false;
    return timer->cancel() > 0;
  }

 private:
  std::weak_ptr<boost::asio::steady_timer> timer_;
};

/// Suspends the calling coroutine until woken or until `deadline`.
/// `park(Parked)` runs once, before any wake can happen: it stores the
/// Parked and answers true, or answers false to resume at once (the state
/// changed meanwhile). Wake-ups carry no data: the caller looks at its state
/// again afterwards.
template <class Park>
boost::asio::awaitable<void> park_until_woken(
    Park park, std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max()) {
  auto timer = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor, deadline);
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [&](auto handler) {
        // The wait is pending before anyone can see the Parked, so no wake
        // is lost.
        timer->async_wait([h = std::move(handler)](const boost::system::error_code&) mutable { std::move(h)(); });
        // Cancelling can resume the coroutine on another worker, which then
        // frees its frame and the timer with it; hold our own reference
        // until cancel() has returned.
        auto keep = timer;
        if (!park(Parked(timer))) keep->cancel();
      },
      boost::asio::use_awaitable);
}

}  // namespace quellmar::core::detail
