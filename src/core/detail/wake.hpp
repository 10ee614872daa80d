#pragma once
// A parked coroutine of the locks and channels: its completion handler and
// the executor it must resume on.
//
// The handler is resumed by posting to the coroutine's own executor, never
// inline on the waker's stack: a waker may hold other locks, and a chain of
// inline resumptions would grow the stack without bound.

#include <utility>

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quellmar::core::detail {

// Type-erased by hand: Boost 1.81's any_completion_handler crashes when
// move-assigned, and a parked handler is moved around a lot.
class WakeHandler {
 public:
  WakeHandler() = default;
  template <class Handler>
  explicit WakeHandler(Handler&& handler)
      : executor_(boost::asio::get_associated_executor(handler)),
        handler_(std::make_unique<Holder<std::decay_t<Handler>>>(std::forward<Handler>(handler))) {}

  explicit operator bool() const { return handler_ != nullptr; }

  /// Posts the resumption; does nothing for an empty handler.
  void wake() && {
    if (!handler_) return;
    auto ex = std::move(executor_);
    boost::asio::post(ex, [h = std::move(handler_)]() mutable { h->call(); });
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call() = 0;
  };
  template <class H>
  struct Holder final : Base {
    explicit Holder(H&& h) : handler(std::move(h)) {}
    void call() override { std::move(handler)(); }
    H handler;
  };

  boost::asio::any_io_executor executor_;
  std::unique_ptr<Base> handler_;
};

inline void wake(WakeHandler handler) { std::move(handler).wake(); }

/// Suspends the calling coroutine; `park(WakeHandler)` either stores the
/// handler for a later wake or wakes it at once.
template <class Park>
boost::asio::awaitable<void> park_until_woken(Park park) {
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [park = std::move(park)](auto handler) mutable { park(WakeHandler(std::move(handler))); },
      boost::asio::use_awaitable);
}

}  // namespace quellmar::core::detail
