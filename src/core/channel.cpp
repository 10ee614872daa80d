#include "core/channel.hpp"

#include <algorithm>
#include <atomic>
#include <unordered_set>
#include <vector>

namespace quellmar::core {

namespace detail {

// One receiver's place in the stream: the sequence number of the next text
// it wants.
struct BroadcastCursor {
  std::uint64_t next = 0;
  bool closed = false;
  Parked waiter;
};

// Texts in order in one block of slots that is reused as it wraps and grows
// by doubling when full: a steady stream sends and drops texts without
// allocating anything for them.
class TextRing {
 public:
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  SharedText& operator[](std::size_t i) { return slots_[(head_ + i) & (slots_.size() - 1)]; }
  void push_back(SharedText text) {
    if (size_ == slots_.size()) grow();
    (*this)[size_] = std::move(text);
    ++size_;
  }
  /// Drops the oldest text (its slot lets go of it at once).
  void pop_front() {
    slots_[head_] = SharedText();
    head_ = (head_ + 1) & (slots_.size() - 1);
    --size_;
  }

 private:
  void grow() {
    std::vector<SharedText> bigger(std::max<std::size_t>(16, slots_.size() * 2));  // a power of two
    for (std::size_t i = 0; i < size_; ++i) bigger[i] = std::move((*this)[i]);
    slots_.swap(bigger);
    head_ = 0;
  }
  std::vector<SharedText> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// The last `capacity` texts, numbered: `ring[i]` has sequence `first + i`.
// Texts are shared between receivers, never copied per receiver.
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(std::max<std::size_t>(1, cap)) {}

  std::mutex m;
  const std::size_t capacity;
  TextRing ring;
  std::uint64_t first = 0;
  std::uint64_t end = 0;  // sequence of the next text sent
  std::unordered_set<BroadcastCursor*> receivers;
  // How many receivers are at the oldest text held or behind it: the oldest
  // can go only when the last of them has taken it, so a take looks at every
  // receiver once per text rather than once per receiver.
  std::size_t at_oldest = 0;
  // receivers.size(), readable without the lock: senders look at it for
  // every text to skip making texts nobody would read.
  std::atomic<std::size_t> receiver_total{0};
  // ring.size(), readable without the lock: a sender that waits for slow
  // receivers to catch up looks at it in a loop, and taking the lock there
  // would hold up the very receivers it waits for.
  std::atomic<std::size_t> held_total{0};

  void add(BroadcastCursor* cursor) {
    if (cursor->next <= first) ++at_oldest;
    receivers.insert(cursor);
    receiver_total.store(receivers.size(), std::memory_order_release);
  }
  void remove(BroadcastCursor* cursor) {
    if (receivers.erase(cursor) > 0 && cursor->next <= first) --at_oldest;
    receiver_total.store(receivers.size(), std::memory_order_release);
  }
  // Keeps the last `capacity` texts; receivers behind them are told they
  // lagged when they next receive.
  void trim() {
    if (ring.size() > capacity) {
      while (ring.size() > capacity) {
        ring.pop_front();
        ++first;
      }
      count_at_oldest();
    }
    held_total.store(ring.size(), std::memory_order_release);
  }
  void count_at_oldest() {
    at_oldest = 0;
    for (const auto* cursor : receivers) {
      if (cursor->next <= first) ++at_oldest;
    }
  }
  // Takes out the Parked of every receiver that waits (under the lock), in
  // an order that moves on by one each time: the receivers resume in the
  // order they are woken, and with the set's fixed order the same receiver
  // would always resume last and always be the latest.
  void take_waiters(std::vector<Parked>& woken) {
    for (auto* cursor : receivers) {
      if (cursor->waiter.alive()) woken.push_back(std::move(cursor->waiter));
    }
    if (woken.size() > 1) {
      std::rotate(woken.begin(), woken.begin() + static_cast<std::ptrdiff_t>(wake_turn++ % woken.size()), woken.end());
    }
  }
  std::size_t wake_turn = 0;  // under the lock
};

// Texts every receiver has taken are no longer needed: dropping them at once
// keeps memory to what slow receivers still lack, instead of always holding
// the last `capacity` texts (queue snapshots can be megabytes each).
void drop_texts_read_by_all(BroadcastState& s) {
  std::uint64_t oldest = s.end;
  for (const auto* cursor : s.receivers) oldest = std::min(oldest, cursor->next);
  while (s.first < oldest && !s.ring.empty()) {
    s.ring.pop_front();
    ++s.first;
  }
  s.count_at_oldest();
  s.held_total.store(s.ring.size(), std::memory_order_release);
}

}  // namespace detail

BroadcastSender::BroadcastSender(std::size_t capacity) : state_(std::make_shared<detail::BroadcastState>(capacity)) {}

std::size_t BroadcastSender::send(std::string text) const {
  if (receiver_count() == 0) return 0;  // nobody listens: not even wrapped
  return send(SharedText(std::make_shared<const std::string>(std::move(text))));
}

std::size_t BroadcastSender::send(SharedText shared) const {
  std::vector<detail::Parked> woken;
  std::size_t count = 0;
  {
    std::lock_guard lock(state_->m);
    count = state_->receivers.size();
    if (count == 0) return 0;  // nobody listens: nothing to keep
    state_->ring.push_back(std::move(shared));
    ++state_->end;
    state_->trim();
    state_->take_waiters(woken);
  }
  for (auto& p : woken) p.wake();
  return count;
}

std::size_t BroadcastSender::send_all(std::vector<SharedText>& texts) const {
  std::vector<detail::Parked> woken;
  std::size_t count = 0;
  if (!texts.empty()) {
    std::lock_guard lock(state_->m);
    count = state_->receivers.size();
    if (count > 0) {
      for (auto& text : texts) state_->ring.push_back(std::move(text));
      state_->end += texts.size();
      state_->trim();
      state_->take_waiters(woken);
    }
  }
  texts.clear();  // sent, or nobody listens: nothing to keep either way
  for (auto& p : woken) p.wake();
  return count;
}

BroadcastReceiver BroadcastSender::subscribe() const {
  auto cursor = std::make_shared<detail::BroadcastCursor>();
  {
    std::lock_guard lock(state_->m);
    cursor->next = state_->end;
    state_->add(cursor.get());
  }
  return BroadcastReceiver(state_, std::move(cursor));
}

std::size_t BroadcastSender::receiver_count() const { return state_->receiver_total.load(std::memory_order_acquire); }

std::size_t BroadcastSender::held_count() const { return state_->held_total.load(std::memory_order_acquire); }

BroadcastReceiver::~BroadcastReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->m);
  state_->remove(cursor_.get());
  detail::drop_texts_read_by_all(*state_);
}

