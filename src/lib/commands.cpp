#include "lib/commands.hpp"

#include <cstdio>

#include "lib/app_state.hpp"
#include "shell/app_commands.hpp"
#include "workspace/queue_command.hpp"

namespace quellmar {

namespace {

Result<OrderedJson> null_result() { return OrderedJson(nullptr); }

void register_shell_commands(shell::Dispatcher& d) {
  d.bind_sync("get_platform_info", [](shell::CommandArgs&, AppState&) -> Result<OrderedJson> {
    return shell::platform_info();
  });
  d.bind_sync("get_provider_catalog", [](shell::CommandArgs&, AppState&) -> Result<OrderedJson> {
    return shell::provider_catalog();
  });
  d.bind_sync("write_clipboard_text", [](shell::CommandArgs& args, AppState& state) -> Result<OrderedJson> {
    std::string text;
    if (!args.required("text", text)) return args.failure();
    return shell::write_clipboard_text(state.shell, text);
  });
  d.bind_sync("log_frontend_error", [](shell::CommandArgs& args, AppState&) -> Result<OrderedJson> {
    std::string context, error_name;
    if (!args.required("context", context) || !args.required("errorName", error_name)) return args.failure();
    const std::string line = shell::frontend_error_line(context, error_name);
    std::fwrite(line.data(), 1, line.size(), stderr);
    return null_result();
  });
  d.bind_sync("quit_quellmar", [](shell::CommandArgs&, AppState& state) -> Result<OrderedJson> {
    state.exit_allowed.store(true, std::memory_order_seq_cst);
    state.shell.request_exit(0);
    return null_result();
  });
  d.bind_sync("restart_quellmar", [](shell::CommandArgs&, AppState& state) -> Result<OrderedJson> {
    state.exit_allowed.store(true, std::memory_order_seq_cst);
    state.shell.request_restart();
    return null_result();  // never sent: the process restarts
  });
}

void register_workspace_commands(shell::Dispatcher& d) {
  d.bind_async("provider_sync_queue", [](shell::CommandArgs args, AppState& state) -> awaitable<Result<OrderedJson>> {
    Json value;
    if (!args.required("operation", value)) co_return args.failure();
    auto operation = workspace::read_queue_operation(value);
    if (!operation) co_return Error{args.invalid("operation", operation.error())};
    co_return co_await workspace::provider_sync_queue(*state.queue, state.shell, state.device_events,
                                                      std::move(operation).value());
  });
}

}  // namespace

void register_commands(shell::Dispatcher& dispatcher) {
  register_shell_commands(dispatcher);
  register_workspace_commands(dispatcher);
}

}  // namespace quellmar
