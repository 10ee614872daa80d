// The one translation unit that knows Boost.Beast: the TLS listener, the HTTP
// connection loop, the WebSocket connection handed to upgrade routes, and the
// pinned client connect to another desktop's gateway.
#include "gateway/server/server.hpp"

#include <openssl/x509_vfy.h>

#include "core/descriptors.hpp"
#include "core/memory.hpp"
#include "gateway/link/desktop_client.hpp"
#include "gateway/server/http2.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace quellmar::gateway {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using namespace std::chrono_literals;

constexpr auto kHandshakeTime = 10s;  // a client that never finishes TLS
constexpr auto kRequestTime = 30s;    // idle keep-alive and slow request heads
constexpr auto kShutdownTime = 2s;    // the TLS close_notify exchange
constexpr auto kTrimDelay = 1s;       // quiet before freed memory is returned

ssl::context adopt_context(const TlsServerConfig& config) {
  // asio's context takes ownership of the handle it is given: hand it a
  // reference of its own.
  SSL_CTX_up_ref(config.native());
  return ssl::context(config.native());
}

// Sits below the WebSocket layer. Frames that the writer gathers here leave
// with the next write the WebSocket layer makes, as one TLS write: a burst of
// texts costs one encryption pass and a few sends instead of a record and a
// send per text. Everything else passes straight through. All of it runs on
// the connection's strand, and gathered bytes are only ever added while no
// write of the WebSocket layer is in flight.
// Follows the frame heads in what a peer sends, so that a frame longer than
// the limit fails the read as soon as its head arrives (the WebSocket layer
// limits only whole messages).
class FrameWatch {
 public:
  explicit FrameWatch(std::uint64_t limit) : limit_(limit) {}

  // False once a frame over the limit has begun.
  template <class Buffers>
  bool take(const Buffers& buffers) {
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      const net::const_buffer bytes = *it;
      const auto* p = static_cast<const unsigned char*>(bytes.data());
      std::size_t left = bytes.size();
      while (left > 0) {
        if (payload_left_ > 0) {
          const auto passed = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, left));
          payload_left_ -= passed;
          p += passed;
          left -= passed;
          continue;
        }
        head_[have_++] = *p++;
        --left;
        if (have_ == 2) {
          const unsigned short_length = head_[1] & 0x7F;
          need_ = 2 + (short_length == 126 ? 2 : short_length == 127 ? 8 : 0) + ((head_[1] & 0x80) != 0 ? 4 : 0);
        }
        if (have_ < 2 || have_ < need_) continue;
        std::uint64_t length = head_[1] & 0x7F;
        if (length == 126) {
          length = (std::uint64_t(head_[2]) << 8) | head_[3];
        } else if (length == 127) {
          length = 0;
          for (int i = 0; i < 8; ++i) length = (length << 8) | head_[2 + i];
        }
        if (length > limit_) return false;
        payload_left_ = length;
        have_ = 0;
        need_ = 2;
      }
    }
    return true;
  }

 private:
  std::uint64_t limit_;
  std::array<unsigned char, 14> head_{};
  std::size_t have_ = 0;
  std::size_t need_ = 2;
  std::uint64_t payload_left_ = 0;
};

template <class Next>
class GatheringStream {
 public:
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit GatheringStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  // A whole text message as a server writes it: one final frame, unmasked.
  void gather_text(const core::SharedText& text) {
    std::size_t size = 0;
    for (std::string_view piece : text.pieces()) size += piece.size();
    std::array<unsigned char, 10> head{};
    std::size_t head_size = 2;
    head[0] = 0x81;
    if (size < 126) {
      head[1] = static_cast<unsigned char>(size);
    } else if (size < 65536) {
      head[1] = 126;
      head[2] = static_cast<unsigned char>(size >> 8);
      head[3] = static_cast<unsigned char>(size);
      head_size = 4;
    } else {
      head[1] = 127;
      for (int i = 0; i < 8; ++i) head[2 + i] = static_cast<unsigned char>(std::uint64_t(size) >> (56 - 8 * i));
      head_size = 10;
    }
    gathered_.append(reinterpret_cast<const char*>(head.data()), head_size);
    for (std::string_view piece : text.pieces()) gathered_.append(piece);
  }
  [[nodiscard]] std::size_t gathered() const { return gathered_.size(); }

