/*
 * Builds lookups that return a variable's value as an owned copy, from the process environment or
 * from a map held inside the function object.
 */
#include "core/env_lookup.hpp"

#include <cstdlib>

namespace quellmar::core {

EnvLookup process_env_lookup() {
  return [](std::string_view name) -> std::optional<std::string> {
    // The name is copied because getenv needs a terminating null, which a string_view does not
    // promise.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

EnvLookup map_env_lookup(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace quellmar::core
