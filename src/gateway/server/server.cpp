// The gateway's TLS server: the listener, the TLS handshake, HTTP/1.1
// connections served with the router (or handed to HTTP/2), and upgrades
// handed to websocket.cpp.
#include "gateway/server/server.hpp"

#include <openssl/ssl.h>

#include "core/descriptors.hpp"
#include "core/memory.hpp"
#include "gateway/server/beast_streams.hpp"
#include "gateway/server/http2.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

namespace quellmar::gateway {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kRequestTime = 30s;  // idle keep-alive and slow request heads
constexpr auto kShutdownTime = 2s;  // the TLS close_notify exchange
constexpr auto kTrimDelay = 1s;     // quiet before freed memory is returned
// A client that has not finished its TLS handshake by then is dropped: a
// connection that never starts one holds a place among the unauthenticated.
constexpr auto kTlsHandshakeTime = 3s;
// The fewest connections one peer may hold however full the server is.
constexpr std::size_t kLeastPeerShare = 4;

ssl::context adopt_context(const TlsServerConfig& config) {
  // asio's context takes ownership of the handle it is given: hand it a
  // reference of its own.
  SSL_CTX_up_ref(config.native());
  return ssl::context(config.native());
}

struct ServerCore : std::enable_shared_from_this<ServerCore> {
  ServerCore(net::any_io_executor ex, ssl::context context, std::shared_ptr<const Router> r, tcp::acceptor a,
             ServerLimits l)
      : executor(ex),
        strand(net::make_strand(ex)),
        ssl(std::move(context)),
        router(std::move(r)),
        acceptor(std::move(a)),
        limits(l) {}

  net::any_io_executor executor;
  net::strand<net::any_io_executor> strand;  // the acceptor and the orders
  ssl::context ssl;
  std::shared_ptr<const Router> router;
  tcp::acceptor acceptor;
  ServerLimits limits;
  bool stopping = false;  // on the strand

  // Every connection the server serves, from its accept until it closes,
  // with its peer address and a way to drop it at once (whichever layer
  // holds its socket then: HTTP, a WebSocket's handshake or its session).
  // Those that have not authenticated yet count against the caps: every
  // connection until a route's upgrade or an HTTP/2 stream of it carries a
  // device's checked credential.
  struct Served {
    net::ip::address peer;
    std::function<void()> drop;  // empty until the connection's task set it
    bool counted = true;         // not authenticated yet
  };
  std::mutex mutex;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, Served> connections;  // by age: ids only grow
  std::map<net::ip::address, std::size_t> per_peer;
  std::size_t counted = 0;

  // What one peer may hold while `counted` connections are held in all: the
  // per-peer cap while the server is empty, shrinking as the total fills, so
  // that a few addresses cannot take every place.
  [[nodiscard]] std::size_t peer_share() const {
    const std::size_t total = limits.unauthenticated_connections;
    const std::size_t free = total - std::min(total, counted);
    const std::size_t share = limits.unauthenticated_per_peer * free / std::max<std::size_t>(total, 1);
    return std::min(limits.unauthenticated_per_peer, std::max(share, kLeastPeerShare));
  }

