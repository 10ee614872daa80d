#pragma once
// Starting Cursor Agent or Grok CLI (local children that speak the Agent
// Client Protocol, one JSON-RPC message per line) as a kind's runtime, and
// their handshake: "initialize", then "authenticate" with the method the
// agent offers. The handshake goes through the ordinary request path, so the
// kind's translator turns "cursor/initialize" into ACP "initialize" and the
// answers arrive through the runtime's own reader. A failed handshake undoes
// the launch: nothing of a half-connected agent stays behind.

#include <string>
#include <string_view>
#include <vector>

#include "agents/pump.hpp"
#include "agents/runtime.hpp"
#include "agents/settings/provider_env.hpp"
#include "core/env_lookup.hpp"
#include "core/json.hpp"

namespace quellmar::agents {

/// What a launch needs besides the kind's slots.
struct LaunchEnvironment {
  /// The connection environment: given to every child on top of ours, and
  /// read for Grok's key and service address.
  ProviderEnv connection;
  /// Everything a child started now gets on top of this process's own
  /// environment (the provider overlay plus the connection environment).
  std::map<std::string, std::optional<std::string>> child_overlay;
  /// How executables are found (the overlay first, then this process).
  core::EnvLookup discovery;
  /// This process's own environment, Grok's fallback for its key and address.
  core::EnvLookup process;
};

/// The overlay for a child: `overlay` with every entry of `connection` set
/// on top.
[[nodiscard]] std::map<std::string, std::optional<std::string>> child_env_overlay(
    std::map<std::string, std::optional<std::string>> overlay, const ProviderEnv& connection);

/// "Grok 需要 API Key…" when neither the connection environment nor this
/// process has a non-blank XAI_API_KEY.
[[nodiscard]] Result<void> require_grok_api_key(const ProviderEnv& connection, const core::EnvLookup& process);

/// "agent", then "--xai-api-base-url" and the address when there is one,
/// then "stdio". The address is XAI_API_BASE_URL of the connection, else of
/// this process, trimmed and without trailing "/"; empty counts as none.
[[nodiscard]] std::vector<std::string> grok_base_url_args(const ProviderEnv& connection,
                                                          const core::EnvLookup& process);

/// The ids of ACP `authMethods` entries: an object's `id`, else its
/// `methodId`, whichever is present first; only strings count.
[[nodiscard]] std::vector<std::string> auth_method_ids(const Json& methods);

/// "xai.api_key" when the key exists and the agent offers that method; the
/// key text or the upgrade text otherwise.
[[nodiscard]] Result<std::string> check_grok_api_key_auth(const std::vector<std::string>& ids,
                                                          const ProviderEnv& connection,
                                                          const core::EnvLookup& process);

/// `text` alone, or `text`, a newline and the last 12 of `lines` (oldest
/// first) joined with newlines.
[[nodiscard]] std::string join_lines(std::string text, const std::vector<std::string>& lines);

/// The ACP `initialize` parameters this application sends.
[[nodiscard]] Json acp_initialize_params();

/// Starts the first candidate of `runtime`'s kind (cursor or grok) that can
/// be started, installs it and performs the handshake. Connect has already
/// torn down the previous runtime. Answers with the status recorded, or the
/// failure text (and the status then says so).
awaitable<Result<RuntimeStatus>> launch_acp_agent(const AgentContext& ctx, ProviderRuntime& runtime,
                                                  const LaunchEnvironment& env);

}  // namespace quellmar::agents
