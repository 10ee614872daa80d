/*
 * Starts executables from a list one after another until one runs. Each failed start adds its
 * reason to the result, and those reasons are kept even when a later candidate succeeds.
 */
#include "agents/launch/candidates.hpp"

namespace quellmar::agents {

StartedCandidate start_first_candidate(boost::asio::any_io_executor executor, core::ProcessOptions options,
                                       const std::vector<std::string>& candidates) {
  StartedCandidate out;
  for (const auto& candidate : candidates) {
    options.program = candidate;
    auto started = core::ChildProcess::start(executor, options);
    if (started) {
      out.child = std::move(started).value();
      out.executable = candidate;
      break;
    }
    out.failures += '\n' + candidate + ": " + started.error();
  }
  return out;
}

}  // namespace quellmar::agents
