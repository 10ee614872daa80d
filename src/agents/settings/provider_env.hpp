#pragma once
// The provider environment: variables derived from the provider settings
// (API keys, Grok's service address, any variable a user names) that agents
// read at start.
//
// They are never written into this process's environment (setenv is not safe
// once worker threads run). Instead one ProviderEnvironment holds them as an
// overlay that is applied to every child process we start; replacing the
// overlay is all "putting back the earlier values" needs, because the
// process environment underneath was never touched.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/env_lookup.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace quellmar::agents {

/// Variable name -> value; a later insertion under a name replaces the value.
using ProviderEnv = std::map<std::string, std::string>;

/// Derives the variables from the provider configuration document
/// ({"codex": [...], "cursor": [...], "grok": [...]}). Never fails; entries it
/// cannot use add nothing.
[[nodiscard]] ProviderEnv provider_env_from_configs(const Json& document);

/// Checks every entry of `env` the way an application does: the first
/// refusal's text, or nothing when all are acceptable.
[[nodiscard]] Result<void> validate_provider_env(const ProviderEnv& env);

/// Reads the `providerEnv` command argument: an object whose members are
/// texts. Not-an-object and non-text members give the reader's texts.
[[nodiscard]] Result<ProviderEnv> read_provider_env(const Json& value);

/// The overlay shared by everything that starts child processes. Owned by
/// AppState; every member is safe to call from any thread.
class ProviderEnvironment {
 public:
  /// Replaces the overlay with `env` after checking every entry; a refused
  /// map changes nothing.
  [[nodiscard]] Result<void> apply(const ProviderEnv& env);

  /// The overlay as the child-process options take it (every name maps to a
  /// value; nothing is removed from the inherited environment).
  [[nodiscard]] std::map<std::string, std::optional<std::string>> snapshot() const;

  /// The current overlay.
  [[nodiscard]] ProviderEnv current() const;

  /// A lookup of the environment a child started now would see: the overlay
  /// first, then `base` (the process environment by default). The lookup
  /// reads the overlay at each call; it must not outlive this object.
  [[nodiscard]] core::EnvLookup effective_lookup(core::EnvLookup base = core::process_env_lookup()) const;

 private:
  mutable std::mutex mutex_;
  ProviderEnv overlay_;
};

/// Command `provider_apply_env`: the decoded `providerEnv` replaces the
/// overlay; null, or the refusal's text.
[[nodiscard]] Result<OrderedJson> provider_apply_env(ProviderEnvironment& environment, const ProviderEnv& provider_env);

}  // namespace quellmar::agents
