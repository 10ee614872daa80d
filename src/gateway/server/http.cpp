/*
 * Matches request paths against registered patterns segment by segment and turns the outcome into
 * a handler's answer or a plain-text refusal. Patterns and paths go through the same splitting, so
 * both follow one rule for slashes. A match points into the router's own list, so routes must be
 * registered before requests are served. The rest is default WebSocket behaviour built on the
 * virtual read, write and close, and the sizing of connection caps.
 */
#include "gateway/server/http.hpp"

#include <algorithm>

#include "gateway/identifiers.hpp"

namespace quellmar::gateway {

namespace {

// Drops one leading slash and keeps empty segments: "/a/b" gives "a", "b", while "/a/" gives "a",
// "". Both "" and "/" give a single empty segment.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  if (!path.empty() && path.front() == '/') start = 1;
  // `<=` lets a path ending in a slash yield its last, empty segment: for "/a/" `start` reaches 3,
  // the size, and one more round runs.
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    segments.emplace_back(path.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return segments;
}

// "{}" names nothing and is compared as literal text.
bool is_param(const std::string& segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

}  // namespace

// The view points into `headers` and is valid while that entry stays unchanged.
std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  const std::string wanted = ascii_lower(name);
  for (const auto& [key, value] : headers) {
    if (ascii_lower(key) == wanted) return std::string_view(value);
  }
  return std::nullopt;
}

HttpResponse error_page(unsigned status, std::string_view text) {
  HttpResponse r;
  r.status = status;
  r.headers = {
      {"content-type", "text/plain; charset=utf-8"},
      {"cache-control", "no-store"},
      {"content-security-policy", "default-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
      {"referrer-policy", "no-referrer"},
      {"x-content-type-options", "nosniff"},
  };
  r.body = std::string(text);
  return r;
}

void Router::get(std::string pattern, RouteHandler handler) {
  routes_.push_back(Route{split_path(pattern), std::move(handler)});
}

// Routes are tried in registration order and the first full match wins, so a literal route must be
// added before a parameter route that would also take its path.
Router::Match Router::match(std::string_view method, std::string_view path) const {
  Match result;
  const auto segments = split_path(path);
  for (const auto& route : routes_) {
    if (route.segments.size() != segments.size()) continue;
    RouteParams params;
    bool matched = true;
    for (std::size_t i = 0; i < segments.size() && matched; ++i) {
      if (is_param(route.segments[i])) {
        if (segments[i].empty())
          matched = false;
        else
          params[route.segments[i].substr(1, route.segments[i].size() - 2)] = segments[i];
      } else if (route.segments[i] != segments[i]) {
        matched = false;
      }
    }
    if (!matched) continue;
    // Tested after the path, so 405 means that some route has this path; an unknown path keeps the
    // default 404.
    if (method != "GET") {
      result.refusal = 405;
      continue;
    }
    result.handler = &route.handler;
    result.params = std::move(params);
    return result;
  }
  return result;
}

awaitable<RouteAnswer> route_request(const Router& router, const HttpRequest& request) {
  // Held in the coroutine's frame, so the parameters outlive the handler's suspensions. `router`
  // and `request` are references the caller must keep alive until the answer.
  const Router::Match match = router.match(request.method, request.path);
  if (match.handler == nullptr) {
    if (match.refusal != 405) co_return error_page(404, "Not Found");
    HttpResponse refusal = error_page(405, "Method Not Allowed");
    refusal.headers.emplace_back("allow", "GET");
    co_return refusal;
  }
  co_return co_await (*match.handler)(request, match.params);
}

HttpResponse not_an_upgrade() { return error_page(400, "Expected a WebSocket upgrade request"); }

// Stops at the first failed write; texts before it have already been written. An empty span
// succeeds without writing.
awaitable<Result<void>> WebSocketConnection::write_burst(std::span<const core::SharedText> texts) {
  for (const auto& text : texts) {
    auto written = co_await write(text.str());
    if (!written) co_return written;
  }
  co_return Result<void>{};
}

awaitable<void> WebSocketConnection::send_close() { co_await close(); }

awaitable<WebSocketFrame> WebSocketConnection::read_frame() {
  auto message = co_await read_message();
  if (!message) co_return WebSocketFrame{WebSocketFrame::Kind::failed, message.error()};
  const auto kind = message->text ? WebSocketFrame::Kind::text : WebSocketFrame::Kind::binary;
  co_return WebSocketFrame{kind, std::move(message->data)};
}

// Caps already set are kept. A limit of 4096 gives 1024, clamped to 512, and 64 per peer; a limit
// of 40 gives 10, raised to 16, and the per-peer minimum of 32 is cut to 16.
ServerLimits with_connection_caps(ServerLimits limits, std::uint64_t descriptor_limit) {
  if (limits.unauthenticated_connections == 0) {
    limits.unauthenticated_connections =
        static_cast<std::size_t>(std::clamp<std::uint64_t>(descriptor_limit / 4, 16, 512));
  }
  // Comes second because it derives from the total, whether given or just computed, and may not
  // exceed it.
  if (limits.unauthenticated_per_peer == 0) {
    limits.unauthenticated_per_peer = std::min<std::size_t>(
        std::max<std::size_t>(limits.unauthenticated_connections / 8, 32), limits.unauthenticated_connections);
  }
  return limits;
}

}  // namespace quellmar::gateway
