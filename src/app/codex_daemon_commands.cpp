#include "agents/daemon/daemon_commands.hpp"
#include "agents/settings/provider_env.hpp"
#include "app/commands.hpp"

namespace quellmar::app {

using shell::CommandArgs;

namespace {

// What the daemon commands see of the application: the provider overlay as
// applied now, and `provider_env` for the daemon it may start.
agents::CodexDaemonContext daemon_context(AppState& state, agents::ProviderEnv provider_env = {}) {
  agents::CodexDaemonContext ctx;
  ctx.runtime = &state.runtime;
  ctx.env.child_overlay = agents::child_env_overlay(state.provider_env.snapshot(), provider_env);
  ctx.env.connection = std::move(provider_env);
  ctx.env.discovery = state.provider_env.effective_lookup();
  ctx.env.process = core::process_env_lookup();
  ctx.desktop_executables = state.codex_desktop_executables;
  return ctx;
}

using StartBody = awaitable<Result<agents::CodexStartupStatus>> (*)(const agents::CodexDaemonContext&,
                                                                    agents::StartRuntimeConfig);
using ExitBody = awaitable<Result<agents::CodexExitStatus>> (*)(const agents::CodexDaemonContext&,
                                                                agents::StartRuntimeConfig);

}  // namespace

void register_codex_daemon_commands(shell::Dispatcher& d, AppState& state) {
  auto inspect_only = [&state](StartBody body) {
    return [&state, body](CommandArgs args) -> awaitable<Result<OrderedJson>> {
      agents::StartRuntimeConfig config;
      if (!args.required("config", config)) co_return args.failure();
      const agents::CodexDaemonContext ctx = daemon_context(state);
      auto status = co_await body(ctx, std::move(config));
      if (!status) co_return std::move(status).take_error();
      co_return to_json(status.value());
    };
  };
  // The provider environment is applied first and is what a daemon started
  // here gets.
  auto with_env = [&state](StartBody body) {
    return [&state, body](CommandArgs args) -> awaitable<Result<OrderedJson>> {
      agents::StartRuntimeConfig config;
      agents::ProviderEnv provider_env;
      if (!args.required("config", config) || !args.required("providerEnv", provider_env)) co_return args.failure();
      auto applied = state.provider_env.apply(provider_env);
      if (!applied) co_return std::move(applied).take_error();
      const agents::CodexDaemonContext ctx = daemon_context(state, std::move(provider_env));
      auto status = co_await body(ctx, std::move(config));
      if (!status) co_return std::move(status).take_error();
      co_return to_json(status.value());
    };
  };
  auto for_exit = [&state](ExitBody body) {
    return [&state, body](CommandArgs args) -> awaitable<Result<OrderedJson>> {
      agents::StartRuntimeConfig config;
      if (!args.required("config", config)) co_return args.failure();
      const agents::CodexDaemonContext ctx = daemon_context(state);
      auto status = co_await body(ctx, std::move(config));
      if (!status) co_return std::move(status).take_error();
      co_return to_json(status.value());
    };
  };
  d.bind_async("inspect_codex_startup", inspect_only(&agents::inspect_codex_startup));
  d.bind_async("start_codex_daemon", with_env(&agents::start_codex_daemon));
  d.bind_async("restart_codex_as_daemon", with_env(&agents::restart_codex_as_daemon));
  d.bind_async("inspect_codex_exit_cleanup", for_exit(&agents::inspect_codex_exit_cleanup));
  d.bind_async("cleanup_codex_daemon_for_exit", for_exit(&agents::cleanup_codex_daemon_for_exit));
}

}  // namespace quellmar::app
