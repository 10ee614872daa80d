/*
 * Takes one agent kind from a connect request to a status. Under the kind's `connecting` lock,
 * connect_provider merges and applies the environment, then either links to another desktop,
 * reuses a running runtime, refuses while connects are held, or tears down and launches.
 * hold_connects takes the same lock, so it waits out a connect under way.
 */
#include "agents/connect.hpp"

#include "agents/commands.hpp"
#include "agents/launch/acp_launch.hpp"
#include "agents/launch/codex_launch.hpp"
#include "agents/settings/provider_store.hpp"
#include "core/files.hpp"
#include "core/process.hpp"

namespace quellmar::json {

Result<agents::ProviderConnectConfig> Read<agents::ProviderConnectConfig>::read(const Json& value) {
  ObjectReader reader(value, "struct ProviderConnectConfig");
  agents::ProviderConnectConfig config;
  reader.defaulted("provider", config.provider);
  reader.optional("codexBinary", config.codex_binary);
  reader.optional("remoteConnectionId", config.remote_connection_id);
  reader.defaulted("providerEnv", config.provider_env);
  return reader.finish(std::move(config));
}

}  // namespace quellmar::json

namespace quellmar::agents {

namespace {

// The status of a runtime that is up, for reuse: a sender is installed and
// the status says running.
awaitable<std::optional<RuntimeStatus>> running_status(ProviderRuntime& runtime) {
  // The two slots are locked one after the other, not together, so the runtime may still end
  // between the two readings.
  bool has_sender = false;
  {
    auto sender = co_await runtime.sender->lock();
    has_sender = sender->has_value();
  }
  if (!has_sender) co_return std::nullopt;
  {
    auto status = co_await runtime.status->lock();
    if (status->running) co_return *status;
  }
  co_return std::nullopt;
}

// Codex keeps its waiting requests and generation here: they end with the
// old runtime's reader or their time limit, and the install raises the
// generation. Cursor and Grok start afresh.
awaitable<void> tear_down_previous(const AgentContext& ctx, ProviderRuntime& runtime) {
  const bool codex = runtime.kind() == AgentKind::codex;
  if (!codex) runtime.generation->fetch_add(1);
  std::unique_ptr<core::ChildProcess> child;
  if (codex) {
    auto slot = co_await runtime.child.lock();
    // Taken out under the lock but stopped after its release, so the slot is not locked while the
    // child ends.
    child = std::move(*slot);
    slot->reset();
  }
  if (child) (void)co_await stop_provider_child(*child);
  {
    // With the slot empty, send_to_provider refuses at once. For Cursor and Grok this comes before
    // the waiting requests are failed; otherwise a new one could be queued for the old process
    // after that sweep.
    auto sender = co_await runtime.sender->lock();
    sender->reset();
  }
  if (codex) co_return;
  std::string reconnecting = "Provider 正在重新连接";
  co_await fail_pending_provider_requests(*ctx.hub, runtime.kind(), std::move(reconnecting));
  {
    auto slot = co_await runtime.child.lock();
    child = std::move(*slot);
    slot->reset();
  }
  if (child) (void)co_await stop_provider_child(*child);
}

}  // namespace

// Stored {A=1, B=2} with {A="", B=3, C=4} on top gives {A=1, B=3, C=4}; a connect can therefore
// replace a stored value but not clear it.
ProviderEnv connection_environment(ProviderEnv stored, const ProviderEnv& provider_env) {
  for (const auto& [name, value] : provider_env) {
    if (!value.empty()) stored[name] = value;
  }
  return stored;
}

ProviderEnv stored_provider_env(const Result<std::filesystem::path>& data_dir) {
  auto paths = provider_config_store_paths(data_dir);
  // Each failure here looks like "nothing stored" to connect_provider, which goes on with the
  // page's values alone.
  if (!paths) return {};
  auto stored = read_encrypted_provider_configs(paths.value());
  if (!stored || !stored.value()) return {};
  auto document = json::parse(*stored.value());
  if (!document) return {};
  return provider_env_from_configs(document.value());
}

awaitable<Result<RuntimeStatus>> connect_provider(const AgentContext& ctx, ProviderRuntimes& runtimes,
                                                  ProviderEnvironment& provider_env, ProviderConnectConfig config,
                                                  ConnectSources sources) {
  const AgentKind kind = config.provider;
  co_await ctx.hub->set_active_kind(kind);
  // Held to the end of the launch: a second connect of the kind waits here, then can reuse the
  // runtime the first one started.
  core::LockGuard connecting = co_await runtimes[kind].connecting.lock();

  auto read_stored = [data_dir = std::move(sources.data_dir)] { return stored_provider_env(data_dir); };
  ProviderEnv stored = co_await ctx.runtime->run_blocking(read_stored);
  ProviderEnv env = connection_environment(std::move(stored), config.provider_env);
  auto applied = provider_env.apply(env);
  if (!applied) co_return std::move(applied).take_error();

  // An empty id counts as absent. A link returns before the local runtime is looked at, so nothing
  // is reused or torn down here.
  if (config.remote_connection_id && !config.remote_connection_id->empty()) {
    if (!sources.desktop_link) co_return Error{"找不到已保存的桌面连接"};
    std::string connection_id = std::move(*config.remote_connection_id);
    co_return co_await sources.desktop_link(kind, std::move(connection_id));
  }

  ProviderRuntime& runtime = runtimes[kind];
  if (auto reused = co_await running_status(runtime)) co_return std::move(*reused);
  // Checked after the reuse, so a held kind that is still up answers with its status; only a
  // connect that would launch is refused.
  if (runtime.connects_held) co_return Error{"Quellmar 正在退出，不再连接 " + std::string(agent_display_name(kind))};

  LaunchEnvironment launch{env, child_env_overlay(provider_env.snapshot(), env), provider_env.effective_lookup(),
                           std::move(sources.process_env)};
  if (kind == AgentKind::grok) {
    // Before anything is torn down: a missing key changes only the status.
    auto key = require_grok_api_key(launch.connection, launch.process);
    if (!key) {
      auto status = co_await runtime.status->lock();
      *status = RuntimeStatus{false, std::nullopt, std::nullopt, key.error()};
      co_return std::move(key).take_error();
    }
  }

  // Needed although no runtime counted as running: a sender or child can remain when the status
  // says stopped.
  co_await tear_down_previous(ctx, runtime);
  if (kind == AgentKind::codex) co_return co_await launch_codex(ctx, runtime, config.codex_binary, launch);
  co_return co_await launch_acp_agent(ctx, runtime, launch);
}

awaitable<void> hold_connects(ProviderRuntime& runtime) {
  core::LockGuard connecting = co_await runtime.connecting.lock();
  // The flag, not the lock, keeps later connects out: the lock goes when this returns.
  runtime.connects_held = true;
}

awaitable<void> release_connects(ProviderRuntime& runtime) {
  core::LockGuard connecting = co_await runtime.connecting.lock();
  runtime.connects_held = false;
}

}  // namespace quellmar::agents
