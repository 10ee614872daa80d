#pragma once
// Starting an agent from its list of candidate executables.

#include <optional>
#include <string>
#include <vector>

#include "core/process.hpp"

namespace quellmar::agents {

struct StartedCandidate {
  std::optional<core::ChildProcess> child;  // nothing when no candidate started
  std::string executable;                   // the candidate that started
  std::string failures;                     // "\n{candidate}: {error}" per failed start
};

/// Tries the candidates in order with `options` (its program is replaced by
/// each candidate) and keeps the first child that starts.
[[nodiscard]] StartedCandidate start_first_candidate(boost::asio::any_io_executor executor,
                                                     core::ProcessOptions options,
                                                     const std::vector<std::string>& candidates);

}  // namespace quellmar::agents
