#pragma once
// Locks usable across co_await: an asynchronous mutex and a read-write lock.
// Waiters are served first come, first served. A guard releases on
// destruction, so a lock obtained by a branch that lost a `||` race is still
// released. Waiting for a lock is not cancellable: cancel the work around it.
//
//   core::AsyncMutex m;
//   { auto guard = co_await m.lock(); ...; }   // released here

#include <memory>

#include "core/runtime.hpp"

namespace quellmar::core {

namespace detail {
struct LockState;
}

class AsyncMutex;
class AsyncRwLock;

/// Move-only ownership of a lock; empty after a move.
class [[nodiscard]] LockGuard {
 public:
  LockGuard() = default;
  LockGuard(LockGuard&& other) noexcept;
  LockGuard& operator=(LockGuard&& other) noexcept;
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  ~LockGuard();

  /// Releases early; the guard is empty afterwards.
  void unlock();
  [[nodiscard]] bool owns_lock() const { return state_ != nullptr; }

 private:
  friend class AsyncMutex;
  friend class AsyncRwLock;
  LockGuard(std::shared_ptr<detail::LockState> state, bool shared) : state_(std::move(state)), shared_(shared) {}
  std::shared_ptr<detail::LockState> state_;
  bool shared_ = false;
};

class AsyncMutex {
 public:
  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  /// Waits until the mutex is free and takes it. The caller resumes on its
  /// own executor.
  awaitable<LockGuard> lock();
  /// Takes the mutex only if it is free now; an empty guard otherwise.
  LockGuard try_lock();

 private:
  std::shared_ptr<detail::LockState> state_;
};

class AsyncRwLock {
 public:
  AsyncRwLock();
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  /// Shared access; several readers at once, no writer.
  awaitable<LockGuard> lock_shared();
  /// Exclusive access. A waiting writer holds back later readers.
  awaitable<LockGuard> lock();

 private:
  std::shared_ptr<detail::LockState> state_;
};

/// A value behind an AsyncMutex: the value is reached only through a locked
/// handle, so it cannot be touched without the lock.
///
///   core::Locked<Status> status;
///   { auto s = co_await status.lock(); s->running = true; }
template <class T>
class Locked {
 public:
  class [[nodiscard]] Handle {
   public:
    T* operator->() { return value_; }
    T& operator*() { return *value_; }

   private:
    friend class Locked;
    Handle(LockGuard guard, T* value) : guard_(std::move(guard)), value_(value) {}
    LockGuard guard_;
    T* value_;
  };

  Locked() = default;
  explicit Locked(T initial) : value_(std::move(initial)) {}

  awaitable<Handle> lock() {
    auto guard = co_await mutex_.lock();
    co_return Handle(std::move(guard), &value_);
  }

 private:
  AsyncMutex mutex_;
  T value_{};
};

}  // namespace quellmar::core
