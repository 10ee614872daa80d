#pragma once
// The page's commands of the agent runtimes, and the operations behind them
// that the device gateway calls for paired devices too.

#include <optional>
#include <string>

#include "agents/hub.hpp"
#include "agents/pump.hpp"
#include "agents/runtime.hpp"
#include "core/agent_kind.hpp"
#include "core/json.hpp"

namespace quellmar::agents {

/// Sends the page's request to the agent of `kind` and answers with its
/// result in the page's shape; `order`: where the page sent it among its
/// requests, when it numbered it.
awaitable<Result<Json>> provider_request(const AgentContext& ctx, ProviderRuntimes& runtimes, AgentKind kind,
                                         std::string method, Json params,
                                         std::optional<RequestOrder> order = std::nullopt);

/// Answers the agent's request `id` with the page's `result`. The stored
/// request (and the translator's record of it) is dropped only once the
/// answer was queued for the agent, so a failed send can be retried.
awaitable<Result<void>> provider_respond(const AgentContext& ctx, ProviderRuntimes& runtimes, AgentKind kind, Json id,
                                         Json result);

}  // namespace quellmar::agents
