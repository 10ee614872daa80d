#include "gateway/server/routes.hpp"

#include "gateway/pairing/pairing.hpp"
#include "gateway/sessions/session.hpp"

namespace quellmar::gateway {

HttpResponse health_response() {
  HttpResponse r;
  r.status = 200;
  r.headers = {{"content-type", "application/json"}};
  r.body = R"({"name":"quellmar","status":"ready"})";
  return r;
}

RouteAnswer handle_probe_route() {
  // The close frame goes out and the connection with it: a prober that never
  // answers the close holds nothing.
  WebSocketSession close_at_once = [](std::unique_ptr<WebSocketConnection> connection) -> awaitable<void> {
    co_await connection->send_close();
  };
  return WebSocketUpgrade{std::move(close_at_once)};
}

std::shared_ptr<const Router> build_gateway_router(GatewayRouteState state) {
  auto router = std::make_shared<Router>();
  router->get("/health",
              [](const HttpRequest&, const RouteParams&) -> awaitable<RouteAnswer> { co_return health_response(); });
  router->get("/probe",
              [](const HttpRequest&, const RouteParams&) -> awaitable<RouteAnswer> { co_return handle_probe_route(); });
  router->get("/ws", [state](const HttpRequest& request, const RouteParams&) -> awaitable<RouteAnswer> {
    co_return co_await handle_ws_route(state, request);
  });
  router->get("/pair", [state](const HttpRequest& request, const RouteParams&) -> awaitable<RouteAnswer> {
    co_return co_await handle_pair_route(state, request);
  });
  router->get("/share/{token}", [state](const HttpRequest&, const RouteParams& params) -> awaitable<RouteAnswer> {
    // A page outlives nothing: once the gateway is gone, every link leads to
    // the unavailable page.
    auto server = state.server.lock();
    auto token = params.find("token");
    co_return serve_share_page(server ? server->shares.get() : nullptr,
                               token == params.end() ? std::string_view{} : std::string_view(token->second));
  });
  return router;
}

}  // namespace quellmar::gateway
