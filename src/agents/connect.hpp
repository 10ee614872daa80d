#pragma once
// Connecting an agent kind: the provider environment is put together and
// applied, then a running runtime is reused, or the kind's previous runtime
// is torn down and a new one launched (Codex: the shared daemon, else a
// private app server; Cursor Agent and Grok CLI: an ACP child with its
// handshake). The answer is the kind's status once it is ready for requests.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "agents/pump.hpp"
#include "agents/runtime.hpp"
#include "agents/settings/provider_env.hpp"
#include "core/agent_kind.hpp"
#include "core/env_lookup.hpp"
#include "core/json.hpp"

namespace quellmar::agents {

/// The `config` argument of provider_connect; every member may be absent.
struct ProviderConnectConfig {
  AgentKind provider = AgentKind::codex;
  std::optional<std::string> codex_binary;          // Codex only; the one candidate when not blank
  std::optional<std::string> remote_connection_id;  // another desktop's saved connection
  ProviderEnv provider_env;                         // chosen in the page for this connect
};

/// What connect reads outside the call: where the sealed provider settings
/// live, and this process's environment (Grok's key and address fallback).
struct ConnectSources {
  Result<std::filesystem::path> data_dir = Error{""};
  core::EnvLookup process_env = core::process_env_lookup();
  /// Links the kind to another desktop's saved connection (the device
  /// gateway's client); without it no saved connection can be found.
  std::function<awaitable<Result<RuntimeStatus>>(AgentKind kind, std::string connection_id)> desktop_link;
};

/// The stored environment with every non-empty `provider_env` entry on top
/// (an empty value keeps the stored one).
[[nodiscard]] ProviderEnv connection_environment(ProviderEnv stored, const ProviderEnv& provider_env);

/// The stored environment from the sealed provider settings; empty when
/// nothing is stored or it cannot be read or parsed.
[[nodiscard]] ProviderEnv stored_provider_env(const Result<std::filesystem::path>& data_dir);

awaitable<Result<RuntimeStatus>> connect_provider(const AgentContext& ctx, ProviderRuntimes& runtimes,
                                                  ProviderEnvironment& provider_env, ProviderConnectConfig config,
                                                  ConnectSources sources);

/// From now until release_connects, a connect of the runtime's kind fails
/// without starting anything. Returns once a connect under way has ended, so
/// that whatever it started is there to be stopped.
awaitable<void> hold_connects(ProviderRuntime& runtime);
awaitable<void> release_connects(ProviderRuntime& runtime);

}  // namespace quellmar::agents

namespace quellmar::json {
template <>
struct Read<agents::ProviderConnectConfig> {
  static Result<agents::ProviderConnectConfig> read(const Json& value);
};
}  // namespace quellmar::json
