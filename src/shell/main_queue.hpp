#pragma once
// The one road from any thread to the toolkit's main thread: tasks posted
// here run on the main thread in the order they were posted (among them the
// handing over of the page's events and answers, PageEventQueue).

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace quellmar::shell {

class MainQueue {
 public:
  /// `wake` asks the main loop to call drain() soon; it is called from the
  /// posting thread, once per batch (when the queue turns non-empty).
  explicit MainQueue(std::function<void()> wake);

  /// Callable from any thread.
  void post(std::function<void()> task);

  /// Main thread: runs the tasks queued so far, in order. Returns true when
  /// more were posted meanwhile and drain() should run again (the wake for
  /// them is not repeated).
  bool drain();

  /// Any thread: when the oldest task still waiting was posted; nothing
  /// while none waits.
  std::optional<std::chrono::steady_clock::time_point> waiting_since();

 private:
  std::function<void()> wake_;
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  std::chrono::steady_clock::time_point first_posted_;  // of tasks_[0]
  bool scheduled_ = false;
};

}  // namespace quellmar::shell
