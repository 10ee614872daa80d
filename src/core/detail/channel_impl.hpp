/*
 * Implements three coroutine channels over shared state: a one-shot value, a queue with counted
 * senders and an optional capacity, and a bounded hand-off with one waiting slot for each side.
 * Both ends hold the state through a shared_ptr. A waiting operation looks at the state under the
 * mutex, parks if it cannot go on, and starts over when woken. The park callback repeats the look
 * under the same mutex, so a change made between the two is not missed. When the sending side
 * goes, the receiver still gets what was queued before it sees the end; closing the receiver of a
 * queue or hand-off discards it.
 */
#pragma once
// Template parts of the channels.
//
// Every channel keeps its state behind a std::mutex held for a few
// instructions only. A receiver that must wait parks (core/detail/wake.hpp)
// and leaves its Parked in the state; whoever changes the state takes it out
// under the mutex and wakes it after unlocking. The receiver then looks at
// the state again, so a wake-up carries no data and a spurious one is
// harmless.

#include <deque>
#include <mutex>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/detail/wake.hpp"

namespace quellmar::core {

namespace detail {

// State of a one-shot. There is one waiter slot, so a later Parked replaces an earlier one and a
// single receive may wait at a time. The flag sent stays true after the value is taken, which is
// why has_value() alone could not refuse a second send.
template <class T>
struct OneshotState {
  std::mutex m;
  std::optional<T> value;
  bool sent = false;
  bool sender_gone = false;
  bool receiver_gone = false;
  Parked waiter;

  // True when waiting longer is pointless: a value is there, or none will come.
  bool ready() const { return value.has_value() || sender_gone; }
};

// State of a queue. The count senders covers the live QueueSender objects holding this state; once
// it is 0 and items is empty, receiving ends. The receiver has one waiter slot, while any number
// of senders may line up for room.
template <class T>
struct QueueState {
  std::mutex m;
  std::deque<T> items;
  std::size_t capacity = 0;  // 0: unbounded
  std::size_t senders = 0;
  bool closed = false;  // receiver closed or dropped
  Parked waiter;
  std::deque<Parked> room_waiters;  // senders waiting for room, oldest first

