#pragma once
// The command dispatcher: the page's named commands with their arguments,
// matched against the command table, run on the main thread (the six
// synchronous ones) or as tasks on the runtime, answered exactly once.

#include <cassert>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "shell/command_args.hpp"
#include "shell/command_table.hpp"

namespace quellmar::shell {

/// How a call is answered: ok with the result as JSON text, or not ok with
/// the error text (a plain string, not JSON). Called exactly once, from the
/// thread that delivered the call (synchronous commands) or a worker thread.
using Reply = std::function<void(bool ok, std::string payload)>;

/// A command body: reads its arguments, does its work, gives a record value
/// or an error text. Bodies are closures over what they need; the
/// dispatcher knows nothing of the application's state.
using SyncBody = std::function<Result<OrderedJson>(CommandArgs&)>;
using AsyncBody = std::function<awaitable<Result<OrderedJson>>(CommandArgs)>;
/// A body that writes its result as JSON text itself: for large results
/// (a queue of thousands of prompts) that would cost more as a value tree.
using AsyncTextBody = std::function<awaitable<Result<std::string>>(CommandArgs)>;

/// Fills the typed record `Args` of a command from its call: each field from
/// the key the table declares for it, in the table's order, stopping at the
/// first failure (kept in `call`).
template <class Args>
[[nodiscard]] bool read_args(const CommandSpec& spec, CommandArgs& call, Args& out) {
  std::size_t next = 0;
  return Args::fields(out, [&](auto& field) {
    assert(next < spec.args.size());
    return call.read(spec.args[next++], field);
  });
}

class Dispatcher {
 public:
  explicit Dispatcher(core::Runtime& runtime);

  /// Binds the body of the command whose argument record is `Args` (with its
  /// name in `Args::command`): the arguments are read and checked as the table
  /// declares them before the body runs, and a failure answers the call
  /// without running it. The body takes `Args` and gives what a body of its
  /// kind gives: Result<OrderedJson> (synchronous), or an awaitable of
  /// Result<OrderedJson> or of Result<std::string> (JSON text it wrote).
  template <class Args, class Body>
  void bind(Body body) {
    const CommandSpec* spec = find_command(Args::command);
    assert(spec != nullptr);
    using Answer = std::invoke_result_t<Body&, Args>;
    if constexpr (std::is_same_v<Answer, Result<OrderedJson>>) {
      bind_sync(Args::command, [spec, body = std::move(body)](CommandArgs& call) -> Result<OrderedJson> {
        Args args;
        if (!read_args(*spec, call, args)) return call.failure();
        return body(std::move(args));
      });
    } else if constexpr (std::is_same_v<Answer, awaitable<Result<OrderedJson>>>) {
      bind_async(Args::command, [spec, body = std::move(body)](CommandArgs call) -> awaitable<Result<OrderedJson>> {
        Args args;
        if (!read_args(*spec, call, args)) co_return call.failure();
        co_return co_await body(std::move(args));
      });
    } else {
      static_assert(std::is_same_v<Answer, awaitable<Result<std::string>>>, "not a command body");
      bind_async_text(Args::command,
                      [spec, body = std::move(body)](CommandArgs call) -> awaitable<Result<std::string>> {
                        Args args;
                        if (!read_args(*spec, call, args)) co_return call.failure();
                        co_return co_await body(std::move(args));
                      });
    }
  }

  /// Binds a body that reads its arguments itself. Binding a name that is not
  /// in the table, or a synchronous body to an asynchronous command, is a
  /// programming error (asserts).
  void bind_sync(std::string_view name, SyncBody body);
  void bind_async(std::string_view name, AsyncBody body);
  void bind_async_text(std::string_view name, AsyncTextBody body);

  /// The shell's entry: `name` exactly as called, `args` the JSON object (or
  /// anything else the page sent), `bytes_payload` when the call carried raw
  /// bytes instead. False, without answering, for a name not in the table
  /// (the shell answers "Command {name} not found"). Reading an argument
  /// named in `refused` fails with its reason.
  bool invoke(std::string_view name, Json args, Reply reply, bool bytes_payload = false, ArgumentRefusals refused = {});

  /// The commands of the table that have no body yet, in the table's order.
  [[nodiscard]] std::vector<std::string_view> unbound() const;

 private:
  struct Entry {
    const CommandSpec* spec = nullptr;
    SyncBody sync;
    AsyncBody async;
    AsyncTextBody async_text;
  };
  core::Runtime& runtime_;
  std::map<std::string, Entry, std::less<>> entries_;
};

/// The answer of a command whose body is not part of this build yet.
[[nodiscard]] std::string not_yet_available(std::string_view name);

/// The text of the shell's rejection of an unknown command.
[[nodiscard]] std::string command_not_found(std::string_view name);

}  // namespace quellmar::shell
