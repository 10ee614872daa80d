#pragma once
// Every command body of this build, bound to the dispatcher. This is the one
// place that knows every subsystem: each body is a closure over the pieces of
// the application state it needs and calls its subsystem with just those.

#include "app/app_state.hpp"
#include "app/page_command_args.hpp"
#include "shell/dispatcher.hpp"

namespace quellmar::app {

/// Binds every command of the table, each with its argument record
/// (app/page_command_args.hpp, generated from the declaration).
/// `state` must outlive the dispatcher.
void register_commands(shell::Dispatcher& dispatcher, AppState& state);

// One binder per subsystem, called by register_commands.
void register_shell_commands(shell::Dispatcher& dispatcher, AppState& state);
void register_agent_commands(shell::Dispatcher& dispatcher, AppState& state);
void register_provider_settings_commands(shell::Dispatcher& dispatcher, AppState& state);
void register_codex_daemon_commands(shell::Dispatcher& dispatcher, AppState& state);
void register_workspace_commands(shell::Dispatcher& dispatcher, AppState& state);
void register_gateway_commands(shell::Dispatcher& dispatcher, AppState& state);
void register_companion_commands(shell::Dispatcher& dispatcher, AppState& state);
void register_share_commands(shell::Dispatcher& dispatcher, AppState& state);
void register_remote_commands(shell::Dispatcher& dispatcher, AppState& state);

/// The null result of commands that answer nothing.
[[nodiscard]] inline Result<OrderedJson> null_result() { return OrderedJson(nullptr); }

}  // namespace quellmar::app
