#pragma once
// The page's commands of the agent runtimes, and the operations behind them
// that the device gateway calls for paired devices too.

#include <string>

#include "agents/pump.hpp"
#include "core/json.hpp"
#include "provider/kind.hpp"
#include "shell/dispatcher.hpp"

namespace quellmar {
struct AppState;
}

namespace quellmar::agents {

/// The handles a runtime's tasks keep, taken from the application state.
[[nodiscard]] AgentContext agent_context(AppState& state);

/// Binds provider_request, provider_respond, provider_pending_requests,
/// get_runtime_status, provider_disconnect and provider_stop.
void register_commands(shell::Dispatcher& dispatcher);

/// Sends the page's request to the agent of `kind` and answers with its
/// result in the page's shape.
awaitable<Result<Json>> provider_request(AppState& state, ProviderKind kind, std::string method, Json params);

/// Answers the agent's request `id` with the page's `result`. The stored
/// request (and the translator's record of it) is dropped only once the
/// answer was queued for the agent, so a failed send can be retried.
awaitable<Result<void>> provider_respond(AppState& state, ProviderKind kind, Json id, Json result);

}  // namespace quellmar::agents