  // Compares with >= because the plain send() ignores capacity: with a capacity of 2, three such
  // sends leave 3 items, and the queue must still count as full.
  bool full() const { return capacity > 0 && items.size() >= capacity; }
};

// Takes the front value of a queue, under its lock, and with it the oldest
// sender waiting for the room that leaves.
template <class T>
std::optional<T> take_front(QueueState<T>& state, std::optional<Parked>& room_waiter) {
  // The caller must have checked that items is not empty, under the lock it still holds.
  std::optional<T> out(std::move(state.items.front()));
  state.items.pop_front();
  if (!state.room_waiters.empty()) {
    room_waiter.emplace(std::move(state.room_waiters.front()));
    state.room_waiters.pop_front();
  }
  return out;
}

// Wakes the sender taken with a value, after the lock; when that one is gone
// already, the next waiting one gets the room.
template <class T>
void wake_for_room(QueueState<T>& state, std::optional<Parked>& room_waiter) {
  if (!room_waiter) return;
  Parked waiter = std::move(*room_waiter);
  room_waiter.reset();
  while (!waiter.wake()) {
    std::lock_guard lock(state.m);
    // Stops if the room has been used meanwhile; the sender just taken out is gone, so nobody
    // loses a place.
    if (state.room_waiters.empty() || state.full()) return;
    waiter = std::move(state.room_waiters.front());
    state.room_waiters.pop_front();
  }
}

// State of the bounded hand-off, with one slot per side: one sender and one receiver may wait at a
// time.
template <class T>
struct BoundedState {
  // A capacity of 0 becomes 1; with 0, send() would never find room and would wait until the
  // channel closed.
  explicit BoundedState(std::size_t cap) : capacity(cap > 0 ? cap : 1) {}
  std::mutex m;
  const std::size_t capacity;
  std::deque<T> items;
  bool closed = false;  // receiver closed or dropped
  bool sender_gone = false;
  Parked receiver_waiter;  // waits for a value
  Parked sender_waiter;    // waits for room
};

// Closes a queue from its receiving side: later sends fail, what was queued
// is dropped (outside the lock) and the task parked in `waiter` is woken.
template <class State>
void close_receiving_side(State& state, Parked State::*waiter) {
  Parked woken;
  decltype(state.items) dropped;
  {
    std::lock_guard lock(state.m);
    state.closed = true;
    dropped.swap(state.items);
    woken = std::move(state.*waiter);
  }
  woken.wake();
}

}  // namespace detail

// ---- one-shot -----------------------------------------------------------

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

template <class T>
OneshotSender<T>::~OneshotSender() {
  if (!state_) return;
  detail::Parked waiter;
  {
    std::lock_guard lock(state_->m);
    // Set even after a successful send. The receiver looks for a value before this flag, so a
    // value already sent is still delivered.
    state_->sender_gone = true;
    waiter = std::move(state_->waiter);
  }
  waiter.wake();
}

template <class T>
bool OneshotSender<T>::send(T value) {
  if (!state_) return false;
  detail::Parked waiter;
  {
    std::lock_guard lock(state_->m);
    if (state_->sent || state_->receiver_gone) return false;
    state_->sent = true;
    state_->value.emplace(std::move(value));
    waiter = std::move(state_->waiter);
  }
  waiter.wake();
  return true;
}

template <class T>
OneshotReceiver<T>::~OneshotReceiver() {
  if (!state_) return;
  // Drops an unread value now, since a sender that is still alive would otherwise keep it in the
  // shared state.
  std::lock_guard lock(state_->m);
  state_->receiver_gone = true;
  state_->value.reset();
}

template <class T>
awaitable<std::optional<T>> OneshotReceiver<T>::receive() {
  ReceiveStatus status;
  // The longest duration stands for no deadline, so this ends with a value or with the sender
  // gone; the status is not passed on.
  co_return co_await receive_for(std::chrono::steady_clock::duration::max(), &status);
}

template <class T>
awaitable<std::optional<T>> OneshotReceiver<T>::receive_for(std::chrono::steady_clock::duration limit,
                                                            ReceiveStatus* status) {
  // A local copy keeps the state alive while this coroutine is suspended, whatever happens to the
  // receiver object.
  auto state = state_;
  if (!state) {
    if (status) *status = ReceiveStatus::closed;
    co_return std::nullopt;
  }
  // Decides the outcome from the state as it is now, not from the reason the loop ended: a value
  // that arrives just as the deadline passes is still returned, and timed_out is reported if there
  // is neither a value nor an end.
  auto take = [&]() -> std::optional<T> {
    std::lock_guard lock(state->m);
    if (state->value) {
      std::optional<T> out = std::move(state->value);
      // Moving out of an optional leaves it engaged, so without the reset a second receive would
      // return a moved-from value.
      state->value.reset();
      state->sender_gone = true;  // one value only: a second receive sees the end
      if (status) *status = ReceiveStatus::value;
      return out;
    }
    if (state->sender_gone) {
      if (status) *status = ReceiveStatus::closed;
      return std::nullopt;
    }
    if (status) *status = ReceiveStatus::timed_out;
    return std::nullopt;
  };
  // Adding a huge limit to now() would overflow, so any limit reaching past the last time point
  // becomes that time point; receive() relies on this.
  const auto deadline = limit >= std::chrono::steady_clock::time_point::max() - std::chrono::steady_clock::now()
                            ? std::chrono::steady_clock::time_point::max()
                            : std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(state->m);
      if (state->ready()) break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    co_await detail::park_until_woken(
        [&](detail::Parked parked) {
          std::lock_guard lock(state->m);
          if (state->ready()) return false;
          state->waiter = std::move(parked);
          return true;
        },
        deadline);
  }
  co_return take();
}

// ---- queue ------------------------------------------------------------------

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(std::size_t capacity) {
  auto state = std::make_shared<detail::QueueState<T>>();
  state->capacity = capacity;
  // The constructor counts this sender, so senders is already 1 when the receiver is made and an
  // empty queue does not look finished.
  QueueSender<T> sender(state);
  return {std::move(sender), QueueReceiver<T>(state)};
}

template <class T>
QueueSender<T>::QueueSender(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) {
  std::lock_guard lock(state_->m);
  ++state_->senders;
}

template <class T>
QueueSender<T>::QueueSender(const QueueSender& other) : state_(other.state_) {
  // A copy counts as a sender of its own; copying an empty sender counts nothing.
  if (!state_) return;
  std::lock_guard lock(state_->m);
  ++state_->senders;
}

