#pragma once
// What the gateway's Beast files share: the TLS stream a connection runs on,
// and the WebSocket ends made from one (websocket.cpp). The HTTP server, the
// WebSocket layer and the desktop client each compile only the stream
// operations they use.

#include <chrono>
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

/// Answers the WebSocket upgrade `request` read from `stream`, with the
/// server's limits on messages and frames; nothing when the handshake fails.
[[nodiscard]] awaitable<std::unique_ptr<WebSocketConnection>> accept_websocket(TlsStream stream,
                                                                               const HttpRequestMessage& request,
                                                                               const ServerLimits& limits);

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
