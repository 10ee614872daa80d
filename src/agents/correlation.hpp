#pragma once
// Requests to agents and their responses. Every request of the page (and of
// a connect's handshake) goes through send_provider_rpc: the kind's
// translator decides whether to answer at once, send a notification, or send
// a request under a fresh id and wait for the response, which the incoming
// pump hands back through the request's waiting entry.

#include <string>

#include "agents/hub.hpp"
#include "agents/runtime.hpp"
#include "core/json.hpp"

namespace quellmar::agents {

/// Queues one message on a runtime's outgoing queue as compact JSON text.
/// Fails with "Provider 尚未连接" (no runtime) or "Provider 连接已断开"
/// (its writer has ended). The slot is held only to copy the sending end.
awaitable<Result<void>> send_to_provider(SenderSlot& slot, const Json& message);

/// The same without waiting for room in the queue: for an answer the task
/// reading the agent's output gives the agent itself. That task must never
/// wait for the agent to read, as the agent may be waiting for it to read.
awaitable<Result<void>> answer_provider_now(SenderSlot& slot, const Json& message);

/// Sends the page's request `method`/`params` to the runtime behind `slot`
/// and answers with the agent's result (in the page's shape) or an error
/// text. Waits at most hub.request_timeout() for a forwarded request.
awaitable<Result<Json>> send_provider_rpc(ProviderHub& hub, SenderSlot& slot, AgentKind kind, std::string method,
                                          Json params);

/// A request or notification as it goes to an agent of `kind`: ACP agents
/// get "jsonrpc" "2.0", Codex never does. `id` null makes a notification.
[[nodiscard]] Json outgoing_message(AgentKind kind, const Json& id, std::string method, Json params);

}  // namespace quellmar::agents
