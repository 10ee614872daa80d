#include "app/commands.hpp"

#include <cstdio>

#include "shell/app_commands.hpp"

namespace quellmar::app {

void register_shell_commands(shell::Dispatcher& d, AppState& state) {
  using shell::CommandArgs;
  d.bind_sync("get_platform_info", [](CommandArgs&) -> Result<OrderedJson> { return shell::platform_info(); });
  d.bind_sync("get_provider_catalog", [](CommandArgs&) -> Result<OrderedJson> { return shell::provider_catalog(); });
  d.bind_sync("write_clipboard_text", [&state](CommandArgs& args) -> Result<OrderedJson> {
    std::string text;
    if (!args.required("text", text)) return args.failure();
    return shell::write_clipboard_text(state.shell, text);
  });
  d.bind_sync("log_frontend_error", [](CommandArgs& args) -> Result<OrderedJson> {
    std::string context, error_name;
    if (!args.required("context", context) || !args.required("errorName", error_name)) return args.failure();
    const std::string line = shell::frontend_error_line(context, error_name);
    std::fwrite(line.data(), 1, line.size(), stderr);
    return null_result();
  });
  d.bind_sync("quit_quellmar", [&state](CommandArgs&) -> Result<OrderedJson> {
    state.exit_allowed.store(true, std::memory_order_seq_cst);
    state.shell.request_exit(0);
    return null_result();
  });
  d.bind_sync("restart_quellmar", [&state](CommandArgs&) -> Result<OrderedJson> {
    state.exit_allowed.store(true, std::memory_order_seq_cst);
    state.shell.request_restart();
    return null_result();  // never sent: the process restarts
  });
}

void register_commands(shell::Dispatcher& dispatcher, AppState& state) {
  register_shell_commands(dispatcher, state);
  register_provider_settings_commands(dispatcher, state);
  register_agent_commands(dispatcher, state);
  register_codex_daemon_commands(dispatcher, state);
  register_workspace_commands(dispatcher, state);
  register_gateway_commands(dispatcher, state);
  register_companion_commands(dispatcher, state);
  register_share_commands(dispatcher, state);
  register_remote_commands(dispatcher, state);
}

}  // namespace quellmar::app
