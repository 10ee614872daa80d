/*
 * Drives the oneshot, queue, bounded queue and broadcast channels through real runtimes, mixing
 * coroutines with plain threads. In the usual shape, run_on blocks the test thread while one
 * coroutine plays the receiver and spawned coroutines or threads send. To catch a sender stuck on
 * a full queue, tests raise an atomic counter after each accepted send, poll it with until and
 * compare it with the capacity. The tests on how long broadcast texts are kept read held_count
 * after each step instead. Ends of a channel are dropped by moving them into a short inner scope,
 * so the moment of closing is known.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "async_test_util.hpp"
#include "core/channel.hpp"

using namespace quellmar;
using namespace std::chrono_literals;
using test::run_on;
using test::sleep_for;

// Covers both orders: "early" is stored before anyone waits, while 7 is sent about 10 ms after the
// receiver starts waiting.
TEST(Oneshot, delivers_value_sent_before_or_after_the_receiver_waits) {
  core::Runtime rt(2, 1);
  run_on(rt, [&]() -> awaitable<void> {
    auto [tx, rx] = core::make_oneshot<std::string>();
    EXPECT_TRUE(tx.send("early"));
    // The refused second send must leave the stored value alone, which the next receive shows by
    // still answering "early".
    EXPECT_FALSE(tx.send("twice"));
    EXPECT_EQ(co_await rx.receive(), "early");
    EXPECT_EQ(co_await rx.receive(), std::nullopt);  // one value only

    auto [tx2, rx2] = core::make_oneshot<int>();
    std::thread sender([tx = std::move(tx2)]() mutable {
      std::this_thread::sleep_for(10ms);
      tx.send(7);
    });
    core::ReceiveStatus status{};
    // The 5 s limit is only a safety net: the value is due after about 10 ms, so the status has to
    // be value, not timed_out.
    auto v = co_await rx2.receive_for(5s, &status);
    sender.join();
    EXPECT_EQ(v, 7);
    EXPECT_EQ(status, core::ReceiveStatus::value);
  });
}

// An empty answer has two causes, and the status tells them apart: closed when the sender is gone,
// timed_out when it is alive but silent.
TEST(Oneshot, dropped_sender_closes_and_silent_sender_times_out) {
  core::Runtime rt(2, 1);
  run_on(rt, [&]() -> awaitable<void> {
    {
      auto [tx, rx] = core::make_oneshot<int>();
      // The coroutine owns the one sender. Moving it into a local inside the body ends it about 5
      // ms in, rather than whenever the closure is destroyed.
      rt.spawn([tx = std::move(tx)]() mutable -> awaitable<void> {
        co_await sleep_for(5ms);
        auto gone = std::move(tx);  // dropped here without sending
      });
      core::ReceiveStatus status{};
      EXPECT_EQ(co_await rx.receive_for(5s, &status), std::nullopt);
      EXPECT_EQ(status, core::ReceiveStatus::closed);
    }
    {
      auto [tx, rx] = core::make_oneshot<int>();
      core::ReceiveStatus status{};
      // Taken before the wait begins, so the measured time covers the whole 30 ms. There is no
      // upper bound, since a busy machine may wake the receiver late.
      auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(co_await rx.receive_for(30ms, &status), std::nullopt);
      EXPECT_EQ(status, core::ReceiveStatus::timed_out);
      EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
      // The channel is still usable after a time-out.
      EXPECT_TRUE(tx.send(3));
      EXPECT_EQ(co_await rx.receive_for(1s, &status), 3);
      EXPECT_EQ(status, core::ReceiveStatus::value);
    }
    {
      // Moving the receiver into the inner braces destroys it there, and the sender learns of it
      // from the result of send.
      auto [tx, rx] = core::make_oneshot<int>();
      { auto dropped = std::move(rx); }
      EXPECT_FALSE(tx.send(1));  // receiver gone
    }
  });
}

// Each value carries its sender and position as t * kEach + i, so one receiver can check the order
// of each sender without assuming how the threads interleave.
TEST(Queue, keeps_order_across_senders_and_ends_when_all_senders_are_gone) {
  core::Runtime rt(4, 1);
  run_on(rt, [&]() -> awaitable<void> {
    auto [tx, rx] = core::make_queue<int>();
    constexpr int kThreads = 4, kEach = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // `tx = tx` gives every thread its own copy of the sender. The queue ends when the last copy
      // is gone, so the original is dropped after this loop as well; if it stayed alive, the
      // receive loop below would wait forever.
      threads.emplace_back([t, tx = tx] {
        for (int i = 0; i < kEach; ++i) tx.send(t * kEach + i);
      });
    }
    { auto last = std::move(tx); }
    std::vector<int> next(kThreads, 0);
    int total = 0;
    while (auto v = co_await rx.receive()) {
      // Decodes the value: 4003 / 2000 is sender 2 and 4003 % 2000 is its item 3, so next[2] must
      // be 3 at that point and becomes 4. A lost, repeated or swapped value breaks the match.
      int t = *v / kEach;
      EXPECT_EQ(*v % kEach, next[t]) << "out of order for sender " << t;
      next[t] = *v % kEach + 1;
      ++total;
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(total, kThreads * kEach);
  });
}

// Closing from the receiving side has to reach both ends: the pending receive answers nullopt, and
// the sender sees closed() and a failed send.
TEST(Queue, close_from_receiver_wakes_pending_receive_and_fails_senders) {
  core::Runtime rt(2, 1);
  run_on(rt, [&]() -> awaitable<void> {
    auto [tx, rx] = core::make_queue<std::string>();
    EXPECT_FALSE(tx.closed());
    // `&rx = rx` captures the receiver itself by reference, so the spawned coroutine closes the
    // same one the test is waiting on. The 10 ms give that receive time to suspend first.
    rt.spawn([&rx = rx]() -> awaitable<void> {
      co_await sleep_for(10ms);
      rx.close();
    });
    EXPECT_EQ(co_await rx.receive(), std::nullopt);
    EXPECT_TRUE(tx.closed());
    EXPECT_FALSE(tx.send("late"));
  });
}

// Waits (polling) until `done` holds, at most the tests' patience.
awaitable<bool> until(const std::function<bool()>& done) {
  // The deadline is fixed once, so all rounds share one time budget. `done` is a reference:
  // callers must await the result in the same expression, as the tests here do, so that the
  // function object built from their lambda outlives the loop.
  const auto deadline = std::chrono::steady_clock::now() + test_support::kPatience;
  // The condition is tested before the clock, so one that turns true during the last sleep still
  // counts, and one that holds at once costs no sleep.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    // Suspends instead of blocking the thread, which leaves the runtime free to run the coroutines
    // whose progress is being polled.
    co_await sleep_for(1ms);
  }
  co_return true;
}

// With room for 2 values and 6 to send, the sender has to suspend at the third until the receiver
// starts taking values.
TEST(BoundedQueue, a_full_queue_holds_the_sender_and_order_is_kept_to_the_end) {
  core::Runtime rt(2, 1);
  run_on(rt, [&]() -> awaitable<void> {
    auto channel = core::make_bounded_queue<int>(2);
    auto rx = std::move(channel.second);
    std::atomic<int> sent{0};
    rt.spawn([&sent, tx = std::move(channel.first)]() mutable -> awaitable<void> {
      for (int i = 0; i < 6; ++i) {
        // A false answer means the value can no longer be delivered, so the sender stops. `sent`
        // rises only after a send is accepted, which makes it the number of values let in.
        if (!co_await tx.send(i)) co_return;
        ++sent;
      }
    });  // the sender is dropped at the end: the receiver sees it after the values
    CO_ASSERT_TRUE(co_await until([&] { return sent.load() >= 2; }));
    // 0 and 1 fill the queue and send(2) is suspended, so the counter cannot pass 2 before the
    // first receive.
    EXPECT_EQ(sent.load(), 2);  // nothing taken yet: no room for a third
    std::vector<int> got;
    // Each value taken makes room for the next send. The loop ends on the nullopt that follows
    // value 5, once the sending coroutine has dropped its sender.
    for (;;) {
      auto value = co_await rx.receive();
      if (!value) break;
      got.push_back(*value);
    }
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(rx.try_receive(), std::nullopt);
  });
}

// Capacity 1 makes the second send wait behind the first, and close must wake it with a failure
// instead of leaving it suspended.
TEST(BoundedQueue, closing_the_receiver_fails_a_sender_waiting_for_room) {
  core::Runtime rt(2, 1);
  run_on(rt, [&]() -> awaitable<void> {
    auto channel = core::make_bounded_queue<std::string>(1);
    auto rx = std::move(channel.second);
    std::atomic<int> answers{0};  // 1: the first send queued, 2: the second failed
    rt.spawn([&answers, tx = std::move(channel.first)]() mutable -> awaitable<void> {
      if (co_await tx.send("first")) answers = 1;
      if (!co_await tx.send("second")) answers = 2;
    });
    // Closing before the first send was accepted would make that one fail too, so the test waits
    // for answers to reach 1.
    CO_ASSERT_TRUE(co_await until([&] { return answers.load() >= 1; }));
    rx.close();
    CO_ASSERT_TRUE(co_await until([&] { return answers.load() == 2; }));
    // "first" was accepted but never taken, and it is not handed out now: closing the receiver
    // discards what was still queued.
    EXPECT_EQ(rx.try_receive(), std::nullopt);
    EXPECT_EQ(co_await rx.receive(), std::nullopt);
  });
}

// Eight senders compete for 3 places: 3 get in at once, 2 more after two receives, and the last 3
// fail on close.
TEST(Queue, with_a_capacity_senders_wait_for_room_and_closing_fails_those_still_waiting) {
  core::Runtime rt(2, 1);
  run_on(rt, [&]() -> awaitable<void> {
    auto [tx, rx] = core::make_queue<int>(3);
    std::atomic<int> sent{0}, failed{0};
    for (int i = 0; i < 8; ++i) {
      // The conditional picks one of the two atomics and ++ raises it: `sent` when the value got
      // in, `failed` when the queue closed first. Each coroutine adds to exactly one of them.
      rt.spawn(
          [&sent, &failed, tx = tx, i]() -> awaitable<void> { ++(co_await tx.send_when_room(i) ? sent : failed); });
    }
    CO_ASSERT_TRUE(co_await until([&] { return sent.load() == 3; }));
    // Reaching 3 does not prove that the count stays there. The pause gives a sender let in by
    // mistake time to show up before the second check.
    co_await sleep_for(20ms);
    EXPECT_EQ(sent.load(), 3);
    // Each value taken lets one waiting sender in.
    CO_ASSERT_TRUE(co_await rx.receive());
    // Takes an absolute time point, unlike receive_for. The queue is still full of values, so the
    // deadline is not expected to matter.
    CO_ASSERT_TRUE(co_await rx.receive_until(std::chrono::steady_clock::now() + 1s));
    // Two values taken let two waiting senders in: 3 + 2 = 5, which leaves 3 waiting and the queue
    // full again.
    CO_ASSERT_TRUE(co_await until([&] { return sent.load() == 5; }));
    co_await sleep_for(20ms);
    EXPECT_EQ(sent.load(), 5);
    rx.close();
    // Every sender is now accounted for: 5 sent and 3 failed make the 8 spawned.
    CO_ASSERT_TRUE(co_await until([&] { return failed.load() == 3; }));
    EXPECT_EQ(sent.load(), 5);
  });
}

// A capacity of 2 against 2000 values keeps the senders waiting nearly all the time, which is
// where a lost wake-up or a reordering would show.
TEST(Queue, with_a_capacity_every_value_of_many_senders_arrives_in_each_senders_order) {
  core::Runtime rt(4, 1);
  run_on(rt, [&]() -> awaitable<void> {
    constexpr int kSenders = 4, kEach = 500;
    auto [tx, rx] = core::make_queue<int>(2);
    for (int s = 0; s < kSenders; ++s) {
      rt.spawn([tx = tx, s]() -> awaitable<void> {
        // The next value is offered only after the previous one was accepted, so a sender has at
        // most one value waiting and its own order is well defined.
        for (int i = 0; i < kEach; ++i) {
          if (!co_await tx.send_when_room(s * kEach + i)) co_return;
        }
      });
    }
    { auto gone = std::move(tx); }
    // Starts below every possible value, so that even value 0 from sender 0 passes the strict
    // comparison.
    std::vector<int> last(kSenders, -1);
    int got = 0;
    while (auto value = co_await rx.receive()) {
      const int from = *value / kEach;
      // Rising values rule out repeats and swaps but not gaps. The total after the loop closes
      // that hole: 2000 distinct values can only be all of them.
      EXPECT_GT(*value, last[from]);
      last[from] = *value;
      ++got;
    }
    EXPECT_EQ(got, kSenders * kEach);
  });
}

// send answers how many receivers it reached. With none, the text is not kept for later
// subscribers.
TEST(Broadcast, text_without_receiver_is_dropped_silently) {
  core::BroadcastSender tx(4);
  EXPECT_EQ(tx.send("nobody"), 0u);
  EXPECT_EQ(tx.receiver_count(), 0u);
  core::Runtime rt(2, 1);
  run_on(rt, [&]() -> awaitable<void> {
    auto rx = tx.subscribe();
    auto rx2 = tx.subscribe();
    EXPECT_EQ(tx.send("hello"), 2u);
    auto item = co_await rx.receive();  // the earlier text is not replayed
    CO_ASSERT_TRUE(item.kind == core::BroadcastItem::Kind::text);
    EXPECT_EQ(item.text.str(), "hello");
    auto item2 = co_await rx2.receive();
    EXPECT_EQ(item2.text.owner(), item.text.owner());  // shared, not copied
  });
  // Both receivers were locals of the coroutine and were destroyed before run_on returned; that
  // alone unsubscribes them.
  EXPECT_EQ(tx.receiver_count(), 0u);
}

// The ring holds 4 texts, so after 10 sends "0" to "5" are gone and the receiver is told 10 - 4 =
// 6.
TEST(Broadcast, slow_receiver_is_told_how_many_texts_it_lost_then_continues) {
  core::BroadcastSender tx(4);
  core::Runtime rt(2, 1);
  run_on(rt, [&]() -> awaitable<void> {
    auto slow = tx.subscribe();
    for (int i = 0; i < 10; ++i) tx.send(std::to_string(i));
    // The notice comes in place of a text and moves the receiver to the oldest one still held, so
    // the next receive yields "6".
    auto first = co_await slow.receive();
    CO_ASSERT_TRUE(first.kind == core::BroadcastItem::Kind::lagged);
    EXPECT_EQ(first.skipped, 6u);
    std::vector<std::string> rest;
    for (int i = 0; i < 4; ++i) {
      auto item = co_await slow.receive();
      EXPECT_EQ(item.kind, core::BroadcastItem::Kind::text);
      rest.push_back(item.text.str());
    }
    EXPECT_EQ(rest, (std::vector<std::string>{"6", "7", "8", "9"}));
    tx.send("10");
    auto next = co_await slow.receive();
    CO_ASSERT_TRUE(next.kind == core::BroadcastItem::Kind::text);
    EXPECT_EQ(next.text.str(), "10");
  });
}

// The capacity of 1024 is never reached, so a text can leave here only because each receiver has
// taken it or gone away.
TEST(Broadcast, texts_taken_by_every_receiver_are_let_go) {
  core::BroadcastSender tx(1024);
  core::Runtime rt(2, 1);
  run_on(rt, [&]() -> awaitable<void> {
    auto fast = tx.subscribe();
    {
      auto slow = tx.subscribe();
      for (int i = 0; i < 5; ++i) tx.send(std::string(1000, 'x'));
      for (int i = 0; i < 5; ++i) (void)co_await fast.receive();
      EXPECT_EQ(tx.held_count(), 5u);  // the slow receiver still needs them
      (void)co_await slow.receive();
      // The first text has now been taken by both receivers and is released; the other four still
      // wait for the slow one.
      EXPECT_EQ(tx.held_count(), 4u);
    }
    // The slow receiver is gone: nothing is left that someone lacks.
    EXPECT_EQ(tx.held_count(), 0u);
    tx.send("next");
    EXPECT_EQ(tx.held_count(), 1u);
    EXPECT_EQ((co_await fast.receive()).text.str(), "next");
    EXPECT_EQ(tx.held_count(), 0u);
  });
}

// Follows held_count while receivers stand at different places in a ring of 4. The count depends
// on the receiver furthest behind, whichever it is.
TEST(Broadcast, the_oldest_text_goes_when_the_last_receiver_at_it_takes_it_laggards_included) {
  core::BroadcastSender tx(4);
  core::Runtime rt(2, 1);
  run_on(rt, [&]() -> awaitable<void> {
    auto a = tx.subscribe();
    auto b = tx.subscribe();
    std::vector<std::string> taken;
    // Steps over a lag notice, so each call records exactly one text and `taken` shows who read
    // what in which order.
    auto take = [&](core::BroadcastReceiver& r) -> awaitable<void> {
      auto item = co_await r.receive();
      if (item.kind == core::BroadcastItem::Kind::lagged) item = co_await r.receive();
      taken.push_back(item.text.str());
    };
    {
      auto c = tx.subscribe();
      for (int i = 0; i < 6; ++i) tx.send(std::to_string(i));  // all three lose "0" and "1"
      EXPECT_EQ(tx.held_count(), 4u);
      co_await take(a);
      co_await take(b);
      EXPECT_EQ(tx.held_count(), 4u);  // c, behind the oldest, still lacks "2"
      co_await take(c);
      // c was the last to take "2", so "3", "4" and "5" remain.
      EXPECT_EQ(tx.held_count(), 3u);
      auto d = tx.subscribe();  // starts at the end: it holds nothing back
      for (int i = 0; i < 3; ++i) {
        co_await take(a);
        co_await take(b);
      }
      co_await take(c);
      EXPECT_EQ(tx.held_count(), 2u);  // "4" and "5", for c
    }
    // c left without reading "4" and "5", and its destruction releases them just as reading would.
    EXPECT_EQ(tx.held_count(), 0u);
    tx.send("6");
    co_await take(a);
    EXPECT_EQ(tx.held_count(), 1u);
    co_await take(b);
    EXPECT_EQ(tx.held_count(), 0u);
    EXPECT_EQ(taken, (std::vector<std::string>{"2", "2", "2", "3", "3", "4", "4", "5", "5", "3", "6", "6"}));
  });
}

// send_all must match a series of single sends in order, lag count and retention, and it empties
// the vector it is given, even when nobody listens.
TEST(Broadcast, texts_sent_together_keep_their_order_and_the_ring_rules) {
  core::BroadcastSender tx(4);
  std::vector<core::SharedText> batch;
  auto make = [&](std::initializer_list<const char*> texts) {
    for (const char* t : texts) batch.emplace_back(std::make_shared<const std::string>(t));
  };
  make({"unheard"});
  EXPECT_EQ(tx.send_all(batch), 0u);
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(tx.held_count(), 0u);
  core::Runtime rt(2, 1);
  run_on(rt, [&]() -> awaitable<void> {
    auto waiting = tx.subscribe();
    auto behind = tx.subscribe();
    // A receiver already waiting is woken once and takes the whole batch.
    std::vector<core::SharedText> got;
    // This thread fills the `batch` shared with the test coroutine, which must not touch it again
    // before the join.
    std::thread sender([&] {
      std::this_thread::sleep_for(10ms);
      make({"a", "b", "c"});
      EXPECT_EQ(tx.send_all(batch), 2u);
    });
    auto item = co_await waiting.receive_some(got, 10);
    sender.join();
    EXPECT_EQ(item.kind, core::BroadcastItem::Kind::text);
    std::vector<std::string> texts;
    for (auto& t : got) texts.push_back(t.str());
    // All three were there when the batch arrived, or the receiver took the
    // first and finds the rest now: either way the order holds.
    while (texts.size() < 3) {
      got.clear();
      (void)co_await waiting.receive_some(got, 10);
      for (auto& t : got) texts.push_back(t.str());
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"a", "b", "c"}));

    // A batch larger than the ring leaves only its last texts; a receiver
    // behind is told how many it lost, then takes at most `max` at a time.
    make({"d", "e", "f", "g", "h", "i"});
    tx.send_all(batch);
    auto lag = co_await behind.receive_some(got, 2);
    EXPECT_EQ(lag.kind, core::BroadcastItem::Kind::lagged);
    // 3 + 6 = 9 texts were sent and "f" to "i" fit in the ring, so 9 - 4 = 5 were lost to the
    // receiver that had read none.
    EXPECT_EQ(lag.skipped, 5u);  // a, b, c, d, e
    got.clear();
    (void)co_await behind.receive_some(got, 2);
    CO_ASSERT_TRUE(got.size() == 2u);
    EXPECT_EQ(got[0].str(), "f");
    EXPECT_EQ(got[1].str(), "g");
    // receive and receive_some advance the same position, so they can be mixed freely.
    EXPECT_EQ((co_await behind.receive()).text.str(), "h");  // one at a time
    got.clear();
    (void)co_await behind.receive_some(got, 8);
    // One text is left and up to 8 were asked for: the call returns what is there instead of
    // waiting to fill the maximum.
    CO_ASSERT_TRUE(got.size() == 1u);
    EXPECT_EQ(got[0].str(), "i");
  });
}

TEST(Broadcast, texts_keep_their_order_while_the_held_texts_wrap_around_and_grow) {
  core::BroadcastSender tx(64);
  core::Runtime rt(2, 1);
  run_on(rt, [&]() -> awaitable<void> {
    auto rx = tx.subscribe();
    int sent = 0;
    // Each text is its own number in the whole stream, so a reader can tell from the content alone
    // whether it sits in the right place.
    auto send = [&](int n) {
      std::vector<core::SharedText> batch;
      for (int i = 0; i < n; ++i) batch.emplace_back(std::make_shared<const std::string>(std::to_string(sent++)));
      tx.send_all(batch);
    };
    // Loops because one call may bring fewer than n texts. A failed CO_ASSERT_TRUE in here leaves
    // only this lambda; the test itself goes on.
    auto take = [&](int from, int n) -> awaitable<void> {
      std::vector<core::SharedText> got;
      while (got.size() < static_cast<std::size_t>(n)) {
        const auto item = co_await rx.receive_some(got, 1000);
        CO_ASSERT_TRUE(item.kind == core::BroadcastItem::Kind::text);
      }
      for (int i = 0; i < n; ++i) EXPECT_EQ(got[i].str(), std::to_string(from + i));
    };
    // Texts read and let go move the oldest one along; more texts than were
    // ever held at once then arrive around the end of what is held.
    for (int round = 0; round < 3; ++round) {
      // Three rounds of 7 move the start of the held texts to 21, so the 50 that follow do not
      // begin at the front of the storage.
      send(7);
      co_await take(sent - 7, 7);
    }
    send(50);
    co_await take(sent - 50, 50);
    // A receiver far behind loses the oldest and reads the last 64 in order.
    send(100);
    const auto lag = co_await rx.receive();
    EXPECT_EQ(lag.kind, core::BroadcastItem::Kind::lagged);
    EXPECT_EQ(lag.skipped, 36u);
    // 21 + 50 + 100 = 171 texts were sent, so the last 64 run from "107" to "170".
    co_await take(sent - 64, 64);
    EXPECT_EQ(tx.held_count(), 0u);
  });
}

// The receiver is closed from a plain thread while its own receive is pending. Closed is final:
// each later receive answers it again, and send no longer counts this receiver.
TEST(Broadcast, close_wakes_pending_receive_and_later_calls_answer_closed) {
  core::BroadcastSender tx(8);
  core::Runtime rt(2, 1);
  run_on(rt, [&]() -> awaitable<void> {
    auto rx = tx.subscribe();
    std::thread closer([&] {
      std::this_thread::sleep_for(10ms);
      rx.close();
    });
    auto item = co_await rx.receive();
    closer.join();
    EXPECT_EQ(item.kind, core::BroadcastItem::Kind::closed);
    EXPECT_EQ(tx.send("after"), 0u);
    EXPECT_EQ((co_await rx.receive()).kind, core::BroadcastItem::Kind::closed);
  });
}

TEST(Broadcast, many_senders_and_receivers_on_several_threads_see_every_text_in_order) {
  // Larger than the 500 texts sent, so even a receiver that runs late cannot be told it lagged,
  // which would end its loop early.
  core::BroadcastSender tx(1024);
  core::Runtime rt(4, 1);
  constexpr int kReceivers = 8, kTexts = 500;
  std::vector<core::BroadcastReceiver> receivers;
  // Everyone subscribes before the sender starts, so each receiver is owed the stream from "0".
  // The vector is complete before the coroutines refer to its elements, as growing it would move
  // them.
  for (int i = 0; i < kReceivers; ++i) receivers.push_back(tx.subscribe());
  std::atomic<int> ok{0};
  std::promise<void> done;
  for (auto& rx : receivers) {
    rt.spawn([&]() -> awaitable<void> {
      int expected = 0;
      for (;;) {
        auto item = co_await rx.receive();
        if (item.kind != core::BroadcastItem::Kind::text) break;
        if (!(item.text == std::to_string(expected))) break;
        if (++expected == kTexts) {
          // The atomic increment hands out each count once, so just one coroutine sees 8 and sets
          // the promise; setting it twice would throw.
          if (++ok == kReceivers) done.set_value();
          break;
        }
      }
    });
  }
  std::thread sender([&] {
    for (int i = 0; i < kTexts; ++i) tx.send(std::to_string(i));
  });
  sender.join();
  // A receiver that meets a wrong text leaves its loop without raising `ok`, so such a failure
  // shows up here as a time-out.
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}
