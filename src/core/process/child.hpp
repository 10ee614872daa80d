#pragma once
// What a child's handle holds, and what its group handles and exit watches
// share with it.

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "core/awaitable.hpp"
#include "core/process.hpp"

namespace quellmar::core {

// What the handle and its group handles share: the pid, and whether it has
// been reaped (after which the pid may belong to someone else).
struct ProcessGroupHandle::State {
  pid_t pid = -1;
  bool own_group = false;
  std::mutex m;  // guards everything below and the reaping of `pid`
  std::optional<ExitStatus> status;
  int wait_error = 0;            // errno of a failed wait (the status is then unknown)
  bool dropped = false;          // the owning handle is gone: signal nothing any more
  std::string line;              // "NAME=value" of its descendants, when they are followed
  std::uint64_t line_start = 0;  // when the process started (clock ticks since boot)

  // SIGKILL to the group, and to the process itself while it is not
  // reaped (it may have left its group). Returns the errno of a refused
  // signal; ESRCH (nobody left) is no failure. Call with `m` held.
  int signal_all_locked();
};

struct ChildProcess::Impl {
  boost::asio::any_io_executor ex;
  std::shared_ptr<ProcessGroupHandle::State> state = std::make_shared<ProcessGroupHandle::State>();
  pid_t pid = -1;
  int pidfd = -1;  // -1 where the kernel lacks pidfd_open
  bool kill_on_drop = true;
  std::optional<PipeWriter> in;
  std::optional<LineReader> out, err;

  // Reaps the process if it has ended. Only ever reaps under the state's
  // lock, so a signal is never sent to a pid that was reaped and may have
  // been reused.
  std::optional<ExitStatus> poll();

  ~Impl();
};

namespace process_detail {

/// How a child ended, from what waitid() told of it (the one decoding of an
/// exit status).
ExitStatus exit_status_of(const siginfo_t& info);

/// Waits until the process behind `pidfd` may have changed state: the pidfd
/// turns readable, or without one a 20 ms tick passes. Each wait watches its
/// own copy of the pidfd, so that two tasks can wait for the same process
/// (e.g. one waits while another kills).
awaitable<void> wait_for_exit_signal(const boost::asio::any_io_executor& ex, int pidfd);

}  // namespace process_detail

}  // namespace quellmar::core
