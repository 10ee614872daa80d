#pragma once
// The gateway's TLS server task: accepts connections on a bound listener,
// handshakes TLS, serves HTTP/1.1 with the router and hands WebSocket
// upgrades to their routes. One task per listener; a handle orders its end.

#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "gateway/server/http.hpp"
#include "gateway/server/identity.hpp"

namespace quellmar::gateway {

class ServerHandle {
 public:
  virtual ~ServerHandle() = default;
  /// Ends the task at once and drops the connections it still serves. When
  /// it completes, the listener is closed: new connections are refused.
  virtual awaitable<void> shutdown_now() = 0;
  /// Stops accepting (the listener is closed when it completes); the task
  /// ends once its open connections have ended.
  virtual awaitable<void> shutdown_graceful() = 0;
};

/// Starts the server task on `executor` with an already bound and listening
/// `listener`. Every connection stays the server's until it closes, upgraded
/// or not: shutdown_now() drops it wherever its socket then lies (HTTP, a
/// WebSocket's handshake or the session). When serving ends with an error
/// (not after an order),
/// one line "[quellmar gateway] TLS server stopped: <error>" goes to standard
/// error.
[[nodiscard]] std::shared_ptr<ServerHandle> start_tls_server(boost::asio::any_io_executor executor,
                                                             std::shared_ptr<TlsServerConfig> tls,
                                                             std::shared_ptr<const Router> router,
                                                             boost::asio::ip::tcp::acceptor listener,
                                                             ServerLimits limits = {});

}  // namespace quellmar::gateway
