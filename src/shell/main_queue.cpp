/*
 * Posting threads append under a mutex; the main thread swaps the whole queue out and runs it
 * unlocked, so tasks may post more.
 */
#include "shell/main_queue.hpp"

#include <utility>

namespace quellmar::shell {

MainQueue::MainQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

void MainQueue::post(std::function<void()> task) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (tasks_.empty()) first_posted_ = std::chrono::steady_clock::now();
    tasks_.push_back(std::move(task));
    if (!scheduled_) scheduled_ = wake = true;
  }
  // Called unlocked, so wake_ may itself post or drain without deadlock.
  if (wake) wake_();
}

bool MainQueue::drain() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(tasks_);
  }
  for (auto& task : batch) task();
  std::lock_guard lock(mutex_);
  if (tasks_.empty()) {
    scheduled_ = false;
    return false;
  }
  // scheduled_ stays true, so post() will not wake: the caller must drain again.
  return true;
}

std::optional<std::chrono::steady_clock::time_point> MainQueue::waiting_since() {
  std::lock_guard lock(mutex_);
  if (tasks_.empty()) return std::nullopt;
  return first_posted_;
}

}  // namespace quellmar::shell
