/*
 * Tests the queue that carries tasks from other threads to the main one. post stores a task and
 * calls the wake callback when a batch begins, and drain runs what is waiting and returns whether
 * more has arrived meanwhile. The caller has to act on that return value, because a task posted
 * during a drain causes no new wake. The last test posts from several threads while another
 * drains.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "shell/main_queue.hpp"

namespace quellmar::shell {
namespace {

TEST(MainQueue, tasks_run_in_post_order_and_wake_once_per_batch) {
  int wakes = 0;
  MainQueue queue([&] { ++wakes; });
  std::vector<int> ran;
  // Captures i by value, so each task keeps its own number although it runs after the loop has
  // ended.
  for (int i = 0; i < 5; ++i) queue.post([&, i] { ran.push_back(i); });
  EXPECT_EQ(wakes, 1);
  EXPECT_FALSE(queue.drain());
  EXPECT_EQ(ran, (std::vector{0, 1, 2, 3, 4}));
  queue.post([] {});
  // The drain left the queue empty, so this post begins a new batch and wakes again.
  EXPECT_EQ(wakes, 2);
}

TEST(MainQueue, a_task_posted_while_draining_runs_in_the_next_round) {
  int wakes = 0;
  MainQueue queue([&] { ++wakes; });
  std::vector<int> ran;
  queue.post([&] {
    ran.push_back(1);
    queue.post([&] { ran.push_back(2); });
  });
  // True says that the inner task is still waiting. Running it in the same round would let a task
  // that posts itself again keep drain from returning.
  EXPECT_TRUE(queue.drain());
  EXPECT_EQ(ran, std::vector{1});
  EXPECT_FALSE(queue.drain());
  EXPECT_EQ(ran, (std::vector{1, 2}));
  EXPECT_EQ(wakes, 1);
}

TEST(MainQueue, tells_since_when_its_oldest_waiting_task_waits) {
  using Clock = std::chrono::steady_clock;
  MainQueue queue([] {});
  EXPECT_FALSE(queue.waiting_since());
  const Clock::time_point before = Clock::now();
  queue.post([] {});
  const Clock::time_point after = Clock::now();
  queue.post([] {});
  // The second post must not move the time forward: it has to lie between before and after, which
  // enclose the first post.
  const auto first = queue.waiting_since();
  ASSERT_TRUE(first);
  EXPECT_GE(*first, before);
  EXPECT_LE(*first, after);
  // A task posted while the queue drains waits from its own post on.
  Clock::time_point posted_during;
  queue.post([&] {
    posted_during = Clock::now();
    queue.post([] {});
    // The outer task has already left the queue while it runs, so the time belongs to the inner
    // task, not to the older one.
    EXPECT_GE(*queue.waiting_since(), posted_during);
  });
  EXPECT_TRUE(queue.drain());
  ASSERT_TRUE(queue.waiting_since());
  EXPECT_GE(*queue.waiting_since(), posted_during);
  EXPECT_FALSE(queue.drain());
  EXPECT_FALSE(queue.waiting_since());
}

TEST(MainQueue, each_thread_keeps_its_own_order) {
  std::atomic<int> wakes{0};
  MainQueue queue([&] { ++wakes; });
  constexpr int kThreads = 4, kPerThread = 2000;
  // One list per posting thread. The tasks run on the draining thread, so the lists need no lock
  // of their own.
  std::vector<std::vector<int>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) queue.post([&, t, i] { seen[t].push_back(i); });
    });
  }
  std::atomic<bool> done{false};
  std::thread main([&] {
    while (!done) queue.drain();
    // Done is set after the posting threads are joined, so this loop picks up whatever the last
    // round left behind.
    while (queue.drain()) {
    }
  });
  for (auto& th : threads) th.join();
  done = true;
  main.join();
  queue.drain();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kPerThread));
    // Order is checked within each thread, since how the tasks of different threads mix is not
    // fixed.
    for (int i = 0; i < kPerThread; ++i) ASSERT_EQ(seen[t][i], i);
  }
}

}  // namespace
}  // namespace quellmar::shell
