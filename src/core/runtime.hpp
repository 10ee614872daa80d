#pragma once
// The asynchronous runtime: one Asio io_context run by a pool of worker
// threads, plus a separate pool for blocking work (file system, crypto,
// waiting on child processes). Every long-lived task is a C++20 coroutine
// spawned here.
//
//   core::Runtime rt;                       // a worker per core, 2 to 4
//   rt.spawn([&]() -> awaitable<void> { co_await ...; });
//   auto n = co_await rt.run_blocking([] { return expensive(); });

#include <functional>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/awaitable.hpp"

namespace quellmar::core {

class Runtime {
 public:
  /// `workers` = 0 takes the machine's hardware concurrency, at least 2 and
  /// at most 4.
  explicit Runtime(unsigned workers = 0, unsigned blocking_workers = 4);
  /// Stops the context and joins every thread. Tasks still suspended are
  /// destroyed without resuming.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  [[nodiscard]] boost::asio::io_context& context() { return io_; }
  [[nodiscard]] boost::asio::any_io_executor executor() { return io_.get_executor(); }

  /// Starts a detached coroutine. `fn` is a callable returning awaitable<void>;
  /// it is moved into the coroutine frame (never captured by a temporary
  /// lambda, which would leave its captures dangling). An exception escaping
  /// the task is written to standard error; the process keeps running.
  template <class F>
  void spawn(F&& fn) {
    boost::asio::co_spawn(io_, std::forward<F>(fn), &Runtime::report_task_exception);
  }
  /// The same on `executor` (a strand of this runtime's context, for a task
  /// whose objects are also touched by work posted to that strand).
  template <class Executor, class F>
  void spawn_on(Executor executor, F&& fn) {
    boost::asio::co_spawn(std::move(executor), std::forward<F>(fn), &Runtime::report_task_exception);
  }

  /// Runs `fn` on the blocking pool and resumes the caller with its result.
  template <class F>
  auto run_blocking(F fn) -> awaitable<std::invoke_result_t<F>>;

  /// Stops running tasks: no handler runs after this returns.
  void stop();

  [[nodiscard]] unsigned worker_count() const { return static_cast<unsigned>(threads_.size()); }

 private:
  static void report_task_exception(std::exception_ptr e);

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
};

}  // namespace quellmar::core

#include "core/detail/runtime_impl.hpp"
