#pragma once
// The provider settings as a paired device reads and changes them. Secrets
// (tokens, environment values) never travel to a device: reading replaces
// them by "hasToken" / "hasEnvValue", writing takes the flags back and
// restores each secret from what the desktop holds, but only for an entry
// whose base URL is unchanged, so a secret never follows an edited address.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "agents/hub.hpp"
#include "agents/settings/local_configs.hpp"
#include "agents/settings/provider_env.hpp"
#include "core/env_lookup.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace quellmar::gateway {

inline constexpr int kInvalidProviderParams = -32602;
inline constexpr int kProviderConfigReadFailed = -32012;
inline constexpr int kProviderConfigWriteFailed = -32013;
inline constexpr int kProviderImportFailed = -32014;
inline constexpr int kProviderEnvFailed = -32015;
inline constexpr int kProviderModelsFailed = -32016;

/// What the provider methods reach.
struct ProviderMethodContext {
  core::Runtime& runtime;
  std::function<Result<std::filesystem::path>()> data_dir;
  /// HOME and the variables the agents' own files name; proxy variables.
  core::EnvLookup env;
  std::shared_ptr<agents::ProviderHub> hub;
  /// Applies the variables to the desktop's process environment.
  std::function<Result<void>(const agents::ProviderEnv&)> apply_env;
  /// The Cursor model list (cached by the desktop).
  std::function<awaitable<Json>()> cursor_models;
};

/// An entry as a device sees it: "token" and "envValue" empty, the flags
/// telling whether the desktop holds them.
[[nodiscard]] Json masked_provider_entry(const Json& entry);

/// The configuration a device wrote, merged with the stored one: only known
/// entries are kept, secrets restored where the flag asks for it and the base
/// URL is unchanged, stored entries the payload left out appended, kinds the
/// payload left out kept whole. `local` gives an agent's own entries.
[[nodiscard]] Json merge_device_provider_config(
    Json payload, const Json& stored, const std::function<std::vector<agents::LocalProviderConfig>(AgentKind)>& local);

/// Whether `method` is one serve_provider_method answers.
[[nodiscard]] bool is_provider_method(std::string_view method);

/// Serves one of the "quellmar/provider/…" and "quellmar/cursor/models/list"
/// methods; nothing for another method.
awaitable<std::optional<Json>> serve_provider_method(const ProviderMethodContext& ctx, const Json& request);

}  // namespace quellmar::gateway
