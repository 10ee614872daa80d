#include "core/channel.hpp"

#include <algorithm>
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

// The last `capacity` texts, numbered: `ring[i]` has sequence `first + i`.
// Texts are shared between receivers, never copied per receiver.
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(std::max<std::size_t>(1, cap)) {}

  std::mutex m;
  const std::size_t capacity;
  std::deque<SharedText> ring;
  std::uint64_t first = 0;
  std::uint64_t end = 0;  // sequence of the next text sent
  std::unordered_set<BroadcastCursor*> receivers;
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
}

}  // namespace detail

BroadcastSender::BroadcastSender(std::size_t capacity)
    : state_(std::make_shared<detail::BroadcastState>(capacity)) {}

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
    if (state_->ring.size() > state_->capacity) {
      state_->ring.pop_front();
      ++state_->first;
    }
    for (auto* cursor : state_->receivers) {
      if (cursor->waiter.alive()) woken.push_back(std::move(cursor->waiter));
    }
  }
  for (auto& p : woken) p.wake();
  return count;
}

BroadcastReceiver BroadcastSender::subscribe() const {
  auto cursor = std::make_shared<detail::BroadcastCursor>();
  {
    std::lock_guard lock(state_->m);
    cursor->next = state_->end;
    state_->receivers.insert(cursor.get());
  }
  return BroadcastReceiver(state_, std::move(cursor));
}

std::size_t BroadcastSender::receiver_count() const {
  std::lock_guard lock(state_->m);
  return state_->receivers.size();
}

std::size_t BroadcastSender::held_count() const {
  std::lock_guard lock(state_->m);
  return state_->ring.size();
}

BroadcastReceiver::~BroadcastReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->m);
  state_->receivers.erase(cursor_.get());
  detail::drop_texts_read_by_all(*state_);
}

void BroadcastReceiver::close() {
  if (!state_) return;
  detail::Parked waiter;
  {
    std::lock_guard lock(state_->m);
    cursor_->closed = true;
    state_->receivers.erase(cursor_.get());
    detail::drop_texts_read_by_all(*state_);
    waiter = std::move(cursor_->waiter);
  }
  waiter.wake();
}

awaitable<BroadcastItem> BroadcastReceiver::receive() {
  auto state = state_;
  auto cursor = cursor_;
  if (!state) co_return BroadcastItem{};
  for (;;) {
    {
      std::lock_guard lock(state->m);
      if (cursor->closed) co_return BroadcastItem{};
      if (cursor->next < state->first) {
        BroadcastItem item;
        item.kind = BroadcastItem::Kind::lagged;
        item.skipped = state->first - cursor->next;
        cursor->next = state->first;
        co_return item;
      }
      if (cursor->next < state->end) {
        BroadcastItem item;
        item.kind = BroadcastItem::Kind::text;
        item.text = state->ring[cursor->next - state->first];
        ++cursor->next;
        detail::drop_texts_read_by_all(*state);
        co_return item;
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

}  // namespace quellmar::core