  // A place for a new connection, or nothing when its peer holds its share.
  // When every place is taken, the oldest connection of the peer holding the
  // most goes, provided that peer holds more than this one would: a stranger
  // with many connections makes way for a device with none.
  std::optional<std::uint64_t> admit(const net::ip::address& peer) {
    std::function<void()> evicted;
    std::optional<std::uint64_t> id;
    {
      std::lock_guard lock(mutex);
      const auto held = per_peer.find(peer);
      const std::size_t from_peer = held == per_peer.end() ? 0 : held->second;
      if (from_peer >= peer_share()) return std::nullopt;
      if (counted >= limits.unauthenticated_connections) {
        auto heaviest = per_peer.end();
        for (auto it = per_peer.begin(); it != per_peer.end(); ++it) {
          if (heaviest == per_peer.end() || it->second > heaviest->second) heaviest = it;
        }
        if (heaviest == per_peer.end() || heaviest->second <= from_peer + 1) return std::nullopt;
        const net::ip::address victim = heaviest->first;
        // Only a connection whose task has begun can be dropped.
        auto oldest = std::find_if(connections.begin(), connections.end(), [&](const auto& entry) {
          return entry.second.counted && entry.second.peer == victim && entry.second.drop;
        });
        if (oldest == connections.end()) return std::nullopt;
        evicted = std::move(oldest->second.drop);
        uncount(oldest->second);
        connections.erase(oldest);
      }
      ++per_peer[peer];
      ++counted;
      connections.emplace(++next_id, Served{peer, {}, true});
      id = next_id;
    }
    if (evicted) evicted();
    return id;
  }
  // False when the server dropped the connection meanwhile.
  bool set_drop(std::uint64_t id, std::function<void()> drop) {
    std::lock_guard lock(mutex);
    auto it = connections.find(id);
    if (it == connections.end()) return false;
    it->second.drop = std::move(drop);
    return true;
  }
  // The connection carries a device's session: it no longer counts against
  // the caps (a stop still drops it).
  void authenticated(std::uint64_t id) {
    std::lock_guard lock(mutex);
    auto it = connections.find(id);
    if (it != connections.end()) uncount(it->second);
  }
  void remove_connection(std::uint64_t id) {
    bool idle = false;
    {
      std::lock_guard lock(mutex);
      auto it = connections.find(id);
      if (it == connections.end()) return;
      uncount(it->second);
      connections.erase(it);
      idle = connections.empty();
    }
    if (idle) trim_when_idle();
  }
  // Once no connection has been served for a moment, what the last load
  // took goes back to the system.
  void trim_when_idle() {
    if (trim_scheduled.exchange(true)) return;
    auto timer = std::make_shared<net::steady_timer>(strand, kTrimDelay);
    timer->async_wait([self = shared_from_this(), timer](boost::system::error_code) {
      self->trim_scheduled = false;
      bool idle = false;
      {
        std::lock_guard lock(self->mutex);
        idle = self->connections.empty();
      }
      if (idle) quellmar::core::return_free_memory();
    });
  }
  std::atomic<bool> trim_scheduled{false};
  void uncount(Served& served) {
    if (!served.counted) return;
    served.counted = false;
    --counted;
    auto it = per_peer.find(served.peer);
    if (it != per_peer.end() && --it->second == 0) per_peer.erase(it);
  }
  void stop(bool drop_connections) {
    stopping = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    if (!drop_connections) return;
    std::vector<std::function<void()>> drops;
    {
      std::lock_guard lock(mutex);
      // Every connection goes, a device's session as much as a stranger's.
      // One whose task has not begun yet finds itself gone when it does.
      for (auto& [id, served] : connections) {
        if (served.drop) drops.push_back(std::move(served.drop));
        uncount(served);
      }
      connections.clear();
    }
    for (auto& drop : drops) drop();
  }
};

bool is_transient_accept_error(const boost::system::error_code& ec) {
  return ec == net::error::connection_aborted || ec == net::error::no_descriptors ||
         ec == net::error::no_buffer_space || ec == net::error::no_memory ||
         ec == boost::system::errc::too_many_files_open_in_system || ec == net::error::connection_reset ||
         ec == net::error::interrupted || ec == net::error::try_again;
}

HttpRequest to_request(const HttpRequestMessage& req) {
  HttpRequest out;
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  const auto query = out.target.find('?');
  out.path = query == std::string::npos ? out.target : out.target.substr(0, query);
  for (const auto& field : req) out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  out.websocket_upgrade = websocket::is_upgrade(req);
  return out;
}

// The body is sent from where `r` holds it (a stored document is never
// copied): `r` must outlive the write.
http::response<http::span_body<const char>> to_response(const HttpResponse& r, unsigned version, bool keep_alive) {
  http::response<http::span_body<const char>> res;
  res.version(version);
  res.result(r.status);
  for (const auto& [name, value] : r.headers) res.insert(name, value);
  const std::string_view body = r.body_view();
  res.body() = boost::beast::span<const char>(body.data(), body.size());
  res.keep_alive(keep_alive);
  res.prepare_payload();
  return res;
}

// The answer to a request that could not be read, or nothing when the
// connection simply ended or timed out.
std::optional<HttpResponse> answer_to_read_error(const boost::system::error_code& ec) {
  if (ec == http::error::header_limit) return error_page(431, "Request Header Fields Too Large");
  if (ec == http::error::body_limit) return error_page(413, "Payload Too Large");
  if (ec.category() == make_error_code(http::error::end_of_stream).category() && ec != http::error::end_of_stream &&
      ec != http::error::partial_message) {
    return error_page(400, "Bad Request");
  }
  return std::nullopt;
}

awaitable<void> write_response(TlsStream& stream, HttpResponse response, unsigned version, bool keep_alive, bool* ok) {
  auto res = to_response(response, version, keep_alive);
  auto [ec, n] = co_await http::async_write(stream, res, net::as_tuple(use_awaitable));
  *ok = !ec;
}

bool negotiated_h2(TlsStream& stream) {
  const unsigned char* protocol = nullptr;
  unsigned length = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &protocol, &length);
  return std::string_view(reinterpret_cast<const char*>(protocol), length) == "h2";
}

