#include "app/app_state.hpp"

#include "agents/launch/discovery.hpp"
#include "workspace/queue_command.hpp"

namespace quellmar::app {

AppState::AppState(shell::ShellHost& shell_host, core::Runtime& rt) :
    shell(shell_host),
    runtime(rt),
    queue(std::make_shared<workspace::SharedQueue>()),
    updater(rt, shell_host, [] { return shell::updater::settings_from(core::process_env_lookup()); }) {
  // Cursor's "model/list" is answered from the Agent CLI's own list, run
  // once with the provider environment and cached.
  agent_hooks->cursor_model_list = [this]() -> awaitable<Json> {
    std::vector<std::string> candidates = agents::find_cursor_agent_binary(provider_env.effective_lookup());
    agents::CursorListRunner runner = agents::cursor_list_models_runner(provider_env);
    Json models = co_await agents::list_cursor_models(cursor_models, std::move(candidates), std::move(runner));
    co_return models;
  };
  // Finished turns mark their conversation unread; a linked desktop's queue
  // is shown as it announces it.
  agent_hooks->mark_thread_unread = [this](std::string thread_id) {
    return workspace::mark_thread_unread(*queue, shell, device_events, std::move(thread_id));
  };
  agent_hooks->linked_queue_changed = [this](const Json& snapshot) { workspace::show_linked_queue(shell, snapshot); };
}

AppState::~AppState() = default;

agents::AgentContext AppState::agent_context() {
  return agents::AgentContext{&runtime, &shell, provider_hub, device_events, agent_hooks};
}

}  // namespace quellmar::app
