#pragma once
// HTTP/2 on a connection whose TLS handshake settled on "h2": the router,
// limits and WebSocket sessions of HTTP/1.1, a WebSocket opened by an
// extended CONNECT (":protocol" "websocket") and carried in its stream. It
// knows nothing of the TLS library: the server hands the connection over as
// a byte transport.

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "gateway/server/http.hpp"

namespace quellmar::gateway {

class ByteTransport {
 public:
  virtual ~ByteTransport() = default;
  /// Some bytes into `into`; 0 once the peer ended or the read failed.
  virtual awaitable<std::size_t> read_some(std::span<char> into) = 0;
  /// All of `bytes`; false when the connection failed.
  virtual awaitable<bool> write(std::string_view bytes) = 0;
  /// Ends the sending side: the peer reads to the end of what was written.
  virtual void shutdown_send() = 0;
  /// Ends the connection at once: a pending read or write fails.
  virtual void close() = 0;
};

/// Serves the connection until it ends, on the executor of the calling
/// coroutine (a strand: the connection's state is touched from there only).
/// `authenticated` is called once, when a stream first carries a session
/// whose route checked a device's credential.
[[nodiscard]] awaitable<void> serve_http2(std::shared_ptr<ByteTransport> transport,
                                          std::shared_ptr<const Router> router, ServerLimits limits,
                                          std::function<void()> authenticated = {});

}  // namespace quellmar::gateway
