#include "app/commands.hpp"
#include "workspace/queue_command.hpp"

namespace quellmar::app {

void register_workspace_commands(shell::Dispatcher& d, AppState& state) {
  d.bind_async_text("provider_sync_queue", [&state](shell::CommandArgs args) -> awaitable<Result<std::string>> {
    Json value;
    if (!args.required("operation", value)) co_return args.failure();
    auto operation = workspace::read_queue_operation(value);
    if (!operation) co_return Error{args.invalid("operation", operation.error())};
    workspace::QueueOperation op = std::move(operation).value();
    co_return co_await workspace::provider_sync_queue(*state.queue, state.shell, state.device_events, std::move(op));
  });
}

}  // namespace quellmar::app
