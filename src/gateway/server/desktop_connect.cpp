// The pinned client's connect to another desktop's gateway: name lookup,
// TCP and TLS under one deadline, then the WebSocket upgrade.
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

#include "gateway/link/desktop_client.hpp"
#include "gateway/server/beast_streams.hpp"

namespace quellmar::gateway {

namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

// Accepts whatever Asio parses as an IPv4 or IPv6 address; the error code form keeps a host name
// from throwing. The TLS setup below uses it to decide whether to send a server name.
bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  (void)net::ip::make_address(host, ec);
  return !ec;
}

// Runs on one strand, so the deadline's timer and the resolver never race.
awaitable<DesktopConnectOutcome> connect_on_strand(DesktopWsRequest request, std::shared_ptr<const PinnedTlsConfig> tls,
                                                   std::chrono::steady_clock::time_point deadline) {
  // Each failing stage fills this and returns early. `socket` is assigned at the very end, after
  // lookup, connect, handshake and upgrade have all succeeded.
  DesktopConnectOutcome outcome;
  auto ex = co_await net::this_coro::executor;
  const std::string port = std::to_string(request.url.port);

  tcp::resolver::results_type endpoints;
  if (std::chrono::steady_clock::now() >= deadline) {
    outcome.timed_out = true;
    co_return outcome;
  }
  {
    tcp::resolver resolver(ex);
    net::steady_timer timer(ex, deadline);
    auto expired = std::make_shared<bool>(false);
    timer.async_wait([&resolver, expired](boost::system::error_code ec) {
      // `timer.cancel()` completes the wait with an error, which must not count as an expired
      // deadline.
      if (ec) return;
      *expired = true;
      resolver.cancel();
    });
    auto [rec, results] = co_await resolver.async_resolve(request.url.host, port, net::as_tuple(use_awaitable));
    timer.cancel();
    // Checked before `rec`: a lookup cancelled by the timer also comes back with an error and
    // would otherwise be reported as a failed lookup.
    if (*expired) {
      outcome.timed_out = true;
      co_return outcome;
    }
    if (rec) {
      outcome.error = rec.message();
      co_return outcome;
    }
    endpoints = std::move(results);
  }

  // The Asio context takes ownership of the handle and frees it when destroyed. The extra
  // reference is the one it releases, so the shared configuration keeps its own.
  SSL_CTX_up_ref(tls->native());
  ssl::context context(tls->native());
  TlsStream stream(ex, context);
  // An absolute time, so connect, handshake and upgrade share what the lookup left instead of each
  // starting a new allowance.
  beast::get_lowest_layer(stream).expires_at(deadline);
  auto [cec, endpoint] =
      co_await beast::get_lowest_layer(stream).async_connect(endpoints, net::as_tuple(use_awaitable));
  if (cec) {
    // A timeout here, as in the upgrade, sets both the flag and the message; in the lookup and the
    // handshake it sets the flag alone.
    if (cec == beast::error::timeout) outcome.timed_out = true;
    outcome.error = cec.message();
    co_return outcome;
  }
  {
    boost::system::error_code ignored;  // whole frames only, as on the server's side
    beast::get_lowest_layer(stream).socket().set_option(tcp::no_delay(true), ignored);
  }
  SSL* ssl_handle = stream.native_handle();
  // Must precede the handshake, since the name travels in the ClientHello. TLS allows host names
  // there, not literal addresses.
  if (!is_ip_literal(request.url.host)) SSL_set_tlsext_host_name(ssl_handle, request.url.host.c_str());
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, net::as_tuple(use_awaitable));
  if (hec) {
    if (hec == beast::error::timeout) {
      // The handshake error says no more than that verification failed. The result kept on the SSL
      // handle tells a refusal raised by the application's own check from other certificate
      // errors.
      outcome.timed_out = true;
    } else if (SSL_get_verify_result(ssl_handle) == X509_V_ERR_APPLICATION_VERIFICATION) {
      outcome.error = std::string(kFingerprintMismatch);
    } else {
      outcome.error = hec.message();
    }
    co_return outcome;
  }
  // The upgrade runs under the same deadline, set on the socket above.
  auto opened = co_await open_client_websocket(std::move(stream), request.url.host_header(), request.url.target(),
                                               std::move(request.headers), std::shared_ptr<const void>(tls));
  if (opened.error) {
    if (opened.error == beast::error::timeout) outcome.timed_out = true;
    outcome.error = opened.error.message();
    co_return outcome;
  }
  outcome.socket = std::move(opened.socket);
  co_return outcome;
}

}  // namespace

awaitable<DesktopConnectOutcome> connect_desktop_socket(const DesktopWsRequest& request,
                                                        std::shared_ptr<const PinnedTlsConfig> tls,
                                                        std::chrono::steady_clock::time_point deadline) {
  auto ex = co_await net::this_coro::executor;
  auto strand = net::make_strand(ex);
  // The request is copied into the coroutine, which can then move its headers out without touching
  // the caller's. The stream is built on this new strand.
  co_return co_await net::co_spawn(strand, connect_on_strand(request, std::move(tls), deadline), use_awaitable);
}

}  // namespace quellmar::gateway
