#pragma once
// Helpers for tests of asynchronous code: run a coroutine on a runtime and
// block the test thread until it ends.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <boost/asio/steady_timer.hpp>

#include "core/runtime.hpp"
#include "support/test_time.hpp"

namespace quellmar::test {

template <class F>
void run_on(core::Runtime& rt, F body) {
  std::promise<void> done;
  auto finished = done.get_future();
  rt.spawn([&body, &done]() -> awaitable<void> {
    try {
      co_await body();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  ASSERT_EQ(finished.wait_for(quellmar::test_support::kPatience), std::future_status::ready);
  finished.get();
}

inline awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(use_awaitable);
}

}  // namespace quellmar::test

// ASSERT_* cannot be used inside a coroutine (it expands to `return`).
#define CO_ASSERT_TRUE(cond)                     \
  if (!(cond)) {                                 \
    ADD_FAILURE() << "assertion failed: " #cond; \
    co_return;                                   \
  }
