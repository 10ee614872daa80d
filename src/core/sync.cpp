#include "core/sync.hpp"

#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "core/detail/wake.hpp"

namespace quellmar::core {

namespace detail {

// The state of a mutex or read-write lock. The std::mutex guards only these
// fields for a few instructions; nobody waits on it across a suspension.
// Waiters queue in arrival order; a release hands the lock on to the head of
// the queue (a writer, or every reader up to the next writer) before resuming
// them, so a late arrival can never overtake a woken waiter.
struct LockState {
  struct Waiter {
    bool shared;
    Parked parked;
  };

  std::mutex m;
  bool writer = false;
  std::size_t readers = 0;
  std::deque<Waiter> waiters;

  // Called with `m` held.
  bool can_take_now(bool shared) const {
    if (!waiters.empty()) return false;  // first come, first served
    if (writer) return false;
    return shared || readers == 0;
  }
  void take(bool shared) {
    if (shared) {
      ++readers;
    } else {
      writer = true;
    }
  }

  bool try_acquire(bool shared) {
    std::lock_guard lock(m);
    if (!can_take_now(shared)) return false;
    take(shared);
    return true;
  }

  // True when the caller must wait (it is queued); false when it took the
  // lock now.
  bool acquire_or_queue(bool shared, Parked parked) {
    std::lock_guard lock(m);
    if (can_take_now(shared)) {
      take(shared);
      return false;
    }
    waiters.push_back(Waiter{shared, std::move(parked)});
    return true;
  }

  void release(bool shared) {
    std::vector<Waiter> granted;
    {
      std::lock_guard lock(m);
      if (shared) {
        --readers;
      } else {
        writer = false;
      }
      while (!waiters.empty() && !writer) {
        Waiter& next = waiters.front();
        if (!next.parked.alive()) {  // its task was destroyed while waiting
          waiters.pop_front();
          continue;
        }
        if (!next.shared && readers != 0) break;
        take(next.shared);
        granted.push_back(std::move(next));
        waiters.pop_front();
      }
    }
    for (auto& w : granted) {
      // A waiter that can no longer be resumed never gets to release: hand
      // its share on.
      if (!w.parked.wake()) release(w.shared);
    }
  }
};

// Suspends until `release` hands the lock to this waiter.
inline awaitable<void> wait_in_line(std::shared_ptr<LockState> state, bool shared) {
  co_await park_until_woken([&](Parked parked) { return state->acquire_or_queue(shared, std::move(parked)); });
}

}  // namespace detail

// ---- LockGuard --------------------------------------------------------------

LockGuard::LockGuard(LockGuard&& other) noexcept : state_(std::move(other.state_)), shared_(other.shared_) {}

LockGuard& LockGuard::operator=(LockGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
    shared_ = other.shared_;
  }
  return *this;
}

LockGuard::~LockGuard() { unlock(); }

void LockGuard::unlock() {
  if (auto state = std::move(state_)) state->release(shared_);
}

// ---- AsyncMutex -------------------------------------------------------------

AsyncMutex::AsyncMutex() : state_(std::make_shared<detail::LockState>()) {}

awaitable<LockGuard> AsyncMutex::lock() {
  if (!state_->try_acquire(false)) {
    co_await detail::wait_in_line(state_, false);
  }
  co_return LockGuard(state_, false);
}

LockGuard AsyncMutex::try_lock() {
  if (state_->try_acquire(false)) return LockGuard(state_, false);
  return LockGuard();
}

// ---- AsyncRwLock ------------------------------------------------------------

AsyncRwLock::AsyncRwLock() : state_(std::make_shared<detail::LockState>()) {}

awaitable<LockGuard> AsyncRwLock::lock_shared() {
  if (!state_->try_acquire(true)) {
    co_await detail::wait_in_line(state_, true);
  }
  co_return LockGuard(state_, true);
}

awaitable<LockGuard> AsyncRwLock::lock() {
  if (!state_->try_acquire(false)) {
    co_await detail::wait_in_line(state_, false);
  }
  co_return LockGuard(state_, false);
}

}  // namespace quellmar::core
