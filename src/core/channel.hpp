#pragma once
// Channels between tasks: a one-shot channel for one value, an unbounded
// multi-producer queue (the outgoing-text sender of an agent runtime), and the
// broadcast channel of texts that paired devices subscribe to.
//
// All are thread-safe. A receiver resumes on its own executor.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/runtime.hpp"
#include "core/shared_text.hpp"

namespace quellmar::core {

// ---- one-shot -----------------------------------------------------------

namespace detail {
template <class T>
struct OneshotState;
}

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;

/// A sender and a receiver for exactly one value.
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot();

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&&) noexcept = default;
  /// Dropping an unused sender closes the channel: the receiver gets nothing.
  ~OneshotSender();

  /// Delivers the value; false when the receiver is gone or a value was
  /// already sent.
  bool send(T value);

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot<T>();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::OneshotState<T>> state_;
};

enum class ReceiveStatus { value, closed, timed_out };

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;
  ~OneshotReceiver();

  /// The value, or nothing when the sender was dropped without sending.
  awaitable<std::optional<T>> receive();

  /// As receive(), but gives up after `limit` (measured on the monotonic
  /// clock). `status` says which of the three happened.
  awaitable<std::optional<T>> receive_for(std::chrono::steady_clock::duration limit, ReceiveStatus* status = nullptr);

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot<T>();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::OneshotState<T>> state_;
};

// ---- unbounded queue ------------------------------------------------------

namespace detail {
template <class T>
struct QueueState;
}

template <class T>
class QueueSender;
template <class T>
class QueueReceiver;

/// Many senders (copyable), one receiver; order kept per sender. With a
/// `capacity`, send_when_room() waits while that many values wait; 0 (and
/// send()) leave the queue unbounded.
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(std::size_t capacity = 0);

template <class T>
class QueueSender {
 public:
  QueueSender(const QueueSender&);
  QueueSender& operator=(const QueueSender&);
  QueueSender(QueueSender&&) noexcept;
  QueueSender& operator=(QueueSender&&) noexcept;
  /// When the last sender is gone the receiver sees the end after the
  /// values already queued.
  ~QueueSender();

  /// Queues the value at once, whatever the capacity; false when the
  /// receiver is gone.
  bool send(T value) const;
  /// Queues the value, first waiting while the queue holds its capacity;
  /// false (the value dropped) when the receiver closed or is gone, also
  /// while waiting.
  awaitable<bool> send_when_room(T value) const;
  /// True when the receiver has been dropped.
  [[nodiscard]] bool closed() const;

 private:
  friend std::pair<QueueSender<T>, QueueReceiver<T>> make_queue<T>(std::size_t);
  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> s);
  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class QueueReceiver {
 public:
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&&) noexcept = default;
  ~QueueReceiver();

  /// The next value, or nothing once every sender is gone and the queue is
  /// empty, or after close().
  awaitable<std::optional<T>> receive();
  /// As receive(), but gives up at `deadline` (monotonic clock). A value
  /// already queued is taken even when the deadline has passed; `status`
  /// says which of the three happened.
  awaitable<std::optional<T>> receive_until(std::chrono::steady_clock::time_point deadline,
                                            ReceiveStatus* status = nullptr);
  /// Ends the channel from the receiving side: senders fail from now on and
  /// a pending receive() completes with nothing.
  void close();

 private:
  friend std::pair<QueueSender<T>, QueueReceiver<T>> make_queue<T>(std::size_t);
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::QueueState<T>> state_;
};

// ---- bounded hand-off -------------------------------------------------------

namespace detail {
template <class T>
struct BoundedState;
}

template <class T>
class BoundedSender;
template <class T>
class BoundedReceiver;

/// One sender, one receiver, at most `capacity` values waiting: the sender
/// waits while it is full (so a fast producer is held back by a slow
/// consumer instead of filling memory).
template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> make_bounded_queue(std::size_t capacity);

template <class T>
class BoundedSender {
 public:
  BoundedSender(BoundedSender&&) noexcept = default;
  BoundedSender& operator=(BoundedSender&&) noexcept = default;
  /// The receiver sees the end after the values already queued.
  ~BoundedSender();

