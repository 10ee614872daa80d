#include "agents/models/cursor_models.hpp"

#include "agents/models/model_lists.hpp"
#include "core/process.hpp"

namespace quellmar::agents {

CursorListRunner cursor_list_models_runner(const ProviderEnvironment& environment, std::chrono::milliseconds limit) {
  return [&environment, limit](const std::string& candidate) -> awaitable<Result<core::CommandOutput>> {
    core::ProcessOptions options;
    options.program = candidate;
    options.args = {"--list-models"};
    options.env_overlay = environment.snapshot();
    // Its standard input is a pipe closed at once: it never reads ours.
    options.pipe_stdin = true;
    // A tool past its limit ends, with all it started, also what left its
    // process group: a hung listing must not stay behind for ever.
    options.kill_on_drop = true;
    options.end_descendants = true;
    co_return co_await core::run_command(options, limit);
  };
}

awaitable<Json> list_cursor_models(CursorModelCache& cache, std::vector<std::string> candidates, CursorListRunner run,
                                   std::chrono::milliseconds retry_after) {
  auto cached = co_await cache.lock();
  if (cached->list) co_return *cached->list;
  const auto now = std::chrono::steady_clock::now();
  if (cached->failed_at && now - *cached->failed_at < retry_after) co_return cursor_fallback_models();
  for (const auto& candidate : candidates) {
    auto output = co_await run(candidate);
    if (!output || !output->status.success()) continue;
    auto answer = cursor_models_from_output(output->stdout_text);
    if (!answer) continue;
    cached->list = *answer;
    cached->failed_at.reset();
    co_return std::move(*answer);
  }
  cached->failed_at = std::chrono::steady_clock::now();
  co_return cursor_fallback_models();
}

}  // namespace quellmar::agents
