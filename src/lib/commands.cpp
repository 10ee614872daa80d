/*
 * Binds command names to small handlers that read their arguments, call into the shell, agents or
 * workspace code, and return its result. Synchronous handlers answer directly, while asynchronous
 * ones are coroutines that may wait on work using the runtime. A handler stops at the first
 * argument that cannot be read and returns the failure held by its argument object. Everything
 * shared between commands is reached through the AppState reference, which must therefore outlive
 * any command still in progress.
 */
#include "lib/commands.hpp"

#include <cstdio>

#include "agents/local_configs.hpp"
#include "agents/model_lists.hpp"
#include "agents/provider_store.hpp"
#include "core/files.hpp"
#include "agents/commands.hpp"
#include "agents/connect.hpp"
#include "lib/app_state.hpp"
#include "shell/app_commands.hpp"
#include "workspace/queue_command.hpp"

namespace quellmar {

namespace {

// Success without a value is a JSON null, which keeps it distinct from an error.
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
    // The check short-circuits: when "context" fails, "errorName" is not read, and the failure
    // concerns "context".
    if (!args.required("context", context) || !args.required("errorName", error_name)) return args.failure();
    const std::string line = shell::frontend_error_line(context, error_name);
    // Written by length and not as a format string, so a percent sign in the page's text stays
    // plain text.
    std::fwrite(line.data(), 1, line.size(), stderr);
    return null_result();
  });
  d.bind_sync("quit_quellmar", [](shell::CommandArgs&, AppState& state) -> Result<OrderedJson> {
    // The flag must be set before the exit request, because the run-event handler lets exit
    // requests pass only once it is true.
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
  // The arguments are taken by value so that they live in the coroutine's frame across its waits.
  // The answer is a finished string here, not an OrderedJson.
  d.bind_async_text("provider_sync_queue", [](shell::CommandArgs args, AppState& state) -> awaitable<Result<std::string>> {
    Json value;
    if (!args.required("operation", value)) co_return args.failure();
    // Reading takes two steps: "operation" is first fetched as raw JSON, then parsed into a queue
    // operation. A parse error is reported as an invalid "operation" argument, and the queue is
    // not touched.
    auto operation = workspace::read_queue_operation(value);
    if (!operation) co_return Error{args.invalid("operation", operation.error())};
    workspace::QueueOperation op = std::move(operation).value();
    co_return co_await workspace::provider_sync_queue(*state.queue, state.shell, state.device_events, std::move(op));
  });
}

void register_provider_settings_commands(shell::Dispatcher& d) {
  using shell::CommandArgs;
  d.bind_async("provider_config_read", [](CommandArgs, AppState& state) -> awaitable<Result<OrderedJson>> {
    co_return co_await agents::provider_config_read(state.runtime, app_data_dir());
  });
  d.bind_async("provider_config_write", [](CommandArgs args, AppState& state) -> awaitable<Result<OrderedJson>> {
    std::string payload;
    if (!args.required("payload", payload)) co_return args.failure();
    co_return co_await agents::provider_config_write(state.runtime, app_data_dir(), std::move(payload));
  });
  d.bind_async("provider_apply_env", [](CommandArgs args, AppState& state) -> awaitable<Result<OrderedJson>> {
    agents::ProviderEnv env;
    if (!args.required("providerEnv", env)) co_return args.failure();
    // Nothing is awaited here, so the environment is applied without the coroutine suspending.
    co_return agents::provider_apply_env(state.provider_env, env);
  });
  d.bind_async("provider_read_local_configs", [](CommandArgs args, AppState& state) -> awaitable<Result<OrderedJson>> {
    ProviderKind kind{};
    if (!args.required("provider", kind)) co_return args.failure();
    // This lookup comes from the state's provider environment, whereas provider_fetch_models below
    // uses the process lookup and does not consult that state.
    agents::EnvLookup env = state.provider_env.effective_lookup();
    co_return co_await agents::provider_read_local_configs(state.runtime, kind, std::move(env));
  });
  d.bind_async("provider_fetch_models", [](CommandArgs args, AppState& state) -> awaitable<Result<OrderedJson>> {
    agents::ProviderModelsConfig config;
    if (!args.required("config", config)) co_return args.failure();
    agents::EnvLookup proxy_env = agents::process_env_lookup();
    co_return co_await agents::provider_fetch_models(state.runtime, std::move(config), std::move(proxy_env));
  });
}

}  // namespace

// A new command group must be called from here, or its names stay unbound.
void register_commands(shell::Dispatcher& dispatcher) {
  register_shell_commands(dispatcher);
  register_provider_settings_commands(dispatcher);
  agents::register_commands(dispatcher);
  agents::register_connect_command(dispatcher);
  register_workspace_commands(dispatcher);
}

}  // namespace quellmar
