#pragma once
// The Cursor Agent model list behind "model/list": Cursor's ACP has no such
// request, so the command-line tool is run with "--list-models" and its text
// output parsed (model_lists.hpp). A list read once is kept for the rest of
// the run; a failure is not kept, so the next call tries again.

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

/// AppState's cache of the Cursor model list.
using CursorModelCache = core::Locked<std::optional<Json>>;

/// Runs one candidate executable with "--list-models" and gives its output,
/// or why it could not run (start failure, time limit).
using CursorListRunner = std::function<awaitable<Result<core::CommandOutput>>(const std::string& candidate)>;

/// The runner used by the application: the child gets the provider
/// environment overlay; past `limit` its answer is given up (the tool is not
/// killed, it is reaped whenever it ends).
[[nodiscard]] CursorListRunner cursor_list_models_runner(const ProviderEnvironment& environment,
                                                         std::chrono::milliseconds limit = std::chrono::seconds(15));

/// The "model/list" answer: the cached list, else the first candidate (in
/// the order given, usually find_cursor_agent_binary's) that runs, exits
/// successfully and prints at least one model line; else the fallback entry
/// "auto", not cached. Holds the cache lock throughout, so concurrent callers
/// wait and then find the stored list. Never fails.
awaitable<Json> list_cursor_models(CursorModelCache& cache, std::vector<std::string> candidates, CursorListRunner run);

}  // namespace quellmar::agents
