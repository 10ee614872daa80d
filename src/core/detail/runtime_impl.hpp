#pragma once
// Template parts of core::Runtime.
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <exception>
#include <optional>

namespace quellmar::core {

template <class F>
auto Runtime::run_blocking(F fn) -> awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto caller = co_await boost::asio::this_coro::executor;
  // The work runs on the blocking pool; its completion is posted back to the
  // caller's executor so the coroutine never resumes on a blocking thread.
  if constexpr (std::is_void_v<R>) {
    std::exception_ptr failure;
    co_await boost::asio::async_initiate<decltype(use_awaitable), void()>(
        [&](auto handler) {
          boost::asio::post(blocking_, [&, handler = std::move(handler), caller]() mutable {
            try {
              fn();
            } catch (...) {
              failure = std::current_exception();
            }
            boost::asio::post(caller, std::move(handler));
          });
        },
        use_awaitable);
    if (failure) std::rethrow_exception(failure);
  } else {
    // The value is made in place: a temporary moved into the optional makes
    // g++ 12 warn falsely about freeing it inside the coroutine frame.
    struct Made {
      F& fn;
      operator R() { return fn(); }
    };
    std::optional<R> result;
    std::exception_ptr failure;
    co_await boost::asio::async_initiate<decltype(use_awaitable), void()>(
        [&](auto handler) {
          boost::asio::post(blocking_, [&, handler = std::move(handler), caller]() mutable {
            try {
              result.emplace(Made{fn});
            } catch (...) {
              failure = std::current_exception();
            }
            boost::asio::post(caller, std::move(handler));
          });
        },
        use_awaitable);
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*result);
  }
}

}  // namespace quellmar::core
