/*
 * Binds the commands for saved connections and pairing to the dispatcher. Each handler keeps a
 * reference to the application state, builds a fresh connections context for its call and returns
 * what one gateway coroutine answers. The state and the bound handlers must outlive a suspended
 * call, since a coroutine lambda reads its captures from the closure.
 */
#include "app/commands.hpp"
#include "gateway/link/pairing_client.hpp"
#include "gateway/link/probe.hpp"
#include "gateway/link/saved_connections.hpp"
#include "gateway/sessions/device_methods.hpp"

namespace quellmar::app {

void register_remote_commands(shell::Dispatcher& d, AppState& state) {
  d.bind<GetSavedConnectionsArgs>([&state](GetSavedConnectionsArgs) -> awaitable<Result<OrderedJson>> {
    const gateway::SavedConnectionsContext ctx = state.saved_connections_context();
    co_return co_await gateway::get_saved_connections(ctx);
  });
  d.bind<RenameSavedConnectionArgs>([&state](RenameSavedConnectionArgs args) -> awaitable<Result<OrderedJson>> {
    // A local of the coroutine, so the context lives until the awaited gateway call has finished.
    const gateway::SavedConnectionsContext ctx = state.saved_connections_context();
    co_return co_await gateway::rename_saved_connection(ctx, args.connection_id, args.name);
  });
  d.bind<RemoveSavedConnectionArgs>([&state](RemoveSavedConnectionArgs args) -> awaitable<Result<OrderedJson>> {
    const gateway::SavedConnectionsContext ctx = state.saved_connections_context();
    co_return co_await gateway::remove_saved_connection(ctx, args.connection_id);
  });
  d.bind<ExchangePairingCodeArgs>([&state](ExchangePairingCodeArgs args) -> awaitable<Result<OrderedJson>> {
    gateway::PairingExchange exchange;
    exchange.value = std::move(args.value);
    exchange.push_token = std::move(args.push_token);
    exchange.push_authorization = std::move(args.push_authorization);
    // Preferences may be absent, and pairing then goes ahead without them. Given but not
    // convertible, they end the command here, before the gateway is asked to exchange the code.
    if (args.push_preferences) {
      exchange.push_preferences = gateway::push_preferences_from_params(*args.push_preferences);
      if (!exchange.push_preferences) {
        co_return Error{
            "invalid args `pushPreferences` for command `exchange_pairing_code`: expected struct "
            "MobilePushPreferences"};
      }
    }
    const gateway::SavedConnectionsContext ctx = state.saved_connections_context();
    co_return co_await gateway::exchange_pairing_code(ctx, std::move(exchange));
  });
  d.bind<ProbeSavedConnectionsArgs>([&state](ProbeSavedConnectionsArgs) -> awaitable<Result<OrderedJson>> {
    const gateway::SavedConnectionsContext ctx = state.saved_connections_context();
    co_return co_await gateway::probe_saved_connections(ctx);
  });
}

}  // namespace quellmar::app