// The TLS stream as HTTP/2 sees it: bytes in, bytes out.
class TlsTransport final : public ByteTransport {
 public:
  explicit TlsTransport(std::shared_ptr<TlsStream> stream) : stream_(std::move(stream)) {}

  awaitable<std::size_t> read_some(std::span<char> into) override {
    auto [ec, n] =
        co_await stream_->async_read_some(net::buffer(into.data(), into.size()), net::as_tuple(use_awaitable));
    co_return ec ? 0 : n;
  }
  awaitable<bool> write(std::string_view bytes) override {
    auto [ec, n] =
        co_await net::async_write(*stream_, net::buffer(bytes.data(), bytes.size()), net::as_tuple(use_awaitable));
    co_return !ec;
  }
  void shutdown_send() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(*stream_).socket().shutdown(tcp::socket::shutdown_send, ignored);
  }
  void close() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(*stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(*stream_).socket().close(ignored);
  }

 private:
  std::shared_ptr<TlsStream> stream_;
};

awaitable<void> serve_connection(std::shared_ptr<ServerCore> core, tcp::socket socket, std::uint64_t id) {
  struct Leave {
    std::shared_ptr<ServerCore> core;
    std::uint64_t id;
    ~Leave() { core->remove_connection(id); }
  } leave{core, id};
  auto stream = std::make_shared<TlsStream>(beast::tcp_stream(std::move(socket)), core->ssl);
  auto executor = co_await net::this_coro::executor;
  // The drop runs on this strand, where the socket moves on from layer to
  // layer: it closes it wherever it lies then.
  auto line = std::make_shared<ConnectionLine>();
  line->close = [stream] {
    boost::system::error_code ignored;
    beast::get_lowest_layer(*stream).socket().close(ignored);
  };
  const bool served = core->set_drop(id, [line, executor] { net::post(executor, [line] { line->drop(); }); });
  if (!served) co_return;

  // Every write is a whole answer or burst (the TLS layer cannot hand the
  // kernel less), so nothing is gained by the kernel holding a short one
  // back until the peer acknowledges the last: it would only wait for the
  // peer's delayed acknowledgement.
  {
    boost::system::error_code ignored;
    beast::get_lowest_layer(*stream).socket().set_option(tcp::no_delay(true), ignored);
  }
  beast::get_lowest_layer(*stream).expires_after(kTlsHandshakeTime);
  auto [hec] = co_await stream->async_handshake(ssl::stream_base::server, net::as_tuple(use_awaitable));
  if (hec) co_return;

  if (negotiated_h2(*stream)) {
    // HTTP/2 keeps its own time limits; the connection stays the server's
    // while it carries WebSockets too.
    beast::get_lowest_layer(*stream).expires_never();
    // A stream that opens a device's session makes the connection a
    // device's: it leaves the caps (the server still drops it on a stop).
    auto on_authenticated = [core, id] { core->authenticated(id); };
    co_await serve_http2(std::make_shared<TlsTransport>(stream), core->router, core->limits,
                         std::move(on_authenticated));
    co_return;
  }

  beast::flat_buffer buffer;
  bool open = true;
  while (open) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(core->limits.header_bytes));
    parser.body_limit(core->limits.body_bytes);
    beast::get_lowest_layer(*stream).expires_after(kRequestTime);
    auto [rec, n] = co_await http::async_read(*stream, buffer, parser, net::as_tuple(use_awaitable));
    if (rec) {
      if (auto answer = answer_to_read_error(rec)) {
        bool written = false;
        co_await write_response(*stream, std::move(*answer), 11, false, &written);
      }
      break;
    }
    HttpRequestMessage req = parser.release();
    const bool keep_alive = req.keep_alive();
    HttpRequest request = to_request(req);
    RouteAnswer answer = co_await route_request(*core->router, request);
    // Dropped while the route ran: the connection ends here.
    if (line->dropped) co_return;
    if (auto* response = std::get_if<HttpResponse>(&answer)) {
      bool written = false;
      co_await write_response(*stream, std::move(*response), req.version(), keep_alive, &written);
      open = written && keep_alive;
      continue;
    }
    auto& upgrade = std::get<WebSocketUpgrade>(answer);
    if (!request.websocket_upgrade) {
      bool written = false;
      co_await write_response(*stream, not_an_upgrade(), req.version(), false, &written);
      break;
    }
    // From here the connection belongs to the route's session; the server
    // still drops it on a stop. A device's session leaves the caps; any
    // other stays in them until it closes.
    if (upgrade.authenticated) core->authenticated(id);
    beast::get_lowest_layer(*stream).expires_never();
    // The stream moves into the WebSocket: the line reaches it in the
    // handshake and then in the WebSocket, no longer here.
    line->close = nullptr;
    auto websocket_end = co_await accept_websocket(std::move(*stream), req, core->limits, line);
    if (!websocket_end) co_return;
    WebSocketSession session = std::move(upgrade.session);
    co_await session(std::move(websocket_end));
    co_return;
  }

  beast::get_lowest_layer(*stream).expires_after(kShutdownTime);
  auto [sec] = co_await stream->async_shutdown(net::as_tuple(use_awaitable));
  (void)sec;
}