template <class T>
QueueSender<T>& QueueSender<T>::operator=(const QueueSender& other) {
  if (this != &other) {
    // The copy is counted before the old channel is let go. Assigning between two senders of one
    // channel takes the count from 2 to 3 and back to 2, never through 0, which would end the
    // queue.
    QueueSender copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// The count moves with the pointer: the source is left empty, so its destructor subtracts nothing.
template <class T>
QueueSender<T>::QueueSender(QueueSender&& other) noexcept : state_(std::move(other.state_)) {}

template <class T>
QueueSender<T>& QueueSender<T>::operator=(QueueSender&& other) noexcept {
  if (this != &other) {
    QueueSender old(std::move(*this));  // drops our previous channel on return
    state_ = std::move(other.state_);
  }
  return *this;
}

template <class T>
QueueSender<T>::~QueueSender() {
  if (!state_) return;
  detail::Parked waiter;
  {
    std::lock_guard lock(state_->m);
    // Only the last sender wakes the receiver, which then finds the queue empty and ended or takes
    // what is left.
    if (--state_->senders == 0) waiter = std::move(state_->waiter);
  }
  waiter.wake();
}

// Queues at once, without looking at capacity; send_when_room() is the one that waits. False means
// the channel is closed or this sender is empty.
template <class T>
bool QueueSender<T>::send(T value) const {
  if (!state_) return false;
  detail::Parked waiter;
  {
    std::lock_guard lock(state_->m);
    if (state_->closed) return false;
    state_->items.push_back(std::move(value));
    waiter = std::move(state_->waiter);
  }
  waiter.wake();
  return true;
}

template <class T>
awaitable<bool> QueueSender<T>::send_when_room(T value) const {
  auto state = state_;
  if (!state) co_return false;
  for (;;) {
    detail::Parked waiter;
    bool queued = false;
    {
      std::lock_guard lock(state->m);
      if (state->closed) co_return false;
      if (!state->full()) {
        // The value is moved only on the path that returns, so it is still whole when the loop
        // comes round again after a wait.
        state->items.push_back(std::move(value));
        waiter = std::move(state->waiter);
        queued = true;
      }
    }
    if (queued) {
      waiter.wake();
      co_return true;
    }
    // Each value taken wakes one waiting sender; closing wakes them all.
    co_await detail::park_until_woken([&](detail::Parked parked) {
      std::lock_guard lock(state->m);
      // Room may have appeared since the lock was released above. Parking regardless could sleep
      // through it, as the receiver that made the room did not see this waiter.
      if (state->closed || !state->full()) return false;
      state->room_waiters.push_back(std::move(parked));
      return true;
    });
  }
}

template <class T>
bool QueueSender<T>::closed() const {
  if (!state_) return true;
  std::lock_guard lock(state_->m);
  return state_->closed;
}

template <class T>
QueueReceiver<T>::~QueueReceiver() {
  if (state_) close();
}

// Calling this twice is harmless, as happens when the destructor follows an explicit close: the
// second call finds no items and no one to wake.
template <class T>
void QueueReceiver<T>::close() {
  // Everything is taken in one step and woken last: once the receive waiting
  // here is woken, its owner may drop this receiver (and the state with it)
  // while close() is still running on another thread.
  auto state = state_;
  if (!state) return;
  detail::Parked receiver;
  std::deque<detail::Parked> senders;
  decltype(state->items) dropped;
  {
    std::lock_guard lock(state->m);
    state->closed = true;
    dropped.swap(state->items);
    receiver = std::move(state->waiter);
    senders.swap(state->room_waiters);
  }
  receiver.wake();
  for (auto& sender : senders) sender.wake();
}

template <class T>
awaitable<std::optional<T>> QueueReceiver<T>::receive() {
  auto state = state_;
  if (!state) co_return std::nullopt;
  for (;;) {
    std::optional<detail::Parked> room_waiter;
    std::optional<T> out;
    {
      std::lock_guard lock(state->m);
      if (state->closed) co_return std::nullopt;
      // Items come before the sender count, so values queued by senders that have since gone are
      // still handed out.
      if (!state->items.empty()) {
        out = detail::take_front(*state, room_waiter);
      } else if (state->senders == 0) {
        co_return std::nullopt;
      }
    }
    if (out) {
      // Must run without the lock, because wake_for_room() may lock the same mutex, which is not
      // recursive.
      detail::wake_for_room(*state, room_waiter);
      co_return out;
    }
    co_await detail::park_until_woken([&](detail::Parked parked) {
      std::lock_guard lock(state->m);
      if (state->closed || !state->items.empty() || state->senders == 0) return false;
      state->waiter = std::move(parked);
      return true;
    });
  }
}

// Like receive(), but gives up at the deadline. The queue is looked at before the clock, so a
// deadline already past still yields a queued value, which makes the call usable as a poll.
template <class T>
awaitable<std::optional<T>> QueueReceiver<T>::receive_until(std::chrono::steady_clock::time_point deadline,
                                                            ReceiveStatus* status) {
  auto state = state_;
  auto report = [&](ReceiveStatus s) {
    if (status) *status = s;
  };
  if (!state) {
    report(ReceiveStatus::closed);
    co_return std::nullopt;
  }
  for (;;) {
    std::optional<detail::Parked> room_waiter;
    std::optional<T> out;
    {
      std::lock_guard lock(state->m);
      if (state->closed) break;
      if (!state->items.empty()) {
        out = detail::take_front(*state, room_waiter);
      } else if (state->senders == 0) {
        break;
      }
    }
    if (out) {
      detail::wake_for_room(*state, room_waiter);
      report(ReceiveStatus::value);
      co_return out;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      report(ReceiveStatus::timed_out);
      co_return std::nullopt;
    }
    co_await detail::park_until_woken(
        [&](detail::Parked parked) {
          std::lock_guard lock(state->m);
          if (state->closed || !state->items.empty() || state->senders == 0) return false;
          state->waiter = std::move(parked);
          return true;
        },
        deadline);
  }
  report(ReceiveStatus::closed);
  co_return std::nullopt;
}

// ---- bounded hand-off -------------------------------------------------------

template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> make_bounded_queue(std::size_t capacity) {
  auto state = std::make_shared<detail::BoundedState<T>>(capacity);
  return {BoundedSender<T>(state), BoundedReceiver<T>(state)};
}

// Marks the end but leaves the items, so the receiver drains them before it sees the end.
template <class T>
BoundedSender<T>::~BoundedSender() {
  if (!state_) return;
  detail::Parked waiter;
  {
    std::lock_guard lock(state_->m);
    state_->sender_gone = true;
    waiter = std::move(state_->receiver_waiter);
  }
  waiter.wake();
}

template <class T>
awaitable<bool> BoundedSender<T>::send(T value) {
  auto state = state_;
  if (!state) co_return false;
  for (;;) {
    detail::Parked waiter;
    bool queued = false;
    {
      std::lock_guard lock(state->m);
      if (state->closed) co_return false;
      // Unlike QueueSender::send(), this one keeps items within capacity and waits when there is
      // no room.
      if (state->items.size() < state->capacity) {
        state->items.push_back(std::move(value));
        waiter = std::move(state->receiver_waiter);
        queued = true;
      }
    }
    if (queued) {
      waiter.wake();
      co_return true;
    }
    co_await detail::park_until_woken([&](detail::Parked parked) {
      std::lock_guard lock(state->m);
      if (state->closed || state->items.size() < state->capacity) return false;
      state->sender_waiter = std::move(parked);
      return true;
    });
  }
}

template <class T>
BoundedReceiver<T>::~BoundedReceiver() {
  if (state_) close();
}

template <class T>
void BoundedReceiver<T>::close() {
  auto state = state_;  // the woken sender's owner may drop this receiver
  if (state) detail::close_receiving_side(*state, &detail::BoundedState<T>::sender_waiter);
}

// Never waits. An empty result may mean nothing queued, closed, or an empty receiver; receive()
// tells these apart by looking at the state itself.
template <class T>
std::optional<T> BoundedReceiver<T>::try_receive() {
  if (!state_) return std::nullopt;
  detail::Parked waiter;
  std::optional<T> out;
  {
    std::lock_guard lock(state_->m);
    if (state_->closed || state_->items.empty()) return std::nullopt;
    out.emplace(std::move(state_->items.front()));
    state_->items.pop_front();
    waiter = std::move(state_->sender_waiter);
  }
  waiter.wake();
  return out;
}

template <class T>
awaitable<std::optional<T>> BoundedReceiver<T>::receive() {
  auto state = state_;
  if (!state) co_return std::nullopt;
  for (;;) {
    if (auto value = try_receive()) co_return value;
    {
      std::lock_guard lock(state->m);
      if (state->closed) co_return std::nullopt;
      // Items are checked again because the sender may have queued a value and gone since
      // try_receive() came back empty. The park callback then declines to wait, and the next round
      // takes that value.
      if (state->items.empty() && state->sender_gone) co_return std::nullopt;
    }
    co_await detail::park_until_woken([&](detail::Parked parked) {
      std::lock_guard lock(state->m);
      if (state->closed || !state->items.empty() || state->sender_gone) return false;
      state->receiver_waiter = std::move(parked);
      return true;
    });
  }
}

}  // namespace quellmar::core
