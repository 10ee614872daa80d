/*
 * Binds the commands that need only the shell, the process or fixed facts, and runs the binders of
 * the subsystems one after the other. The shell handlers here are plain functions, not coroutines:
 * each finishes its work before it answers.
 */
#include "app/commands.hpp"

#include <cstdio>

#include "shell/app_commands.hpp"

namespace quellmar::app {

void register_shell_commands(shell::Dispatcher& d, AppState& state) {
  d.bind<GetPlatformInfoArgs>([](GetPlatformInfoArgs) -> Result<OrderedJson> { return shell::platform_info(); });
  d.bind<GetProviderCatalogArgs>(
      [](GetProviderCatalogArgs) -> Result<OrderedJson> { return shell::provider_catalog(); });
  d.bind<WriteClipboardTextArgs>([&state](WriteClipboardTextArgs args) -> Result<OrderedJson> {
    return shell::write_clipboard_text(state.shell, args.text);
  });
  d.bind<LogFrontendErrorArgs>([](LogFrontendErrorArgs args) -> Result<OrderedJson> {
    const std::string line = shell::frontend_error_line(args.context, args.error_name);
    // Written by length and not as a format string, so a percent sign in the page's text stays as
    // it is. A failed write is ignored and the page still gets null.
    std::fwrite(line.data(), 1, line.size(), stderr);
    return null_result();
  });
  d.bind<QuitQuellmarArgs>([&state](QuitQuellmarArgs) -> Result<OrderedJson> {
    // The flag goes up before the exit is requested: the run-event handler lets exit requests pass
    // only once it is set.
    state.exit_allowed.store(true, std::memory_order_seq_cst);
    state.shell.request_exit(0);
    return null_result();
  });
  d.bind<RestartQuellmarArgs>([&state](RestartQuellmarArgs) -> Result<OrderedJson> {
    state.exit_allowed.store(true, std::memory_order_seq_cst);
    state.shell.request_restart();
    return null_result();  // never sent: the process restarts
  });
}

// A binder left out of this list leaves its commands unbound.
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