  // From now on every frame the peer sends is watched: one longer than
  // `limit` fails the read.
  void limit_incoming_frames(std::uint64_t limit) { watch_.emplace(limit); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& data) {
          if (!watch_) {
            next_.async_read_some(data, std::move(handler));
            return;
          }
          next_.async_read_some(
              data, [this, data, handler = std::move(handler)](boost::system::error_code ec, std::size_t n) mutable {
                if (!ec && !watch_->take(beast::buffers_prefix(n, data))) {
                  ec = websocket::error::message_too_big;
                  n = 0;
                }
                std::move(handler)(ec, n);
              });
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& data) {
          if (gathered_.empty()) {
            next_.async_write_some(data, std::move(handler));
            return;
          }
          const std::size_t size = net::buffer_size(data);
          const std::size_t before = gathered_.size();
          gathered_.resize(before + size);
          net::buffer_copy(net::buffer(gathered_.data() + before, size), data);
          net::async_write(
              next_, net::buffer(gathered_),
              [this, size, handler = std::move(handler)](boost::system::error_code ec, std::size_t) mutable {
                gathered_.clear();
                // A large burst's room is not kept for ever.
                if (gathered_.capacity() > 4 * kGatherBytes) std::string().swap(gathered_);
                std::move(handler)(ec, ec ? 0 : size);
              });
        },
        token, buffers);
  }

  // How many bytes of frames are gathered before a write takes them along.
  static constexpr std::size_t kGatherBytes = 256 * 1024;

 private:
  Next next_;
  std::string gathered_;
  std::optional<FrameWatch> watch_;
};

