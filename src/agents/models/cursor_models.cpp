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
    options.pipe_stdin = false;
    // A tool past its limit is left to finish on its own (it is reaped when
    // it ends); only the answer is given up.
    options.kill_on_drop = false;
    co_return co_await core::run_command(options, limit);
  };
}

awaitable<Json> list_cursor_models(CursorModelCache& cache, std::vector<std::string> candidates, CursorListRunner run) {
  auto cached = co_await cache.lock();
  if (cached->has_value()) co_return **cached;
  for (const auto& candidate : candidates) {
    auto output = co_await run(candidate);
    if (!output || !output->status.success()) continue;
    auto answer = cursor_models_from_output(output->stdout_text);
    if (!answer) continue;
    *cached = *answer;
    co_return std::move(*answer);
  }
  co_return cursor_fallback_models();
}

}  // namespace quellmar::agents
