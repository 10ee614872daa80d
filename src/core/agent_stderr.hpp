#pragma once
// The page event of agents' standard error.

#include <string_view>

namespace quellmar::core {

/// One line an agent wrote to its standard error, of whichever kind; the page
/// knows the event by this name, which it had when Codex was the only agent.
inline constexpr std::string_view kAgentStderrEvent = "codex-stderr";

}  // namespace quellmar::core