  /// Queues the value, first waiting for room; false (the value dropped)
  /// when the receiver closed or is gone, also while waiting.
  awaitable<bool> send(T value);

 private:
  friend std::pair<BoundedSender<T>, BoundedReceiver<T>> make_bounded_queue<T>(std::size_t);
  explicit BoundedSender(std::shared_ptr<detail::BoundedState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::BoundedState<T>> state_;
};

template <class T>
class BoundedReceiver {
 public:
  BoundedReceiver(BoundedReceiver&&) noexcept = default;
  BoundedReceiver& operator=(BoundedReceiver&&) noexcept = default;
  ~BoundedReceiver();

  /// The next value, or nothing once the sender is gone and nothing is
  /// left, or after close().
  awaitable<std::optional<T>> receive();
  /// The next value if one is waiting, without waiting.
  std::optional<T> try_receive();
  /// Ends the channel from the receiving side: values waiting are dropped
  /// and the sender, also one waiting for room, fails from now on.
  void close();

 private:
  friend std::pair<BoundedSender<T>, BoundedReceiver<T>> make_bounded_queue<T>(std::size_t);
  explicit BoundedReceiver(std::shared_ptr<detail::BoundedState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::BoundedState<T>> state_;
};

// ---- broadcast of texts ---------------------------------------------------

namespace detail {
struct BroadcastState;
struct BroadcastCursor;
}  // namespace detail

/// One item a broadcast receiver gets.
struct BroadcastItem {
  enum class Kind { text, lagged, closed };
  Kind kind = Kind::closed;
  SharedText text;            // kind == text
  std::uint64_t skipped = 0;  // kind == lagged: texts lost
};

class BroadcastReceiver;

/// The sending side; copies share one channel. Holds the last `capacity`
/// texts for receivers that are behind.
class BroadcastSender {
 public:
  explicit BroadcastSender(std::size_t capacity = 1024);

  /// Publishes a text to every current receiver and answers how many there
  /// are. With no receiver the text is dropped silently (answer 0).
  std::size_t send(std::string text) const;
  /// The same for a text shared with others (a large one made once and
  /// published to several places, or pieces around one); it is never copied.
  std::size_t send(SharedText text) const;
  /// Publishes `texts` in order, as that many send() calls would, but under
  /// one lock and with one wake-up per waiting receiver. `texts` is left
  /// empty (its capacity kept for the next batch).
  std::size_t send_all(std::vector<SharedText>& texts) const;
  /// A new receiver that sees texts sent from now on.
  [[nodiscard]] BroadcastReceiver subscribe() const;
  /// Read without the channel's lock: a receiver that comes or goes at the
  /// same moment may or may not be counted.
  [[nodiscard]] std::size_t receiver_count() const;
  /// How many texts are held for receivers that have not taken them yet
  /// (at most `capacity`; texts every receiver took are let go at once).
  [[nodiscard]] std::size_t held_count() const;

 private:
  std::shared_ptr<detail::BroadcastState> state_;
};

class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
  BroadcastReceiver& operator=(BroadcastReceiver&&) noexcept = default;
  ~BroadcastReceiver();

  /// The next text. A receiver that fell more than `capacity` texts behind
  /// first gets one `lagged` item saying how many it lost, then continues
  /// with the oldest text still held. `closed` after close().
  awaitable<BroadcastItem> receive();
  /// As receive(), but takes every text already there (at most `max`, at
  /// least one) under one lock: they are appended to `texts` and the item
  /// answered is of kind `text` with no text of its own. `lagged` and
  /// `closed` come as receive() gives them, with `texts` untouched.
  awaitable<BroadcastItem> receive_some(std::vector<SharedText>& texts, std::size_t max);
  /// Completes a pending receive() with `closed`; later calls answer
  /// `closed` at once. Safe from any thread.
  void close();

 private:
  friend class BroadcastSender;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState> s, std::shared_ptr<detail::BroadcastCursor> c)
      : state_(std::move(s)), cursor_(std::move(c)) {}
  std::shared_ptr<detail::BroadcastState> state_;
  std::shared_ptr<detail::BroadcastCursor> cursor_;
};

}  // namespace quellmar::core

#include "core/detail/channel_impl.hpp"
