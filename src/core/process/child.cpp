/*
 * Starts a child process with the pipes, environment and group its options ask for, and owns it
 * until it is reaped. A start spawns the child, notes it in the table of children and hands its
 * pid and pipe ends to an Impl. That Impl shares one State with its group handles and exit
 * watches, and the State's mutex keeps signals and reaping apart. Waiting and killing both get the
 * status through poll(), which stores it for later calls. Dropping the handle kills and reaps the
 * child, or leaves the reaping to a detached thread.
 */
#include "core/process/child.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>
#include <vector>

#include "core/process/children.hpp"
#include "core/process/lineage.hpp"
#include "core/process/os.hpp"
#include "core/process/pipes.hpp"
#include "core/process/proc_files.hpp"
#include "core/process/records.hpp"
#include "core/process/spawn.hpp"

namespace quellmar::core {

namespace asio = boost::asio;
using namespace process_detail;

namespace {

// Writes to a pipe whose reader has gone must fail with EPIPE rather than
// end the application (also when no Runtime was made, as in small tools).
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

int ProcessGroupHandle::State::signal_all_locked() {
  if (dropped) return 0;
  int refused = 0;
  // The group is signalled even after the child was reaped, since its members can outlive their
  // leader.
  if (own_group && ::kill(-pid, SIGKILL) != 0 && errno != ESRCH) refused = errno;
  if (!status) {
    if (::kill(pid, SIGKILL) == 0) {
      // Reaching the child itself outweighs a refusal by the group: EPERM from the first call
      // followed by success here returns 0.
      refused = 0;
    } else if (errno != ESRCH) {
      refused = errno;
    }
  }
  // Clearing the entry makes this a one-time step, so a second kill, or the drop after a kill,
  // does not end the line again.
  if (!line.empty()) {
    end_line({line, pid, line_start}, LineOf::this_run);
    forget_line(line);
    line.clear();
  }
  return refused;
}

void ProcessGroupHandle::kill() const {
  if (!state_) return;
  std::lock_guard lock(state_->m);
  (void)state_->signal_all_locked();
}

std::optional<ExitStatus> ChildProcess::Impl::poll() {
  std::lock_guard lock(state->m);
  // Once reaped, the pid can't be waited for again, so later calls must answer from the stored
  // status.
  if (state->status) return state->status;
  siginfo_t info{};
  const int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
  // With WNOHANG, waitid() also returns 0 while the child still runs; si_pid then stays 0, which
  // tells the two cases apart.
  if (rc == 0 && info.si_pid == pid) {
    state->status = exit_status_of(info);
    children().forget(pid);
  } else if (rc != 0 && errno != EINTR) {
    // Reaped elsewhere (or never ours): the status is unknown.
    state->wait_error = errno;
    // An empty status still counts as an end, so wait() stops looping instead of polling a pid it
    // can't reap.
    state->status = ExitStatus{};
    children().forget(pid);
  }
  return state->status;
}

ChildProcess::Impl::~Impl() {
  // Pipes first: a child blocked writing to us sees EPIPE.
  in.reset();
  out.reset();
  err.reset();
  std::unique_lock lock(state->m);
  if (kill_on_drop) {
    // The group too, even when the child itself has ended: what it
    // started must not outlive it.
    (void)state->signal_all_locked();
    // A killed process ends at once; reaping here leaves no zombie
    // behind and costs the caller well under a millisecond.
    if (!state->status) {
      reap_blocking(pid);
      children().forget(pid);
    }
  } else if (!state->status) {
    // Left running on purpose: a small thread of its own reaps it when
    // it ends, whether or not the runtime still runs by then.
    std::thread([p = pid] {
      reap_blocking(p);
      children().forget(p);
    }).detach();
  }
  // Set before the lock is let go: group handles may live on, and from here their kill() does
  // nothing, as the pid may pass to another process.
  state->dropped = true;
  if (pidfd >= 0) ::close(pidfd);
}

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
// Assigning over a handle destroys its old Impl, so the child it held is killed and reaped, or
// left running, as its kill_on_drop says.
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

Result<ChildProcess> ChildProcess::start(asio::any_io_executor ex, const ProcessOptions& options) {
  ignore_sigpipe_once();
  std::vector<std::string> env = child_environment(options);
  std::string line;
  if (options.end_descendants) {
    line = new_line_entry();
    // An entry inherited from this process's own environment or given in the options would
    // otherwise stand beside the new one under the same name.
    std::erase_if(env, [](const std::string& e) { return e.starts_with(std::string(kLineVariable) + "="); });
    env.push_back(line);
  }
  auto program = resolve_program(options, env);
  if (!program) return std::move(program).take_error();

  Pipe in, out, err;
  if (options.pipe_stdin) {
    auto p = make_pipe();
    if (!p) return std::move(p).take_error();
    in = std::move(*p);
  }
  if (options.pipe_stdout) {
    auto p = make_pipe();
    if (!p) return std::move(p).take_error();
    out = std::move(*p);
  }
  if (options.pipe_stderr) {
    auto p = make_pipe();
    if (!p) return std::move(p).take_error();
    err = std::move(*p);
  }

  // argv and envp hold bare pointers into arg0, args and env, so these strings must stay unchanged
  // and alive until the spawn returns. argv[0] is the program as the caller wrote it, not the
  // resolved path.
  std::vector<char*> argv;
  std::string arg0 = options.program.string();
  argv.push_back(arg0.data());
  std::vector<std::string> args = options.args;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  SpawnPlan plan;
  plan.path = program->c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.stdin_fd = in.read.fd;
  plan.stdout_fd = out.write.fd;
  plan.stderr_fd = err.write.fd;
  std::string cwd;
  if (options.cwd) {
    cwd = options.cwd->string();
    plan.cwd = cwd.c_str();
  }
  plan.own_group = options.own_process_group;
  plan.end_with_parent = options.end_descendants;
  plan.parent = ::getpid();

  pid_t pid = -1;
  if (const int rc = children().spawn(plan, pid); rc != 0) return Error{os_error(rc)};
  const auto state = proc_state(pid);
  std::uint64_t started = 0;
  if (!options.end_descendants) {
    children().enter_left_running(pid, state ? state->started : ticks_now());
  } else {
    // If the process state can't be read, the start stays 0. That is no later than any start, so
    // while this line runs, another line's end spares whatever was handed here.
    if (state) started = state->started;
    children().enter_line(line, started);
    record_line(pid, started, line);
  }

  auto impl = std::make_unique<Impl>();
  impl->ex = ex;
  impl->pid = pid;
  impl->state->pid = pid;
  impl->state->own_group = options.own_process_group;
  impl->state->line = std::move(line);
  impl->state->line_start = started;
  impl->kill_on_drop = options.kill_on_drop;
  // The child can't have been reaped by its handle yet, so the pid still names it. On failure this
  // is -1, and waits fall back to a timer.
  impl->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // From here on `impl` owns the process: an early return kills and reaps it.
  in.read.reset();
  // Our copies of the child's ends must be closed: while this process holds a write end, reading
  // the child's output never reaches end of file.
  out.write.reset();
  err.write.reset();
  if (in.write.fd >= 0) impl->in.emplace(PipeWriter(std::make_unique<PipeWriter::Impl>(ex, in.write.release())));
  if (out.read.fd >= 0) impl->out.emplace(LineReader(std::make_unique<LineReader::Impl>(ex, out.read.release())));
  if (err.read.fd >= 0) impl->err.emplace(LineReader(std::make_unique<LineReader::Impl>(ex, err.read.release())));
  return ChildProcess(std::move(impl));
}

int ChildProcess::pid() const { return impl_->pid; }

// The exchange empties the member, so a second take returns nothing and the destructor no longer
// closes a pipe the caller now owns.
std::optional<PipeWriter> ChildProcess::take_stdin() { return std::exchange(impl_->in, std::nullopt); }
std::optional<LineReader> ChildProcess::take_stdout() { return std::exchange(impl_->out, std::nullopt); }
std::optional<LineReader> ChildProcess::take_stderr() { return std::exchange(impl_->err, std::nullopt); }

std::optional<ExitStatus> ChildProcess::try_wait() { return impl_->poll(); }

awaitable<ExitStatus> ChildProcess::wait() {
  Impl& s = *impl_;
  for (;;) {
    // Polling comes before each sleep, so a child that has already ended is reported at once, and
    // a wake-up without an end just goes round again.
    if (auto st = s.poll()) co_return *st;
    co_await wait_for_exit_signal(s.ex, s.pidfd);
  }
}

awaitable<Result<ExitStatus>> ChildProcess::kill() {
  int refused = 0;
  {
    // The lock must be released before wait(), because poll() takes the same non-recursive mutex.
    std::lock_guard lock(impl_->state->m);
    refused = impl_->state->signal_all_locked();
  }
  // After a refused signal the child may run on, so waiting for it here could last forever.
  if (refused != 0) co_return Error{os_error(refused)};
  ExitStatus status = co_await wait();
  {
    std::lock_guard lock(impl_->state->m);
    if (impl_->state->wait_error != 0) co_return Error{os_error(impl_->state->wait_error)};
  }
  co_return status;
}

ProcessGroupHandle ChildProcess::group_handle() const { return ProcessGroupHandle(impl_->state); }

}  // namespace quellmar::core
