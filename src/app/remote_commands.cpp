#include "app/commands.hpp"
#include "gateway/link/pairing_client.hpp"
#include "gateway/link/probe.hpp"
#include "gateway/link/saved_connections.hpp"
#include "gateway/sessions/device_methods.hpp"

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
  d.bind_async("exchange_pairing_code", [&state](CommandArgs args) -> awaitable<Result<OrderedJson>> {
    gateway::PairingExchange exchange;
    std::optional<Json> preferences;
    if (!args.required("value", exchange.value) || !args.optional("pushToken", exchange.push_token) ||
        !args.optional("pushAuthorization", exchange.push_authorization) ||
        !args.optional("pushPreferences", preferences)) {
      co_return args.failure();
    }
    if (preferences) {
      exchange.push_preferences = gateway::push_preferences_from_params(*preferences);
      if (!exchange.push_preferences)
        co_return Error{args.invalid("pushPreferences", "expected struct MobilePushPreferences")};
    }
    const gateway::SavedConnectionsContext ctx = state.saved_connections_context();
    co_return co_await gateway::exchange_pairing_code(ctx, std::move(exchange));
  });
  d.bind_async("probe_saved_connections", [&state](CommandArgs) -> awaitable<Result<OrderedJson>> {
    const gateway::SavedConnectionsContext ctx = state.saved_connections_context();
    co_return co_await gateway::probe_saved_connections(ctx);
  });
}

}  // namespace quellmar::app
