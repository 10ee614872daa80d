// The shared queue as the page, devices and the agent pump reach it: real
// coroutines on a multi-threaded runtime, a recording page and a device
// broadcast with a subscriber.

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "core/async_test_util.hpp"
#include "queue_test_support.hpp"
#include "workspace/queue_command.hpp"

namespace quellmar::workspace {
namespace {

using namespace testing;

// The tests drive sync_queue and mark_thread_unread against one shared queue and compare three
// things: the returned result, the events the page recorded and the texts a device subscriber
// received. The fixture's sync and mark_unread helpers each run one call through run_on, while the
// concurrency tests spawn many coroutines and wait on a promise that the last one fulfils. The
// clock is a counter advanced by hand, so lease expiry needs no sleeping. Recorded events sit
// behind a mutex because emissions can come from several runtime threads.
class RecordingPage : public core::EventSink {
 public:
  // Read without the mutex, so set it before starting any operation that may emit.
  std::function<void()> on_emit;  // runs inside emit_text, like a synchronous listener

  void emit_text(std::string_view name, std::string payload) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(name), std::move(payload)});
    }
    // Called once the lock scope has closed, so the hook may read events() or cause another
    // emission without deadlocking on the non-recursive mutex.
    if (on_emit) on_emit();
  }
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

class SharedQueueTest : public ::testing::Test {
 protected:
  core::Runtime runtime{4};
  // Declared before the queue, whose clock lambda reads it, and atomic because that read may
  // happen on a runtime thread.
  std::atomic<std::uint64_t> now{1'000'000};
  SharedQueue shared{[this] { return now.load(); }};
  RecordingPage page;
  core::BroadcastSender devices{1024};
  // Subscribing during fixture construction, after devices exists, lets the subscriber see a
  // test's very first change.
  core::BroadcastReceiver device = devices.subscribe();

  Result<QueueSyncResult> sync(QueueOperation op) {
    std::optional<Result<QueueSyncResult>> out;
    quellmar::test::run_on(
        runtime, [&]() -> awaitable<void> { out.emplace(co_await sync_queue(shared, page, devices, std::move(op))); });
    // An empty optional means the coroutine never stored a result; it becomes an error instead of
    // being dereferenced.
    return out ? std::move(*out) : Result<QueueSyncResult>(Error{"did not finish"});
  }

  void mark_unread(std::string thread) {
    quellmar::test::run_on(runtime,
                           [&]() -> awaitable<void> { co_await mark_thread_unread(shared, page, devices, thread); });
  }

  /// The device texts sent so far: a marker is sent last and everything
  /// before it is collected, so "nothing was sent" needs no waiting.
  std::vector<std::string> device_texts() {
    // Receiving consumes the texts, so a later call returns only what was sent after this one.
    devices.send("marker");
    std::vector<std::string> texts;
    quellmar::test::run_on(runtime, [&]() -> awaitable<void> {
      for (;;) {
        auto item = co_await device.receive();
        if (item.kind != core::BroadcastItem::Kind::text || item.text == "marker") break;
        texts.push_back(item.text.str());
      }
    });
    return texts;
  }
};

TEST_F(SharedQueueTest, a_change_is_published_to_the_page_and_to_devices_with_the_results_snapshot) {
  auto result = sync(queue_op::Enqueue{message("a1", "A")});
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->snapshot.revision, 1u);

  const auto events = page.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "queue-changed");
  EXPECT_EQ(events[0].second, write_queue_snapshot_json(result->snapshot));
  EXPECT_EQ(device_texts(), std::vector<std::string>{queue_changed_notification(result->snapshot)});
}

TEST_F(SharedQueueTest, reads_claims_and_refusals_publish_nothing) {
  ASSERT_TRUE(sync(queue_op::Enqueue{message("a1", "A")}).ok());
  (void)device_texts();
  // The setup enqueue publishes too, so its device text is drained and the page count taken as a
  // baseline before the silent operations.
  const auto published = page.events().size();

  auto get = sync(queue_op::Get{});
  ASSERT_TRUE(get.ok());
  EXPECT_EQ(get->claimed, nullptr);
  auto claim = sync(queue_op::Claim{"A"});
  ASSERT_TRUE(claim.ok());
  ASSERT_NE(claim->claimed, nullptr);
  // A claimed message stays in the snapshot; claiming does not remove it.
  EXPECT_EQ(ids(claim->snapshot), (std::vector<std::string>{"a1"}));
  // Must follow the claim, because the refusal expected here depends on a1 being claimed.
  auto refused = sync(queue_op::Update{"a1", "edited", {}, {}, {}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "队列任务正在发送，无法编辑");
  EXPECT_TRUE(sync(queue_op::RestoreClaim{"A", "a1"}).ok());

  EXPECT_EQ(page.events().size(), published);
  EXPECT_TRUE(device_texts().empty());
}

TEST_F(SharedQueueTest, an_expired_lease_follows_the_queues_clock) {
  ASSERT_TRUE(sync(queue_op::Enqueue{message("a1", "A")}).ok());
  ASSERT_NE(sync(queue_op::Claim{"A"})->claimed, nullptr);
  // The claim was taken at 1,000,000. At 1,029,999 it still holds, and at 1,030,000 the message
  // can be claimed again, so the boundary itself counts as expired. The failed attempt in between
  // must not renew the lease, or the last claim would fail too.
  now += 29'999;
  EXPECT_EQ(sync(queue_op::Claim{"A"})->claimed, nullptr);
  now += 1;
  EXPECT_NE(sync(queue_op::Claim{"A"})->claimed, nullptr);
}

TEST_F(SharedQueueTest, marking_a_thread_unread_publishes_only_the_first_time) {
  mark_unread("A");
  mark_unread("A");
  const auto events = page.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second, R"({"revision":1,"messages":[],"unreadThreadIds":["A"]})");
  // Both forms are compared as exact text, and their key order differs: the page payload starts
  // with revision, the device snapshot with messages.
  EXPECT_EQ(
      device_texts(),
      std::vector<std::string>{
          R"({"method":"quellmar/queue/changed","params":{"snapshot":{"messages":[],"revision":1,"unreadThreadIds":["A"]}}})"});
}

