/*
 * Runs coroutines on a real multi-threaded runtime and checks, from the plain test thread, what
 * they did: where blocking work runs, what becomes of escaped exceptions, and how the async locks
 * exclude and queue. A test either hands one coroutine to run_on, or spawns several and waits on a
 * promise that the last one fulfils. Checks inside coroutines use EXPECT, because a fatal ASSERT
 * expands to a plain return, which a coroutine may not contain. Where a task must be seen waiting,
 * short sleeps give it time to get there.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "async_test_util.hpp"
#include "core/sync.hpp"
#include "support/stderr_watch.hpp"

using namespace quellmar;
using namespace std::chrono_literals;

using test::run_on;
using test::sleep_for;

TEST(Runtime, run_blocking_returns_values_and_rethrows) {
  core::Runtime rt(2, 2);
  run_on(rt, [&]() -> awaitable<void> {
    auto caller = std::this_thread::get_id();
    std::thread::id where;
    // The closure writes where by reference. The coroutine reads it only after the await has
    // resumed, so it needs no lock.
    int n = co_await rt.run_blocking([&] {
      where = std::this_thread::get_id();
      return 41 + 1;
    });
    EXPECT_EQ(n, 42);
    EXPECT_NE(where, caller);
    bool caught = false;
    try {
      // Covers a callable that returns nothing, and an exception that has to cross back from the
      // blocking thread to the awaiting coroutine.
      co_await rt.run_blocking([] { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error& e) {
      caught = std::string(e.what()) == "boom";
    }
    EXPECT_TRUE(caught);
  });
}

TEST(Runtime, escaping_exception_is_reported_and_runtime_keeps_running) {
  core::Runtime rt(2, 1);
  quellmar::testing::StderrWatch err;
  std::promise<void> thrown;
  rt.spawn([&]() -> awaitable<void> {
    // Signals only that the task has started. The report comes later, so the check below waits for
    // the text instead of reading it at once.
    thrown.set_value();
    throw std::runtime_error("escaped");
    // Never reached, but it makes the lambda a coroutine. Without it the exception would leave the
    // plain call instead of a running task.
    co_return;
  });
  thrown.get_future().wait();
  run_on(rt, []() -> awaitable<void> { co_return; });  // still serving tasks
  EXPECT_NE(err.wait_for("escaped").find("quellmar: task failed: escaped\n"), std::string::npos);
}

TEST(Runtime, a_handler_that_throws_is_reported_and_every_worker_serves_on) {
  core::Runtime rt(2, 1);
  quellmar::testing::StderrWatch err;
  // More throwing handlers than workers: each worker meets at least one.
  for (int i = 0; i < 8; ++i) boost::asio::post(rt.context(), [] { throw std::runtime_error("closed twice"); });
  EXPECT_NE(err.wait_for("closed twice").find("quellmar: handler failed: closed twice\n"), std::string::npos);
  std::vector<std::future<void>> served;
  for (int i = 0; i < 8; ++i) {
    // Shared ownership keeps the promise alive until its handler has run, long after this loop
    // iteration ends.
    auto done = std::make_shared<std::promise<void>>();
    served.push_back(done->get_future());
    boost::asio::post(rt.context(), [done] { done->set_value(); });
  }
  // The time limit turns a handler that is never run into a failure instead of a hang.
  for (auto& f : served) EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
  run_on(rt, []() -> awaitable<void> { co_return; });
}

TEST(Runtime, destructor_destroys_suspended_tasks_including_those_waiting_for_a_lock) {
  auto flag = std::make_shared<int>(0);
  core::AsyncMutex mutex;  // outlives the runtime
  // Held by the test throughout, so the second task can't get past its await.
  auto held = mutex.try_lock();
  {
    core::Runtime rt(2, 1);
    rt.spawn([flag]() -> awaitable<void> {
      co_await sleep_for(1h);
      *flag = 1;
    });
    std::promise<void> parked;
    rt.spawn([flag, &mutex, &parked]() -> awaitable<void> {
      auto op = mutex.lock();
      parked.set_value();
      auto guard = co_await std::move(op);
      *flag = 2;
    });
    parked.get_future().wait();
    // parked is set just before the await, so this pause gives the task time to suspend in it.
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(*flag, 0);
  EXPECT_EQ(flag.use_count(), 1);  // both task frames were destroyed
  held.unlock();                   // the dead waiter is skipped
  // Fails if the unlock handed the mutex to the destroyed waiter instead of freeing it.
  EXPECT_TRUE(mutex.try_lock().owns_lock());
}

TEST(AsyncMutex, excludes_and_serves_waiters_in_arrival_order_under_contention) {
  core::Runtime rt(4, 1);
  core::AsyncMutex mutex;
  constexpr int kTasks = 256, kRounds = 20;
  std::atomic<int> inside{0}, max_inside{0}, finished{0};
  long counter = 0;  // plain: only touched under the mutex
  std::promise<void> all_done;
  for (int i = 0; i < kTasks; ++i) {
    rt.spawn([&]() -> awaitable<void> {
      for (int r = 0; r < kRounds; ++r) {
        auto guard = co_await mutex.lock();
        int now = ++inside;
        int seen = max_inside.load();
        // A failed exchange reloads seen, so the loop ends once the maximum is at least now,
        // whoever stored it.
        while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
        }
        ++counter;
        // In rounds 0, 4, 8, 12 and 16 the task suspends while holding the mutex, and may resume
        // on another worker.
        if (r % 4 == 0) co_await boost::asio::post(co_await boost::asio::this_coro::executor, use_awaitable);
        --inside;
      }
      // The atomic increment yields 256 for exactly one task, so the promise is set once.
      if (++finished == kTasks) all_done.set_value();
    });
  }
  ASSERT_EQ(all_done.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(max_inside.load(), 1);
  // 256 * 20 = 5120; increments lost to overlapping holders would leave less.
  EXPECT_EQ(counter, long{kTasks} * kRounds);

  // FIFO: while one holder keeps the lock, waiters queue in the order they
  // asked and are served in exactly that order.
  run_on(rt, [&]() -> awaitable<void> {
    auto holder = co_await mutex.lock();
    std::mutex order_m;
    std::vector<int> order;
    std::atomic<int> queued{0}, served{0};
    std::promise<void> served_all;
    for (int i = 0; i < 50; ++i) {
      rt.spawn([&, i]() -> awaitable<void> {
        // The lock operation is made apart from its await so that queued can be raised between the
        // two.
        auto lock_op = mutex.lock();
        ++queued;
        auto g = co_await std::move(lock_op);
        {
          std::lock_guard l(order_m);
          order.push_back(i);
        }
        if (++served == 50) served_all.set_value();
      });
      // Wait until task i is parked before starting i + 1.
      while (queued.load() <= i) co_await sleep_for(1ms);
      // queued rises before the await, so the extra millisecond lets task i suspend before the
      // next one asks.
      co_await sleep_for(1ms);
    }
    holder.unlock();
    // Waiting on the future directly would block a worker that the queued tasks need.
    co_await rt.run_blocking([&] { served_all.get_future().wait(); });
    std::vector<int> expected(50);
    for (int i = 0; i < 50; ++i) expected[i] = i;
    EXPECT_EQ(order, expected);
  });
}

TEST(AsyncMutex, try_lock_and_guard_moves_release_exactly_once) {
  core::AsyncMutex mutex;
  auto g = mutex.try_lock();
  ASSERT_TRUE(g.owns_lock());
  EXPECT_FALSE(mutex.try_lock().owns_lock());
  core::LockGuard moved = std::move(g);
  EXPECT_FALSE(g.owns_lock());
  EXPECT_TRUE(moved.owns_lock());
  moved.unlock();
  // The guard gave up ownership in the first unlock, so this one must do nothing.
  moved.unlock();
  EXPECT_TRUE(mutex.try_lock().owns_lock());
}

TEST(AsyncRwLock, readers_share_and_writer_is_alone_and_holds_back_later_readers) {
  core::Runtime rt(4, 1);
  core::AsyncRwLock rw;
  run_on(rt, [&]() -> awaitable<void> {
    auto r1 = co_await rw.lock_shared();
    auto r2 = co_await rw.lock_shared();  // readers together: no wait
    std::atomic<int> step{0};
    std::atomic<bool> writer_in{false}, late_reader_in{false}, late_reader_saw_writer_done{false};
    std::promise<void> writer_done, reader_done;
    rt.spawn([&]() -> awaitable<void> {
      auto w = co_await rw.lock();
      writer_in = true;
      // Keeps the writer inside long enough for a wrongly admitted reader to show up in the next
      // check.
      co_await sleep_for(20ms);
      EXPECT_FALSE(late_reader_in.load());
      writer_in = false;
      // Set before the unlock, so a reader admitted after the writer must find 1 here, and one let
      // in early finds 0.
      step = 1;
      w.unlock();
      writer_done.set_value();
    });
    co_await sleep_for(20ms);
    EXPECT_FALSE(writer_in.load());  // readers still hold it
    rt.spawn([&]() -> awaitable<void> {
      auto r = co_await rw.lock_shared();  // queued behind the writer
      late_reader_in = true;
      late_reader_saw_writer_done = step.load() == 1;
      reader_done.set_value();
    });
    co_await sleep_for(20ms);
    EXPECT_FALSE(late_reader_in.load());
    r1.unlock();
    r2.unlock();
    co_await rt.run_blocking([&] {
      writer_done.get_future().wait();
      reader_done.get_future().wait();
    });
    EXPECT_TRUE(late_reader_saw_writer_done.load());
  });
}

TEST(Locked, gives_access_only_through_the_lock) {
  core::Runtime rt(2, 1);
  core::Locked<std::vector<int>> values;
  std::atomic<int> done{0};
  std::promise<void> all;
  for (int i = 0; i < 100; ++i) {
    rt.spawn([&, i]() -> awaitable<void> {
      {
        // The inner block drops the guard before done is raised, so the last signal comes with no
        // task still holding the lock.
        auto v = co_await values.lock();
        v->push_back(i);
      }
      if (++done == 100) all.set_value();
    });
  }
  all.get_future().wait();
  run_on(rt, [&]() -> awaitable<void> {
    auto v = co_await values.lock();
    EXPECT_EQ(v->size(), 100u);
  });
}
