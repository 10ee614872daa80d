#include "app/commands.hpp"
#include "companion/commands.hpp"
#include "core/files.hpp"

namespace quellmar::app {

namespace {

// What the companion commands reach of the application: the runtime, the
// store's lock, the data directory and the environment as agents see it (the
// provider overlay over the process's own), where OPENAI_API_KEY may be set.
companion::CompanionContext companion_context(AppState& state) {
  companion::ImageServiceSettings images;
  images.env = state.provider_env.effective_lookup();
  return companion::CompanionContext{state.runtime, state.companion_store_lock, app_data_dir(), std::move(images)};
}

}  // namespace

void register_companion_commands(shell::Dispatcher& d, AppState& state) {
  using shell::CommandArgs;
  d.bind_async_text("companion_list", [&state](CommandArgs) -> awaitable<Result<std::string>> {
    companion::CompanionContext context = companion_context(state);
    co_return co_await companion::companion_list(std::move(context));
  });
  d.bind_async_text("companion_set_enabled", [&state](CommandArgs args) -> awaitable<Result<std::string>> {
    std::string id;
    bool enabled = false;
    if (!args.required("id", id) || !args.required("enabled", enabled)) co_return args.failure();
    companion::CompanionContext context = companion_context(state);
    co_return co_await companion::companion_set_enabled(std::move(context), std::move(id), enabled);
  });
  d.bind_async_text("companion_delete", [&state](CommandArgs args) -> awaitable<Result<std::string>> {
    std::string id;
    if (!args.required("id", id)) co_return args.failure();
    companion::CompanionContext context = companion_context(state);
    co_return co_await companion::companion_delete(std::move(context), std::move(id));
  });
  d.bind_async_text("companion_generate", [&state](CommandArgs args) -> awaitable<Result<std::string>> {
    companion::CompanionGenerationRequest request;
    if (!args.required("request", request)) co_return args.failure();
    companion::CompanionContext context = companion_context(state);
    co_return co_await companion::companion_generate(std::move(context), std::move(request));
  });
}

}  // namespace quellmar::app
