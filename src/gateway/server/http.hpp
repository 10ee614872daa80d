#pragma once
// The gateway's HTTP face without the HTTP library: requests and responses as
// plain records, a router of GET routes with path parameters, and the
// connection a route gets when it upgrades a request to a WebSocket. The
// server's Beast files (server.cpp, websocket.cpp, desktop_connect.cpp) are the
// only code that knows the library.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/shared_text.hpp"

namespace quellmar::gateway {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // the target without its query
  HeaderList headers;
  /// The request asks for a WebSocket upgrade (GET, "Connection: upgrade",
  /// "Upgrade: websocket").
  bool websocket_upgrade = false;

  /// The first header of that name, compared without ASCII case.
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpResponse {
  unsigned status = 200;
  HeaderList headers;  // written in this order
  std::string body;
  /// When set, the body is this text instead of `body`: a stored document
  /// that every answer sends from where it lies, never copying it.
  std::shared_ptr<const std::string> shared_body = nullptr;

  [[nodiscard]] std::string_view body_view() const { return shared_body ? std::string_view(*shared_body) : body; }
};

/// The small plain-text answer the gateway gives for requests it does not
/// serve (not found, method not allowed, malformed, too large), with a
/// policy that lets the page load nothing.
[[nodiscard]] HttpResponse error_page(unsigned status, std::string_view text);

/// One message a WebSocket peer sent.
struct WebSocketMessage {
  std::string data;
  bool text = true;  // false: a binary message
};

/// One read of a WebSocket, with the ways a read can end told apart.
struct WebSocketFrame {
  enum class Kind { text, binary, closed, ended, failed };
  Kind kind = Kind::ended;
  /// The message; the error text when failed.
  std::string data;
};

/// A WebSocket connection that a route took over. One task reads and one
/// task writes at a time, both on `executor()`.
class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;
  /// The next text or binary message; an error once the peer closed or the
  /// connection failed.
  virtual awaitable<Result<std::string>> read() = 0;
  /// As read(), telling text from binary.
  virtual awaitable<Result<WebSocketMessage>> read_message() = 0;
  /// As read_message(), telling the peer's close frame (`closed`) and the
  /// end of the stream without one (`ended`) from other failures. Every
  /// failure counts as `failed` unless the connection knows better.
  virtual awaitable<WebSocketFrame> read_frame();
  virtual awaitable<Result<void>> write(std::string text) = 0;
  /// Several texts in order, as one burst on the wire where the connection
  /// can: the peer is woken once for the lot rather than once per text.
  /// By default one write after the other. `texts` must stay as they are
  /// until the write completes.
  virtual awaitable<Result<void>> write_burst(std::span<const core::SharedText> texts);
  /// A ping with an empty payload.
  virtual awaitable<Result<void>> ping() = 0;
  /// Called (on the executor) for every ping or pong the peer sends while a
  /// read is pending; pings are answered with a pong of the same payload.
  virtual void on_control_frame(std::function<void()> heard) = 0;
  /// Sends a close frame without a status code and flushes it; errors are
  /// ignored.
  virtual awaitable<void> close() = 0;
  /// The same close frame (masked on a client's side), without waiting for
  /// the peer's answer to it where close() would: the owner drops the
  /// connection right after. By default close().
  virtual awaitable<void> send_close();
  /// Closes the socket at once: pending reads and writes fail.
  virtual void abort() = 0;
  [[nodiscard]] virtual boost::asio::any_io_executor executor() = 0;
};

/// What runs on a connection once the upgrade has been answered.
using WebSocketSession = std::function<awaitable<void>(std::unique_ptr<WebSocketConnection>)>;

/// A route's answer: a response, or an upgrade (refused by the server with
/// 400 when the request is not a WebSocket upgrade).
struct WebSocketUpgrade {
  WebSocketSession session;
  /// The request carried a device's valid credential: its connection no
  /// longer counts among the unauthenticated.
  bool authenticated = false;
};
using RouteAnswer = std::variant<HttpResponse, WebSocketUpgrade>;

using RouteParams = std::map<std::string, std::string>;
using RouteHandler = std::function<awaitable<RouteAnswer>(const HttpRequest&, const RouteParams&)>;

/// GET routes by path pattern; a segment written "{name}" matches any one
/// non-empty segment and is handed to the handler under that name.
class Router {
 public:
  void get(std::string pattern, RouteHandler handler);

  struct Match {
    const RouteHandler* handler = nullptr;  // null: not found or not allowed
    RouteParams params;
    unsigned refusal = 404;  // 404, or 405 when the path exists
  };
  [[nodiscard]] Match match(std::string_view method, std::string_view path) const;

 private:
  struct Route {
    std::vector<std::string> segments;
    RouteHandler handler;
  };
  std::vector<Route> routes_;
};

/// Request size limits: over HTTP/1.1 a request whose head or body passes
/// them is answered with 431 or 413 and its connection closed; over HTTP/2 a
/// head past its limit resets its stream as soon as it gets there
/// (ENHANCE_YOUR_CALM), a body is answered with 413. The rest bounds an
/// HTTP/2 connection.
struct ServerLimits {
  std::size_t header_bytes = 16 * 1024;
  std::size_t body_bytes = 64 * 1024;
  std::size_t websocket_message_bytes = 64 * 1024 * 1024;
  /// A longer frame ends the WebSocket connection.
  std::size_t websocket_frame_bytes = 16 * 1024 * 1024;
  /// Connections that have not authenticated (every connection until a
  /// device's session takes it over, or until it closes), in all and from
  /// one peer address. A peer's share shrinks as the total fills; past it a
  /// new connection is closed as soon as it is accepted, and once the total
  /// is reached a new one takes the place of the oldest connection of the
  /// peer that holds the most. 0: a share of the process's descriptor limit.
  std::size_t unauthenticated_connections = 0;
  std::size_t unauthenticated_per_peer = 0;

  /// Streams a client may have open, and requests being answered, at once.
  std::uint32_t concurrent_streams = 100;
  /// How long a connection may wait for the client's first frames, stay
  /// without streams, take to send one request whole, and keep a response
  /// waiting (its flow-control window held shut, or its bytes unread).
  std::chrono::milliseconds preface_time = std::chrono::seconds(10);
  std::chrono::milliseconds idle_time = std::chrono::seconds(30);
  std::chrono::milliseconds request_time = std::chrono::seconds(30);
  std::chrono::milliseconds stall_time = std::chrono::seconds(30);
  /// Frames that cost the server an answer or work of its own (SETTINGS,
  /// PING, streams the client resets): a burst this large, then this many a
  /// second.
  std::uint32_t control_frame_burst = 200;
  std::uint32_t control_frames_per_second = 50;
};

/// The limits with the connection caps filled in for a process allowed
/// `descriptor_limit` open descriptors: at most a quarter of them (and no
/// more than 512) for connections that have not authenticated, an eighth of
/// that (at least 32) for one peer, so the application's own files always
/// find one.
[[nodiscard]] ServerLimits with_connection_caps(ServerLimits limits, std::uint64_t descriptor_limit);

/// The router's answer to a request: its route's, or the refusal when no
/// route takes it (404, or 405 with "allow: GET").
[[nodiscard]] awaitable<RouteAnswer> route_request(const Router& router, const HttpRequest& request);

/// The refusal of an upgrade route to a request that is not an upgrade.
[[nodiscard]] HttpResponse not_an_upgrade();

}  // namespace quellmar::gateway
