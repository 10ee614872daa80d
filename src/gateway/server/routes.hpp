#pragma once
// The gateway's routes and the two that need no credentials.

#include <memory>

#include "gateway/gateway_server.hpp"
#include "gateway/server/http.hpp"

namespace quellmar::gateway {

/// The router of one server task. Later routes ("/ws", "/pair",
/// "/share/{token}") take the same route state.
[[nodiscard]] std::shared_ptr<const Router> build_gateway_router(GatewayRouteState state);

/// 200 with {"name":"quellmar","status":"ready"}, whatever the gateway's state.
[[nodiscard]] HttpResponse health_response();

/// Accepts any WebSocket upgrade and closes the socket at once (a close frame
/// without status code): a client learns that this gateway listens and that
/// its certificate is the pinned one before it shows a credential.
[[nodiscard]] RouteAnswer handle_probe_route();

}  // namespace quellmar::gateway