awaitable<void> accept_loop(std::shared_ptr<ServerCore> core) {
  for (;;) {
    if (core->stopping) co_return;
    auto [ec, socket] =
        co_await core->acceptor.async_accept(net::make_strand(core->executor), net::as_tuple(use_awaitable));
    if (core->stopping) co_return;
    if (ec) {
      if (is_transient_accept_error(ec)) {
        // Out of descriptors or a peer that left before we took it: wait a
        // little and go on rather than ending the gateway.
        net::steady_timer pause(core->strand, 50ms);
        co_await pause.async_wait(net::as_tuple(use_awaitable));
        continue;
      }
      const std::string line = "[quellmar gateway] TLS server stopped: " + ec.message() + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      co_return;
    }
    // Past the caps the connection is closed at once: a peer without
    // credentials cannot hold the descriptors the application needs.
    boost::system::error_code peer_error;
    const auto peer = socket.remote_endpoint(peer_error);
    const auto id = peer_error ? std::nullopt : core->admit(peer.address());
    if (!id) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    auto connection_executor = socket.get_executor();
    net::co_spawn(connection_executor, serve_connection(core, std::move(socket), *id), net::detached);
  }
}

class Handle final : public ServerHandle {
 public:
  explicit Handle(std::shared_ptr<ServerCore> core) : core_(std::move(core)) {}
  awaitable<void> shutdown_now() override { return order(true); }
  awaitable<void> shutdown_graceful() override { return order(false); }

 private:
  // Runs the order on the server's strand, where the acceptor lives, and
  // waits for it. An order given before the task started is seen by it.
  awaitable<void> order(bool drop_connections) {
    auto stop = [core = core_, drop_connections]() -> awaitable<void> {
      core->stop(drop_connections);
      co_return;
    };
    co_await net::co_spawn(core_->strand, std::move(stop), use_awaitable);
  }
  std::shared_ptr<ServerCore> core_;
};

}  // namespace

std::shared_ptr<ServerHandle> start_tls_server(boost::asio::any_io_executor executor,
                                               std::shared_ptr<TlsServerConfig> tls,
                                               std::shared_ptr<const Router> router,
                                               boost::asio::ip::tcp::acceptor listener, ServerLimits limits) {
  const ServerLimits capped = with_connection_caps(limits, quellmar::core::descriptor_limit());
  auto core =
      std::make_shared<ServerCore>(executor, adopt_context(*tls), std::move(router), std::move(listener), capped);
  net::co_spawn(core->strand, accept_loop(core), net::detached);
  return std::make_shared<Handle>(core);
}

}  // namespace quellmar::gateway
