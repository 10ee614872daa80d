// Waiting for a child's end: from its handle, and from a watch that does not
// reap it.

#include <fcntl.h>
#include <string.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/process.hpp"
#include "core/process/child.hpp"
#include "core/process/os.hpp"

namespace quellmar::core {

namespace asio = boost::asio;
using asio::posix::stream_descriptor;
using process_detail::Fd;
using process_detail::wait_for_exit_signal;

namespace process_detail {

awaitable<void> wait_for_exit_signal(const asio::any_io_executor& ex, int pidfd) {
  boost::system::error_code ec;
  // The descriptor object closes what it is given, so it gets a duplicate and the caller's pidfd
  // stays open. If the duplication fails, the timer is used instead.
  int watch_fd = pidfd >= 0 ? ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0) : -1;
  if (watch_fd >= 0) {
    stream_descriptor watch(ex, watch_fd);
    co_await watch.async_wait(stream_descriptor::wait_read, asio::redirect_error(use_awaitable, ec));
  } else {
    asio::steady_timer tick(ex, std::chrono::milliseconds(20));
    co_await tick.async_wait(asio::redirect_error(use_awaitable, ec));
  }
  // Only cancellation is passed on; after other errors the caller simply checks the process again.
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

}  // namespace process_detail

// ---- ExitStatus ---------------------------------------------------------------

ExitStatus process_detail::exit_status_of(const siginfo_t& info) {
  // A code that matches neither branch leaves both fields empty, which describe() reports as
  // unknown.
  ExitStatus status;
  if (info.si_code == CLD_EXITED) {
    status.code = info.si_status;
  } else if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
    status.signal = info.si_status;
  }
  return status;
}

std::string ExitStatus::describe() const {
  if (code) return "exit status: " + std::to_string(*code);
  if (signal) {
    std::string out = "signal: " + std::to_string(*signal);
    // The abbreviation comes without its prefix, so signal 9 reads "signal: 9 (SIGKILL)"; a number
    // without a name gets no parentheses.
    if (const char* name = ::sigabbrev_np(*signal)) out += std::string(" (SIG") + name + ")";
    return out;
  }
  return "exit status: unknown";
}

// ---- ExitWatch ----------------------------------------------------------------

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

// Sharing the State rather than pointing to the child's Impl lets a watch outlive the handle.
struct ExitWatch::Impl {
  asio::any_io_executor ex;
  std::shared_ptr<ProcessGroupHandle::State> state;
  Fd pidfd;  // a copy of the child's, or -1
};

ExitWatch::ExitWatch() = default;
ExitWatch::ExitWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ExitWatch::ExitWatch(ExitWatch&&) noexcept = default;
ExitWatch& ExitWatch::operator=(ExitWatch&&) noexcept = default;
ExitWatch::~ExitWatch() = default;

awaitable<std::optional<ExitStatus>> ExitWatch::exited() {
  if (!impl_) {
    // An empty watch never ends: it waits on a timer nobody fires.
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await never.async_wait(use_awaitable);
    co_return std::nullopt;
  }
  Impl& s = *impl_;
  for (;;) {
    {
      // Held across the check and the waitid(), so poll() can't reap the child between them. The
      // inner scope releases it before the coroutine suspends, or the owner could not reap
      // meanwhile.
      std::lock_guard lock(s.state->m);
      // A failed wait stored an empty status with its errno; the watch gives nullopt for it rather
      // than a status without meaning.
      if (s.state->status) co_return s.state->wait_error != 0 ? std::nullopt : s.state->status;
      // Ended but not yet reaped: the status is read and left for the owner.
      siginfo_t info{};
      const idtype_t type = s.pidfd.fd >= 0 ? static_cast<idtype_t>(P_PIDFD) : P_PID;
      const id_t id = s.pidfd.fd >= 0 ? static_cast<id_t>(s.pidfd.fd) : static_cast<id_t>(s.state->pid);
      const int rc = ::waitid(type, id, &info, WEXITED | WNOHANG | WNOWAIT);
      // A zero si_pid means the child still runs, as WNOHANG returns success then too.
      if (rc == 0 && info.si_pid != 0) {
        co_return process_detail::exit_status_of(info);
      }
      // The handle's drop also leads here, since it reaps without storing a status.
      if (rc != 0 && errno == ECHILD) co_return std::nullopt;  // reaped elsewhere
    }
    co_await wait_for_exit_signal(s.ex, s.pidfd.fd);
  }
}

ExitWatch ChildProcess::exit_watch() const {
  auto impl = std::make_unique<ExitWatch::Impl>();
  impl->ex = impl_->ex;
  impl->state = impl_->state;
  // The watch needs its own duplicate because the handle closes its pidfd when dropped. Without
  // one, exited() looks the child up by pid.
  if (impl_->pidfd >= 0) impl->pidfd = Fd(::fcntl(impl_->pidfd, F_DUPFD_CLOEXEC, 0));
  return ExitWatch(std::move(impl));
}

}  // namespace quellmar::core
