// Running a program to its end, with its output collected and a time limit.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "core/channel.hpp"
#include "core/process.hpp"

namespace quellmar::core {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTimedOutPrefix = "command timed out";

// One bounded run. Its three tasks (two readers and the exit wait) and the
// time limit all run on one strand, so the limit may close the pipes under
// pending reads without racing them.
struct CommandRun {
  explicit CommandRun(ChildProcess c) : child(std::move(c)) {}
  ChildProcess child;
  std::optional<LineReader> out, err;
  Result<std::string> out_text = std::string();
  Result<std::string> err_text = std::string();
  ExitStatus status;
  int pending = 3;
  bool kill_on_drop = true;
  std::optional<OneshotSender<bool>> finished;

  void task_done() {
    if (--pending == 0 && finished) finished->send(true);
  }
  // Output past the cap: reading more is pointless, so the child (with its
  // group) is ended and the other pipe closed; the run then finishes with
  // the reader's error.
  std::optional<Error> overflow;
  void give_up(Error reason) {
    if (overflow) return;
    overflow = std::move(reason);
    if (out) out->close();
    if (err) err->close();
    if (kill_on_drop) child.group_handle().kill();
  }
};

awaitable<Result<CommandOutput>> run_on_strand(ProcessOptions options, std::chrono::milliseconds limit,
                                               std::size_t max_output) {
  auto strand = co_await asio::this_coro::executor;
  options.pipe_stdout = true;
  options.pipe_stderr = true;
  auto started = ChildProcess::start(strand, options);
  if (!started) co_return std::move(started).take_error();
  const bool unlimited = limit == std::chrono::milliseconds::max();
  const auto deadline =
      unlimited ? std::chrono::steady_clock::time_point::max() : std::chrono::steady_clock::now() + limit;

  auto run = std::make_shared<CommandRun>(std::move(*started));
  run->kill_on_drop = options.kill_on_drop;
  if (auto in = run->child.take_stdin()) in->close();
  run->out = run->child.take_stdout();
  run->err = run->child.take_stderr();
  auto [tx, rx] = make_oneshot<bool>();
  run->finished.emplace(std::move(tx));

  auto read_out = [run, max_output]() -> awaitable<void> {
    run->out_text = co_await run->out->read_all(max_output);
    if (!run->out_text) run->give_up(Error{run->out_text.error(), run->out_text.error_kind()});
    run->task_done();
  };
  auto read_err = [run, max_output]() -> awaitable<void> {
    run->err_text = co_await run->err->read_all(max_output);
    if (!run->err_text) run->give_up(Error{run->err_text.error(), run->err_text.error_kind()});
    run->task_done();
  };
  auto wait_exit = [run]() -> awaitable<void> {
    run->status = co_await run->child.wait();
    run->task_done();
  };
  asio::co_spawn(strand, std::move(read_out), asio::detached);
  asio::co_spawn(strand, std::move(read_err), asio::detached);
  asio::co_spawn(strand, std::move(wait_exit), asio::detached);

  ReceiveStatus how = ReceiveStatus::value;
  if (unlimited) {
    // No limit: the run lasts until the child has ended and its pipes closed.
    co_await rx.receive();
  } else {
    co_await rx.receive_for(deadline - std::chrono::steady_clock::now(), &how);
  }
  if (how != ReceiveStatus::value) {
    // Abandon the run: closing our ends ends the pending reads; the child is
    // killed and reaped when the last task lets go of it (or only reaped
    // when it was started not to be killed).
    run->out->close();
    run->err->close();
    if (options.kill_on_drop) (void)co_await run->child.kill();
    co_return Error{std::string(kTimedOutPrefix) + " after " + std::to_string(limit.count()) + " ms",
                    ErrorKind::timed_out};
  }
  if (run->overflow) co_return *run->overflow;
  if (!run->out_text) co_return Error{run->out_text.error()};
  if (!run->err_text) co_return Error{run->err_text.error()};
  co_return CommandOutput{run->status, std::move(*run->out_text), std::move(*run->err_text)};
}

}  // namespace

awaitable<Result<CommandOutput>> run_command(const ProcessOptions& options, std::chrono::milliseconds limit,
                                             std::size_t max_output) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // co_spawn needs a default-constructible result, hence the optional.
  auto body = [options, limit, max_output]() -> awaitable<std::optional<Result<CommandOutput>>> {
    co_return co_await run_on_strand(options, limit, max_output);
  };
  auto result = co_await asio::co_spawn(strand, std::move(body), use_awaitable);
  co_return std::move(*result);
}

}  // namespace quellmar::core
