#include "app/commands.hpp"
#include "gateway/probe.hpp"
#include "gateway/saved_connections.hpp"

namespace quellmar::app {

void register_remote_commands(shell::Dispatcher& d, AppState& state) {
  using shell::CommandArgs;
  d.bind_async("get_saved_connections", [&state](CommandArgs) -> awaitable<Result<OrderedJson>> {
    const gateway::SavedConnectionsContext ctx = state.saved_connections_context();
    co_return co_await gateway::get_saved_connections(ctx);
  });
  d.bind_async("rename_saved_connection", [&state](CommandArgs args) -> awaitable<Result<OrderedJson>> {
    std::string connection_id, name;
    if (!args.required("connectionId", connection_id) || !args.required("name", name)) co_return args.failure();
    const gateway::SavedConnectionsContext ctx = state.saved_connections_context();
    co_return co_await gateway::rename_saved_connection(ctx, connection_id, name);
  });
  d.bind_async("remove_saved_connection", [&state](CommandArgs args) -> awaitable<Result<OrderedJson>> {
    std::string connection_id;
    if (!args.required("connectionId", connection_id)) co_return args.failure();
    const gateway::SavedConnectionsContext ctx = state.saved_connections_context();
    co_return co_await gateway::remove_saved_connection(ctx, connection_id);
  });
  d.bind_async("probe_saved_connections", [&state](CommandArgs) -> awaitable<Result<OrderedJson>> {
    const gateway::SavedConnectionsContext ctx = state.saved_connections_context();
    co_return co_await gateway::probe_saved_connections(ctx);
  });
}

}  // namespace quellmar::app
