#pragma once
// The process's limit on open file descriptors.

#include <cstdint>

namespace quellmar::core {

/// Raises the soft limit on open descriptors to the hard limit (the system's
/// default soft limit of 1,024 is easily reached by a server). Gives the soft
/// limit in force afterwards.
std::uint64_t raise_descriptor_limit();

/// The soft limit in force.
[[nodiscard]] std::uint64_t descriptor_limit();

}  // namespace quellmar::core
