#include "agents/connect.hpp"
#include "agents/daemon/daemon_commands.hpp"
#include "agents/settings/provider_env.hpp"
#include "app/commands.hpp"

namespace quellmar::app {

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

template <class Status>
using DaemonBody = awaitable<Result<Status>> (*)(const agents::CodexDaemonContext&, agents::StartRuntimeConfig);

// A command that reads only: the provider overlay as applied now.
template <class Args, class Status>
void bind_inspection(shell::Dispatcher& d, AppState& state, DaemonBody<Status> body) {
  d.bind<Args>([&state, body](Args args) -> awaitable<Result<OrderedJson>> {
    const agents::CodexDaemonContext ctx = daemon_context(state);
    auto status = co_await body(ctx, std::move(args.config));
    if (!status) co_return std::move(status).take_error();
    co_return to_json(status.value());
  });
}

// A command that may start a daemon: the provider environment is applied
// first and is what a daemon started here gets.
template <class Args>
void bind_start(shell::Dispatcher& d, AppState& state, DaemonBody<agents::CodexStartupStatus> body) {
  d.bind<Args>([&state, body](Args args) -> awaitable<Result<OrderedJson>> {
    auto applied = state.provider_env.apply(args.provider_env);
    if (!applied) co_return std::move(applied).take_error();
    const agents::CodexDaemonContext ctx = daemon_context(state, std::move(args.provider_env));
    auto status = co_await body(ctx, std::move(args.config));
    if (!status) co_return std::move(status).take_error();
    co_return to_json(status.value());
  });
}

// The exit's clean-up: once a Codex connect under way has ended (what it
// started is then there to be stopped), no connect of Codex starts anything
// (a daemon started now would outlive the application). A failed clean-up
// gives Codex back its connects: the application goes on.
void bind_exit_cleanup(shell::Dispatcher& d, AppState& state) {
  d.bind<CleanupCodexDaemonForExitArgs>([&state](CleanupCodexDaemonForExitArgs args) -> awaitable<Result<OrderedJson>> {
    agents::ProviderRuntime& codex = state.provider_runtimes[AgentKind::codex];
    co_await agents::hold_connects(codex);
    const agents::CodexDaemonContext ctx = daemon_context(state);
    auto status = co_await agents::cleanup_codex_daemon_for_exit(ctx, std::move(args.config));
    if (!status) {
      co_await agents::release_connects(codex);
      co_return std::move(status).take_error();
    }
    co_return to_json(status.value());
  });
}

}  // namespace

void register_codex_daemon_commands(shell::Dispatcher& d, AppState& state) {
  bind_inspection<InspectCodexStartupArgs>(d, state, &agents::inspect_codex_startup);
  bind_start<StartCodexDaemonArgs>(d, state, &agents::start_codex_daemon);
  bind_start<RestartCodexAsDaemonArgs>(d, state, &agents::restart_codex_as_daemon);
  bind_inspection<InspectCodexExitCleanupArgs>(d, state, &agents::inspect_codex_exit_cleanup);
  bind_exit_cleanup(d, state);
}

}  // namespace quellmar::app