// The operations below are built in a local before the co_await: g++ 12
// destroys an aggregate temporary made inside a co_await's argument list
// twice.
TEST_F(SharedQueueTest, of_many_callers_racing_for_the_same_thread_exactly_one_wins) {
  constexpr int kThreads = 20;
  constexpr int kCallersPerThread = 8;
  // One message per thread, so a second winner could only have received a message already claimed.
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_TRUE(sync(queue_op::Enqueue{message("m" + std::to_string(t), "T" + std::to_string(t))}).ok());
  }
  std::mutex mutex;
  std::map<std::string, int> wins;
  std::atomic<int> finished{0};
  std::promise<void> all_done;
  for (int c = 0; c < kCallersPerThread; ++c) {
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop changes it while the coroutines run.
      runtime.spawn([&, t]() -> awaitable<void> {
        QueueOperation claim = queue_op::Claim{"T" + std::to_string(t)};
        auto result = co_await sync_queue(shared, page, devices, std::move(claim));
        if (result.ok() && result->claimed) {
          std::lock_guard lock(mutex);
          ++wins[result->claimed->value["id"].get<std::string>()];
        }
        // Losers count as well. Each increment yields a different value, so only one coroutine
        // sees 160 and the promise is set once; setting it twice would throw.
        if (++finished == kThreads * kCallersPerThread) all_done.set_value();
      });
    }
  }
  ASSERT_EQ(all_done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ASSERT_EQ(wins.size(), static_cast<std::size_t>(kThreads));
  for (const auto& [id, count] : wins) EXPECT_EQ(count, 1) << id;
}

TEST_F(SharedQueueTest, concurrent_changes_get_distinct_revisions_and_the_newest_published_is_the_final_state) {
  constexpr int kChanges = 200;
  std::atomic<int> finished{0};
  std::promise<void> all_done;
  std::mutex mutex;
  std::set<std::uint64_t> revisions;
  for (int i = 0; i < kChanges; ++i) {
    runtime.spawn([&, i]() -> awaitable<void> {
      QueueOperation enqueue = queue_op::Enqueue{message("m" + std::to_string(i), "T" + std::to_string(i % 7))};
      auto result = co_await sync_queue(shared, page, devices, std::move(enqueue));
      if (result.ok()) {
        std::lock_guard lock(mutex);
        revisions.insert(result->snapshot.revision);
      }
      if (++finished == kChanges) all_done.set_value();
    });
  }
  ASSERT_EQ(all_done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The set drops duplicates, so 200 entries from 200 changes means no two shared a revision.
  EXPECT_EQ(revisions.size(), static_cast<std::size_t>(kChanges));
  EXPECT_EQ(*revisions.rbegin(), static_cast<std::uint64_t>(kChanges));

  // A receiver that keeps only newer revisions, whatever order the events
  // arrived in, ends on the queue's final state.
  std::optional<std::uint64_t> last;
  std::string applied;
  const auto events = page.events();
  ASSERT_EQ(events.size(), static_cast<std::size_t>(kChanges));
  for (const auto& [name, payload] : events) {
    auto parsed = json::parse(payload);
    ASSERT_TRUE(parsed.ok()) << parsed.error() << "\n" << payload.substr(0, 300);
    auto snapshot = queue_snapshot_from_value(parsed.value());
    ASSERT_TRUE(snapshot.ok());
    // If revisions arrive as 1, 3, 2, the 2 is skipped and the payload of 3 stays applied.
    if (last && snapshot->revision <= *last) continue;
    last = snapshot->revision;
    applied = payload;
  }
  auto final_state = sync(queue_op::Get{});
  ASSERT_TRUE(final_state.ok());
  EXPECT_EQ(applied, write_queue_snapshot_json(final_state->snapshot));
}

TEST_F(SharedQueueTest, a_listener_that_reads_the_queue_while_handling_the_event_is_not_blocked) {
  // The lock is released before publishing: a listener that runs inside the
  // emission and itself asks the queue must get its answer.
  std::atomic<bool> answered{false};
  std::atomic<bool> once{false};
  page.on_emit = [&] {
    // Only the first emission starts a nested read; later ones return at once.
    if (once.exchange(true)) return;
    // Shared ownership keeps the promise alive if the wait below times out and the coroutine
    // finishes after the hook has returned.
    auto got = std::make_shared<std::promise<void>>();
    // The hook blocks the thread that is emitting, so the read runs as a separate coroutine that
    // another of the four runtime threads can pick up.
    runtime.spawn([this, &answered, got]() -> awaitable<void> {
      QueueOperation get = queue_op::Get{};
      auto r = co_await sync_queue(shared, page, devices, std::move(get));
      answered = r.ok();
      got->set_value();
    });
    (void)got->get_future().wait_for(std::chrono::seconds(5));
  };
  ASSERT_TRUE(sync(queue_op::Enqueue{message("a1", "A")}).ok());
  // Were the lock still held during emission, the read would be stuck until the hook's five-second
  // wait ran out.
  EXPECT_TRUE(answered);
}

}  // namespace
}  // namespace quellmar::workspace
