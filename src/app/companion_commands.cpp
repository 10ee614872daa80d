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
  d.bind<CompanionListArgs>([&state](CompanionListArgs) -> awaitable<Result<std::string>> {
    companion::CompanionContext context = companion_context(state);
    co_return co_await companion::companion_list(std::move(context));
  });
  d.bind<CompanionSetEnabledArgs>([&state](CompanionSetEnabledArgs args) -> awaitable<Result<std::string>> {
    companion::CompanionContext context = companion_context(state);
    co_return co_await companion::companion_set_enabled(std::move(context), std::move(args.id), args.enabled);
  });
  d.bind<CompanionDeleteArgs>([&state](CompanionDeleteArgs args) -> awaitable<Result<std::string>> {
    companion::CompanionContext context = companion_context(state);
    co_return co_await companion::companion_delete(std::move(context), std::move(args.id));
  });
  d.bind<CompanionGenerateArgs>([&state](CompanionGenerateArgs args) -> awaitable<Result<std::string>> {
    companion::CompanionContext context = companion_context(state);
    co_return co_await companion::companion_generate(std::move(context), std::move(args.request));
  });
}

}  // namespace quellmar::app
