#pragma once
// Device sessions: the "/ws" route that authenticates a paired device, the
// loop that reads its messages (gateway methods answered here, everything
// else handed to an agent runtime) and the writer that sends it the desktop's
// broadcasts, the replies and the heartbeat.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"
#include "gateway/gateway_server.hpp"

namespace quellmar::gateway {

inline constexpr std::string_view kDeviceIdHeader = "x-quellmar-device-id";
inline constexpr std::size_t kDeviceMessageMaxBytes = 8 * 1024 * 1024;

/// "codex", "cursor" or "grok" exactly; nothing otherwise.
[[nodiscard]] std::optional<AgentKind> agent_kind_from_text(std::optional<std::string_view> text);

/// The agent kind an envelope {"__quellmarProvider", "packet"} names and its
/// inner message as compact JSON (a numeric "id" of it as it was written);
/// other texts come back unchanged, no kind.
[[nodiscard]] std::pair<std::optional<AgentKind>, std::string> unwrap_provider_packet(std::string_view text);

/// Whether a device last heard at `last_heard_ms` has been silent for longer
/// than the limit at `now_ms` (a clock that went back counts as no silence).
[[nodiscard]] bool heartbeat_expired(std::uint64_t now_ms, std::uint64_t last_heard_ms,
                                     std::chrono::milliseconds silence_limit);

/// Hands one message to an agent runtime through its sender slot, waiting
/// while its queue is full; its "id" written as `id_text` when that is given
/// (json::to_text_with_id).
[[nodiscard]] awaitable<Result<void>> send_runtime_message(RuntimeSenderSlot& slot, const Json& message,
                                                           std::string_view id_text = {});

/// Counts a session of the device opening or closing, marks the device
/// connected while one is open and publishes the status.
awaitable<void> update_device_connection(GatewayServer& server, const std::string& device_id, bool connected);

/// Publishes the status with the session count and the device list as they
/// are now. The locks are taken in the order every change takes them and held
/// until the status is told, so statuses are told in the order of what they
/// say: one that waited behind a save never undoes a newer one. A stopped
/// gateway's status is left alone. Answers the status as it then is.
awaitable<GatewayStatus> publish_device_status(GatewayServer& server);

/// The "/ws" route: 401 unless the device id header names an authorised
/// device and the bearer credential is the gateway token.
[[nodiscard]] awaitable<RouteAnswer> handle_ws_route(const GatewayRouteState& state, const HttpRequest& request);

}  // namespace quellmar::gateway
