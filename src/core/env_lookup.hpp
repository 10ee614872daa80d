#pragma once
// Reading environment variables through an injectable lookup.
//
// The provider settings read HOME, CODEX_HOME, proxy variables and the
// variables that provider entries name. Taking the lookup as an argument keeps
// those readers free of global state: tests hand in a map, the application
// hands in the process environment seen through the provider overlay.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quellmar::core {

/// The raw value of a variable (bytes as set, possibly empty or not UTF-8),
/// or nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

/// The process's own environment (getenv). Only reads: nothing here ever
/// changes the environment.
[[nodiscard]] EnvLookup process_env_lookup();

/// A fixed map, for tests and for callers that prepared the values.
[[nodiscard]] EnvLookup map_env_lookup(std::map<std::string, std::string> values);

}  // namespace quellmar::core
