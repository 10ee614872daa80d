#pragma once
// Import of the model providers a user already configured in an agent's own
// files: Codex's "config.toml" (with "auth.json" for the OpenAI key) and
// Cursor's JSON settings. Nothing is written; the page decides what to keep.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent_kind.hpp"
#include "core/env_lookup.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace quellmar::agents {

/// One provider definition, members in their wire order.
struct LocalProviderConfig {
  std::string id;
  std::string name;
  std::string base_url;
  std::string type;
  std::string token;
  bool has_token = false;
  std::string env_key;
  std::string env_value;
  bool has_env_value = false;
  bool requires_openai_auth = false;
  std::string organization;
  std::string model;
  std::string models;  // one name per line
  std::string protocol;

  bool operator==(const LocalProviderConfig&) const = default;
};

struct LocalProviderConfigResult {
  std::vector<LocalProviderConfig> configs;
  std::optional<std::string> source;              // the file the entries came from
  std::optional<std::string> active_provider_id;  // Codex's selected provider
};

[[nodiscard]] OrderedJson to_json(const LocalProviderConfig& config);
/// {"configs", "source", "activeProviderId" (only when there is one)}.
[[nodiscard]] OrderedJson to_json(const LocalProviderConfigResult& result);

/// "openai-chat-completions", "anthropic-messages" or "openai-responses" for a
/// wire-API text as the agents' files write it (ASCII case ignored).
[[nodiscard]] std::string wire_api_protocol(std::string_view text);

/// Reads the agent's own configuration files below the home folder taken from
/// `env` (HOME, else USERPROFILE; CODEX_HOME for Codex). `env` also gives the
/// values of the variables that entries name. Blocking file reads.
[[nodiscard]] Result<LocalProviderConfigResult> read_local_client_configs(AgentKind kind, const core::EnvLookup& env);

/// The named secret ("envValue" or "token") of the first entry with `id`,
/// when non-empty.
[[nodiscard]] std::optional<std::string> stored_config_secret(const std::vector<LocalProviderConfig>& configs,
                                                              std::string_view id, std::string_view member);

/// Command `provider_read_local_configs`: the result as JSON. The reading
/// runs on the runtime's blocking pool; `env` must stay usable until then.
awaitable<Result<OrderedJson>> provider_read_local_configs(core::Runtime& runtime, AgentKind kind, core::EnvLookup env);

}  // namespace quellmar::agents

namespace quellmar::json {
/// Reads an entry back (`hasToken` and `hasEnvValue` may be absent).
template <>
struct Read<agents::LocalProviderConfig> {
  static Result<agents::LocalProviderConfig> read(const Json& v);
};
}  // namespace quellmar::json
