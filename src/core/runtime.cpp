#include "core/runtime.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <exception>
#include <mutex>

namespace quellmar::core {

namespace {

// A write to a pipe whose reader has gone must come back as EPIPE, not kill
// the whole application; children get the default disposition back at start.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
  });
}

// Workers when none are asked for: the machine's cores, at least two and at
// most this many. The tasks hand work to one another all the time (a block of
// agent output goes from the reading task to a parsing one and on to the
// relay), and each hand-off wakes an idle worker when there is one; waking a
// sleeping thread costs far more than the hand-off itself (on a virtual
// machine most of all), and a larger pool only has more of them idle.
constexpr unsigned kMaxDefaultWorkers = 4;

// One worker's loop: runs the context until it is stopped. A handler that
// throws (a completion outside any task, say) is written to standard error
// and the worker serves on: it must not end the process.
void run_worker(boost::asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "quellmar: handler failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "quellmar: handler failed with an unknown exception\n");
    }
  }
}

unsigned pick_workers(unsigned requested) {
  if (requested != 0) return requested;
  return std::clamp(std::thread::hardware_concurrency(), 2u, kMaxDefaultWorkers);
}

}  // namespace

Runtime::Runtime(unsigned workers, unsigned blocking_workers)
    : io_(static_cast<int>(pick_workers(workers))),
      work_(boost::asio::make_work_guard(io_)),
      blocking_(std::max(1u, blocking_workers)) {
  ignore_sigpipe_once();
  const unsigned count = pick_workers(workers);
  threads_.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    threads_.emplace_back([this] { run_worker(io_); });
  }
}

Runtime::~Runtime() {
  stop();
  for (auto& t : threads_) {
    if (t.joinable()) {
      // A runtime dropped from one of its own workers cannot join that
      // worker; it is left to finish on its own.
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else {
        t.join();
      }
    }
  }
  blocking_.stop();
  blocking_.join();
}

void Runtime::stop() {
  work_.reset();
  io_.stop();
  // Handlers already running finish first, so that nothing runs once we
  // return; a worker stopping its own runtime cannot wait for itself.
  for (auto& t : threads_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
}

void Runtime::report_task_exception(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "quellmar: task failed: %s\n", ex.what());
  } catch (...) {
    std::fprintf(stderr, "quellmar: task failed with an unknown exception\n");
  }
}

}  // namespace quellmar::core