template <class Next>
void teardown(beast::role_type role, GatheringStream<Next>& stream, boost::system::error_code& ec) {
  using beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, GatheringStream<Next>& stream, Handler&& handler) {
  using beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

using WsStream = websocket::stream<GatheringStream<TlsStream>>;

class BeastWebSocket final : public WebSocketConnection {
 public:
  explicit BeastWebSocket(WsStream ws, std::shared_ptr<const void> keep = {})
      : ws_(std::move(ws)), keep_(std::move(keep)) {}

  awaitable<Result<std::string>> read() override {
    auto message = co_await read_message();
    if (!message) co_return std::move(message).take_error();
    co_return std::move(message->data);
  }

  awaitable<Result<WebSocketMessage>> read_message() override {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, net::as_tuple(use_awaitable));
    if (ec) co_return Error{ec.message()};
    co_return WebSocketMessage{beast::buffers_to_string(buffer.data()), ws_.got_text()};
  }

  awaitable<WebSocketFrame> read_frame() override {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, net::as_tuple(use_awaitable));
    if (!ec) {
      const auto kind = ws_.got_text() ? WebSocketFrame::Kind::text : WebSocketFrame::Kind::binary;
      co_return WebSocketFrame{kind, beast::buffers_to_string(buffer.data())};
    }
    if (ec == websocket::error::closed) co_return WebSocketFrame{WebSocketFrame::Kind::closed, {}};
    if (ec == net::error::eof || ec == ssl::error::stream_truncated) {
      co_return WebSocketFrame{WebSocketFrame::Kind::ended, {}};
    }
    co_return WebSocketFrame{WebSocketFrame::Kind::failed, ec.message()};
  }

  awaitable<Result<void>> write(std::string text) override {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(net::buffer(text), net::as_tuple(use_awaitable));
    if (ec) co_return Error{ec.message()};
    co_return Result<void>{};
  }

  // The texts leave as one burst: their frames are gathered below the
  // WebSocket layer and written with the burst's last text, in pieces of at
  // most a few hundred KiB, and the kernel holds the pieces back while the
  // socket is corked. The device is woken once for the lot.
  awaitable<Result<void>> write_burst(std::vector<core::SharedText> texts) override {
    const bool cork = texts.size() > 1;
    if (cork) set_cork(true);
    Result<void> result{};
    ws_.text(true);
    auto& gathering = ws_.next_layer();
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const bool last = i + 1 == texts.size();
      if (!last && gathering.gathered() < GatheringStream<TlsStream>::kGatherBytes) {
        gathering.gather_text(texts[i]);
        continue;
      }
      // A text in pieces leaves as one frame, gathered from where its pieces lie.
      std::array<net::const_buffer, core::SharedText::kMaxPieces> pieces;
      std::size_t count = 0;
      for (std::string_view piece : texts[i].pieces()) pieces[count++] = net::buffer(piece.data(), piece.size());
      auto [ec, n] = co_await ws_.async_write(std::span(pieces.data(), count), net::as_tuple(use_awaitable));
      if (ec) {
        result = Error{ec.message()};
        break;
      }
    }
    if (cork) set_cork(false);
    co_return result;
  }

  awaitable<Result<void>> ping() override {
    auto [ec] = co_await ws_.async_ping(websocket::ping_data{}, net::as_tuple(use_awaitable));
    if (ec) co_return Error{ec.message()};
    co_return Result<void>{};
  }

  void on_control_frame(std::function<void()> heard) override {
    ws_.control_callback([heard = std::move(heard)](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close) heard();
    });
  }

  awaitable<void> close() override {
    auto [ec] = co_await ws_.async_close(websocket::close_reason{}, net::as_tuple(use_awaitable));
    (void)ec;
  }

  void abort() override {
    net::dispatch(ws_.get_executor(), [this, alive = alive_] {
      if (!*alive) return;
      boost::system::error_code ec;
      beast::get_lowest_layer(ws_).socket().shutdown(net::ip::tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(ws_).socket().close(ec);
    });
  }

  ~BeastWebSocket() override { *alive_ = false; }

  void set_cork([[maybe_unused]] bool on) {
#ifdef TCP_CORK
    auto& socket = beast::get_lowest_layer(ws_).socket();
    if (!socket.is_open()) return;
    const int value = on ? 1 : 0;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
#endif
  }

  net::any_io_executor executor() override { return ws_.get_executor(); }

 private:
  WsStream ws_;
  std::shared_ptr<const void> keep_;  // what the stream's TLS state refers to
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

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

  // Connections still served over HTTP (none has authenticated yet), each
  // with its peer address and a way to drop it at once.
  struct Served {
    net::ip::address peer;
    std::function<void()> drop;
  };
  std::mutex mutex;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, Served> connections;
  std::map<net::ip::address, std::size_t> per_peer;

  // A place for a new connection, or nothing when the caps are reached.
  std::optional<std::uint64_t> admit(const net::ip::address& peer) {
    std::lock_guard lock(mutex);
    if (connections.size() >= limits.unauthenticated_connections) return std::nullopt;
    std::size_t& from_peer = per_peer[peer];
    if (from_peer >= limits.unauthenticated_per_peer) return std::nullopt;
    ++from_peer;
    connections.emplace(++next_id, Served{peer, {}});
    return next_id;
  }
  // False when the server dropped its connections meanwhile.
  bool set_drop(std::uint64_t id, std::function<void()> drop) {
    std::lock_guard lock(mutex);
    auto it = connections.find(id);
    if (it == connections.end()) return false;
    it->second.drop = std::move(drop);
    return true;
  }
  void remove_connection(std::uint64_t id) {
    bool idle = false;
    {
      std::lock_guard lock(mutex);
      auto it = connections.find(id);
      if (it == connections.end()) return;
      release_peer(it->second.peer);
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
  void release_peer(const net::ip::address& peer) {
    auto it = per_peer.find(peer);
    if (it != per_peer.end() && --it->second == 0) per_peer.erase(it);
  }
  void stop(bool drop_connections) {
    stopping = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    if (!drop_connections) return;
    std::map<std::uint64_t, Served> open;
    {
      std::lock_guard lock(mutex);
      open.swap(connections);
      per_peer.clear();
    }
    for (auto& [id, served] : open) {
      if (served.drop) served.drop();
    }
  }
};

bool is_transient_accept_error(const boost::system::error_code& ec) {
  return ec == net::error::connection_aborted || ec == net::error::no_descriptors ||
         ec == net::error::no_buffer_space || ec == net::error::no_memory ||
         ec == boost::system::errc::too_many_files_open_in_system || ec == net::error::connection_reset ||
         ec == net::error::interrupted || ec == net::error::try_again;
}

HttpRequest to_request(const http::request<http::string_body>& req) {
  HttpRequest out;
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  const auto query = out.target.find('?');
  out.path = query == std::string::npos ? out.target : out.target.substr(0, query);
  for (const auto& field : req) out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  out.websocket_upgrade = websocket::is_upgrade(req);
  return out;
}

http::response<http::string_body> to_response(HttpResponse r, unsigned version, bool keep_alive) {
  http::response<http::string_body> res;
  res.version(version);
  res.result(r.status);
  for (auto& [name, value] : r.headers) res.insert(name, value);
  res.body() = std::move(r.body);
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
  auto res = to_response(std::move(response), version, keep_alive);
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
  std::weak_ptr<TlsStream> weak = stream;
  const bool served = core->set_drop(id, [weak, executor] {
    net::post(executor, [weak] {
      if (auto s = weak.lock()) beast::get_lowest_layer(*s).socket().close();
    });
  });
  if (!served) co_return;

  // Every write is a whole answer or burst (the TLS layer cannot hand the
  // kernel less), so nothing is gained by the kernel holding a short one
  // back until the peer acknowledges the last: it would only wait for the
  // peer's delayed acknowledgement.
  {
    boost::system::error_code ignored;
    beast::get_lowest_layer(*stream).socket().set_option(tcp::no_delay(true), ignored);
  }
  beast::get_lowest_layer(*stream).expires_after(kHandshakeTime);
  auto [hec] = co_await stream->async_handshake(ssl::stream_base::server, net::as_tuple(use_awaitable));
  if (hec) co_return;

  if (negotiated_h2(*stream)) {
    // HTTP/2 keeps its own time limits; the connection stays the server's
    // while it carries WebSockets too.
    beast::get_lowest_layer(*stream).expires_never();
    co_await serve_http2(std::make_shared<TlsTransport>(stream), core->router, core->limits);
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
    http::request<http::string_body> req = parser.release();
    const bool keep_alive = req.keep_alive();
    HttpRequest request = to_request(req);
    RouteAnswer answer = co_await route_request(*core->router, request);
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
    // From here the connection belongs to the route's session: it leaves the
    // server, and no shutdown order reaches it.
    core->remove_connection(id);
    beast::get_lowest_layer(*stream).expires_never();
    WsStream ws(std::move(*stream));
    ws.read_message_max(core->limits.websocket_message_bytes);
    // A text leaves as one frame, whatever its size.
    ws.auto_fragment(false);
    websocket::stream_base::timeout timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.handshake_timeout = kHandshakeTime;
    ws.set_option(timeouts);
    // The library names itself unless the answer names a server already.
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "quellmar"); }));
    auto [aec] = co_await ws.async_accept(req, net::as_tuple(use_awaitable));
    if (aec) co_return;
    ws.next_layer().limit_incoming_frames(core->limits.websocket_frame_bytes);
    WebSocketSession session = std::move(upgrade.session);
    co_await session(std::make_unique<BeastWebSocket>(std::move(ws)));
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

