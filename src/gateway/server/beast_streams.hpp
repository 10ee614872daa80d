#pragma once
// What the gateway's Beast files share: the TLS stream a connection runs on,
// and the WebSocket ends made from one (websocket.cpp). The HTTP server, the
// WebSocket layer and the desktop client each compile only the stream
// operations they use.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "gateway/server/http.hpp"

namespace quellmar::gateway {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using HttpRequestMessage = boost::beast::http::request<boost::beast::http::string_body>;

/// How long a peer may take over a TLS or WebSocket opening handshake.
inline constexpr std::chrono::seconds kHandshakeTime{10};

/// How the server reaches a connection it serves, whichever layer holds the
/// socket at the time: the TLS stream, the WebSocket handshake, then the
/// WebSocket a session owns. Touched on the connection's strand only, so a
/// drop never lands between a layer handing the socket on and the next one
/// taking it.
struct ConnectionLine {
  /// Closes the socket where it lies now; empty while no layer holds it.
  /// Never throws.
  std::function<void()> close;
  /// The server dropped the connection: it must end, not upgrade.
  bool dropped = false;

  void drop() {
    dropped = true;
    if (auto closing = std::exchange(close, nullptr)) closing();
  }
};

/// Answers the WebSocket upgrade `request` read from `stream`, with the
/// server's limits on messages and frames; nothing when the handshake fails
/// or `line` was dropped meanwhile. While the handshake runs, and then for
/// as long as the WebSocket lives, `line.close` closes its socket.
[[nodiscard]] awaitable<std::unique_ptr<WebSocketConnection>> accept_websocket(TlsStream stream,
                                                                               const HttpRequestMessage& request,
                                                                               const ServerLimits& limits,
                                                                               std::shared_ptr<ConnectionLine> line);

struct ClientWebSocket {
  std::unique_ptr<WebSocketConnection> socket;  // empty on failure
  boost::system::error_code error;
};

/// Opens a WebSocket over `stream`, connected and past its TLS handshake:
/// the upgrade request for `target` with the standard headers and `headers`
/// only. The time limit set on the stream's socket covers the handshake.
/// `keep` lives as long as the socket (what the TLS state refers to).
[[nodiscard]] awaitable<ClientWebSocket> open_client_websocket(TlsStream stream, std::string host_header,
                                                               std::string target,
                                                               std::vector<std::pair<std::string, std::string>> headers,
                                                               std::shared_ptr<const void> keep);

}  // namespace quellmar::gateway