void BroadcastReceiver::close() {
  if (!state_) return;
  detail::Parked waiter;
  {
    std::lock_guard lock(state_->m);
    cursor_->closed = true;
    state_->remove(cursor_.get());
    detail::drop_texts_read_by_all(*state_);
    waiter = std::move(cursor_->waiter);
  }
  waiter.wake();
}

namespace {

// What a receiver can take without waiting: a lag mark, the end, or texts
// (one into `one`, or up to `max` appended to `many`). Nothing when it must
// wait. Called under the lock.
std::optional<BroadcastItem> take_ready(detail::BroadcastState& state, detail::BroadcastCursor& cursor, SharedText* one,
                                        std::vector<SharedText>* many, std::size_t max) {
  BroadcastItem item;
  if (cursor.closed) return item;
  if (cursor.next < state.first) {
    item.kind = BroadcastItem::Kind::lagged;
    item.skipped = state.first - cursor.next;
    cursor.next = state.first;
    return item;
  }
  if (cursor.next == state.end) return std::nullopt;
  item.kind = BroadcastItem::Kind::text;
  // Only the last receiver to leave the oldest text held lets texts go: the
  // other takes need not look at every receiver.
  const bool was_oldest = cursor.next <= state.first;
  // A receiver alone takes the texts themselves: they are let go of below
  // as soon as it has them, and a copy would only count its owner up here
  // and down there, under the lock.
  const bool alone = state.receivers.size() == 1;
  const auto take = [&](std::uint64_t at) { return alone ? std::move(state.ring[at]) : state.ring[at]; };
  if (one != nullptr) {
    *one = take(cursor.next - state.first);
    ++cursor.next;
  } else {
    const std::uint64_t until = std::min<std::uint64_t>(state.end, cursor.next + std::max<std::size_t>(1, max));
    for (; cursor.next < until; ++cursor.next) many->push_back(take(cursor.next - state.first));
  }
  if (was_oldest) {
    if (state.at_oldest > 0) --state.at_oldest;
    if (state.at_oldest == 0) detail::drop_texts_read_by_all(state);
  }
  return item;
}

}  // namespace

awaitable<BroadcastItem> BroadcastReceiver::receive() {
  auto state = state_;
  auto cursor = cursor_;
  if (!state) co_return BroadcastItem{};
  for (;;) {
    {
      std::lock_guard lock(state->m);
      SharedText text;
      if (auto item = take_ready(*state, *cursor, &text, nullptr, 1)) {
        item->text = std::move(text);
        co_return std::move(*item);
      }
    }
    co_await detail::park_until_woken([&](detail::Parked parked) {
      std::lock_guard lock(state->m);
      if (cursor->closed || cursor->next < state->end) return false;
      cursor->waiter = std::move(parked);
      return true;
    });
  }
}

awaitable<BroadcastItem> BroadcastReceiver::receive_some(std::vector<SharedText>& texts, std::size_t max) {
  auto state = state_;
  auto cursor = cursor_;
  if (!state) co_return BroadcastItem{};
  for (;;) {
    {
      std::lock_guard lock(state->m);
      if (auto item = take_ready(*state, *cursor, nullptr, &texts, max)) co_return std::move(*item);
    }
    co_await detail::park_until_woken([&](detail::Parked parked) {
      std::lock_guard lock(state->m);
      if (cursor->closed || cursor->next < state->end) return false;
      cursor->waiter = std::move(parked);
      return true;
    });
  }
}

}  // namespace quellmar::core