namespace {

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  (void)net::ip::make_address(host, ec);
  return !ec;
}

// Runs on one strand, so the deadline's timer and the resolver never race.
awaitable<DesktopConnectOutcome> connect_on_strand(DesktopWsRequest request, std::shared_ptr<const PinnedTlsConfig> tls,
                                                   std::chrono::steady_clock::time_point deadline) {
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
      if (ec) return;
      *expired = true;
      resolver.cancel();
    });
    auto [rec, results] = co_await resolver.async_resolve(request.url.host, port, net::as_tuple(use_awaitable));
    timer.cancel();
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

  SSL_CTX_up_ref(tls->native());
  ssl::context context(tls->native());
  WsStream ws(ex, context);
  beast::get_lowest_layer(ws).expires_at(deadline);
  auto [cec, endpoint] = co_await beast::get_lowest_layer(ws).async_connect(endpoints, net::as_tuple(use_awaitable));
  if (cec) {
    if (cec == beast::error::timeout) outcome.timed_out = true;
    outcome.error = cec.message();
    co_return outcome;
  }
  {
    boost::system::error_code ignored;  // whole frames only, as on the server's side
    beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), ignored);
  }
  TlsStream& tls_stream = ws.next_layer().next_layer();
  SSL* ssl_handle = tls_stream.native_handle();
  if (!is_ip_literal(request.url.host)) SSL_set_tlsext_host_name(ssl_handle, request.url.host.c_str());
  auto [hec] = co_await tls_stream.async_handshake(ssl::stream_base::client, net::as_tuple(use_awaitable));
  if (hec) {
    if (hec == beast::error::timeout) {
      outcome.timed_out = true;
    } else if (SSL_get_verify_result(ssl_handle) == X509_V_ERR_APPLICATION_VERIFICATION) {
      outcome.error = std::string(kFingerprintMismatch);
    } else {
      outcome.error = hec.message();
    }
    co_return outcome;
  }
  // The standard request and the caller's headers, nothing else (the
  // library would name itself in User-Agent).
  ws.set_option(websocket::stream_base::decorator([headers = request.headers](websocket::request_type& req) {
    req.erase(http::field::user_agent);
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  websocket::response_type response;
  auto [wec] = co_await ws.async_handshake(response, request.url.host_header(), request.url.target(),
                                           net::as_tuple(use_awaitable));
  if (wec) {
    if (wec == beast::error::timeout) outcome.timed_out = true;
    outcome.error = wec.message();
    co_return outcome;
  }
  beast::get_lowest_layer(ws).expires_never();
  websocket::stream_base::timeout timeouts = websocket::stream_base::timeout::suggested(beast::role_type::client);
  timeouts.handshake_timeout = std::chrono::seconds(5);  // the closing handshake
  ws.set_option(timeouts);
  outcome.socket = std::make_unique<BeastWebSocket>(std::move(ws), std::shared_ptr<const void>(tls));
  co_return outcome;
}

}  // namespace

awaitable<DesktopConnectOutcome> connect_desktop_socket(const DesktopWsRequest& request,
                                                        std::shared_ptr<const PinnedTlsConfig> tls,
                                                        std::chrono::steady_clock::time_point deadline) {
  auto ex = co_await net::this_coro::executor;
  auto strand = net::make_strand(ex);
  co_return co_await net::co_spawn(strand, connect_on_strand(request, std::move(tls), deadline), use_awaitable);
}

}  // namespace quellmar::gateway
