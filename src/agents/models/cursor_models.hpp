#pragma once
// The Cursor Agent model list behind "model/list": Cursor's ACP has no such
// request, so the command-line tool is run with "--list-models" and its text
// output parsed (model_lists.hpp). A list read once is kept for the rest of
// the run; a failure is remembered for a short while, so that a burst of
// requests does not start the tool again and again, and then tried again.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agents/settings/provider_env.hpp"
#include "core/json.hpp"
#include "core/process_fwd.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"

namespace quellmar::agents {

/// How long a failed listing answers the fallback without running the tool.
inline constexpr std::chrono::seconds kCursorListRetry{30};

/// What is known of the Cursor model list.
struct CursorModelState {
  std::optional<Json> list;
  /// When the last listing failed (every candidate); none since a success.
  std::optional<std::chrono::steady_clock::time_point> failed_at;
};

/// AppState's cache of the Cursor model list.
using CursorModelCache = core::Locked<CursorModelState>;

/// Runs one candidate executable with "--list-models" and gives its output,
/// or why it could not run (start failure, time limit).
using CursorListRunner = std::function<awaitable<Result<core::CommandOutput>>(const std::string& candidate)>;

/// The runner used by the application: the child gets the provider
/// environment overlay and an empty standard input; past `limit` it is
/// ended with everything it started.
[[nodiscard]] CursorListRunner cursor_list_models_runner(const ProviderEnvironment& environment,
                                                         std::chrono::milliseconds limit = std::chrono::seconds(15));

/// The "model/list" answer: the cached list, else the first candidate (in
/// the order given, usually find_cursor_agent_binary's) that runs, exits
/// successfully and prints at least one model line; else the fallback entry
/// "auto", not cached; for `retry_after` after such a failure the fallback is
/// answered without running anything. Holds the cache lock throughout, so
/// concurrent callers wait and then find the stored list. Never fails.
awaitable<Json> list_cursor_models(CursorModelCache& cache, std::vector<std::string> candidates, CursorListRunner run,
                                   std::chrono::milliseconds retry_after = kCursorListRetry);

}  // namespace quellmar::agents
