#pragma once
// Requests to agents and their responses. Every request of the page (and of
// a connect's handshake) goes through send_provider_rpc: the kind's
// translator decides whether to answer at once, send a notification, or send
// a request under a fresh id and wait for the response, which the incoming
// pump hands back through the request's waiting entry.

#include <optional>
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
/// Codex: a request that runs a turn in a conversation ("turn/start",
/// "review/start", "thread/compact/start") goes to a process that holds the
/// conversation; a process that does not (another one took it up, or none
/// here did) is first asked to take it up with a "thread/resume", whose
/// failure is then the request's answer, nothing more sent. Such requests
/// and the page's resume of the conversation take turns on its lock.
/// ACP: `order`, where the page numbered the request, orders a prompt and a
/// Stop of one conversation as the page sent them, whichever reaches the hub
/// first: a Stop withdraws the prompts sent before it and not yet written,
/// and reaches the agent only when a prompt sent before it is with the
/// agent. Without one, a Stop withdraws what it finds on its way and cancels
/// as the translator says.
awaitable<Result<Json>> send_provider_rpc(ProviderHub& hub, SenderSlot& slot, AgentKind kind, std::string method,
                                          Json params, std::optional<RequestOrder> order = std::nullopt);

/// What became of a paired device's request (send_device_request): whether
/// it was queued, or the error the device is answered with instead.
struct DeviceRequestOutcome {
  Result<void> queued;
  /// {"code", "message"}: the request was answered here; nothing was sent.
  std::optional<Json> error;
};

/// The code of the answer to a device's turn in a conversation the agent's
/// current process could not take up: the code Codex refuses a turn in a
/// conversation it does not hold with.
inline constexpr int kConversationNotTakenUp = -32600;

/// Queues `text`, a paired device's `message` in the agent's own protocol,
/// for the runtime behind `slot`. Codex: a turn in a conversation the current
/// process does not hold goes after the resume that takes it up, as the
/// page's turn does; when the resume fails the device is answered with its
/// error. A request that takes a conversation up is remembered by its id, so
/// that its answer records the conversation as held by the process it went to.
awaitable<DeviceRequestOutcome> send_device_request(ProviderHub& hub, SenderSlot& slot, AgentKind kind,
                                                    const Json& message, std::string text);

/// A request or notification as it goes to an agent of `kind`: ACP agents
/// get "jsonrpc" "2.0", Codex never does. `id` null makes a notification.
[[nodiscard]] Json outgoing_message(AgentKind kind, const Json& id, std::string method, Json params);

}  // namespace quellmar::agents
