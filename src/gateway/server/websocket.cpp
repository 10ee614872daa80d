// The WebSocket ends of the gateway: the server's side of an upgrade and the
// client's side of a connect to another desktop, over a stream layer that
// gathers a burst's frames and watches the size of incoming ones.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/random.hpp"
#include "gateway/server/beast_streams.hpp"

namespace quellmar::gateway {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;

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

// Every operation the WebSocket layer starts here goes on to the TLS stream
// with a type-erased handler, so the TLS and socket operations below are
// compiled once instead of once for each WebSocket operation above.
class GatheringStream {
 public:
  using executor_type = TlsStream::executor_type;
  using Handler = net::any_completion_handler<void(boost::system::error_code, std::size_t)>;

  explicit GatheringStream(TlsStream next) : next_(std::move(next)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  TlsStream& next_layer() noexcept { return next_; }
  const TlsStream& next_layer() const noexcept { return next_; }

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

  // The WebSocket layer has at most one read and one write in flight, so
  // each keeps its buffers in a list of its own.
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& data) {
          read_buffers_.assign(net::buffer_sequence_begin(data), net::buffer_sequence_end(data));
          start_read(Handler(std::move(handler)));
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& data) {
          write_buffers_.assign(net::buffer_sequence_begin(data), net::buffer_sequence_end(data));
          start_write(Handler(std::move(handler)));
        },
        token, buffers);
  }

  // How many bytes of frames are gathered before a write takes them along.
  static constexpr std::size_t kGatherBytes = 256 * 1024;

 private:
  // The stream's own executor for the operations below: an erased handler's
  // executor cannot be asked for what posting needs. The WebSocket layer
  // runs on that same executor.
  template <class F>
  auto bound(F&& f) {
    return net::bind_executor(next_.get_executor(), std::forward<F>(f));
  }

  void start_read(Handler handler) {
    std::span<const net::mutable_buffer> data(read_buffers_);
    if (!watch_) {
      next_.async_read_some(data, bound(std::move(handler)));
      return;
    }
    next_.async_read_some(
        data, bound([this, handler = std::move(handler)](boost::system::error_code ec, std::size_t n) mutable {
          if (!ec && !watch_->take(beast::buffers_prefix(n, std::span<const net::mutable_buffer>(read_buffers_)))) {
            ec = websocket::error::message_too_big;
            n = 0;
          }
          std::move(handler)(ec, n);
        }));
  }

  void start_write(Handler handler) {
    std::span<const net::const_buffer> data(write_buffers_);
    if (gathered_.empty()) {
      next_.async_write_some(data, bound(std::move(handler)));
      return;
    }
    const std::size_t size = net::buffer_size(data);
    const std::size_t before = gathered_.size();
    gathered_.resize(before + size);
    net::buffer_copy(net::buffer(gathered_.data() + before, size), data);
    net::async_write(
        next_, net::buffer(gathered_),
        bound([this, size, handler = std::move(handler)](boost::system::error_code ec, std::size_t) mutable {
          gathered_.clear();
          // A large burst's room is not kept for ever.
          if (gathered_.capacity() > 4 * kGatherBytes) std::string().swap(gathered_);
          std::move(handler)(ec, ec ? 0 : size);
        }));
  }

  TlsStream next_;
  std::string gathered_;
  std::optional<FrameWatch> watch_;
  std::vector<net::mutable_buffer> read_buffers_;
  std::vector<net::const_buffer> write_buffers_;
};

// The closing handshake ends with the TLS stream's own teardown.
template <class Handler>
void async_teardown(beast::role_type role, GatheringStream& stream, Handler&& handler) {
  using beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

using WsStream = websocket::stream<GatheringStream>;

class BeastWebSocket final : public WebSocketConnection {
 public:
  // The most plaintext one TLS record carries.
  static constexpr std::size_t kTlsRecordBytes = 16 * 1024;

  BeastWebSocket(WsStream ws, beast::role_type role, std::shared_ptr<const void> keep = {})
      : wire_(std::make_shared<Wire>(std::move(ws), std::move(keep))), ws_(wire_->ws), role_(role) {
    // A session writes all the time: its TLS record buffers are kept rather
    // than made for every write and given back after it.
    SSL_clear_mode(ws_.next_layer().next_layer().native_handle(), SSL_MODE_RELEASE_BUFFERS);
  }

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
  // most a few hundred KiB. A burst longer than one TLS record leaves in
  // several sends; the kernel holds them back while the socket is corked, so
  // the device is woken once for the lot. A shorter one is a single send,
  // which a cork would only cost two more system calls.
  awaitable<Result<void>> write_burst(std::span<const core::SharedText> texts) override {
    std::size_t bytes = 0;
    for (const auto& text : texts) {
      bytes += 10;  // at most, its frame's head
      for (std::string_view piece : text.pieces()) bytes += piece.size();
    }
    const bool cork = bytes > kTlsRecordBytes;
    if (cork) set_cork(true);
    Result<void> result{};
    ws_.text(true);
    auto& gathering = ws_.next_layer();
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const bool last = i + 1 == texts.size();
      if (!last && gathering.gathered() < GatheringStream::kGatherBytes) {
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

  // Below the WebSocket layer, which would go on to wait for the peer's
  // close frame. A client's frame is masked: with no payload the key hides
  // nothing, but a server refuses a client's frame without one.
  awaitable<void> send_close() override {
    std::array<unsigned char, 6> frame{0x88, 0x00};  // final, close, no payload
    std::size_t size = 2;
    if (role_ == beast::role_type::client) {
      frame[1] = 0x80;
      const std::vector<unsigned char> key = random_bytes(4);
      std::copy(key.begin(), key.end(), frame.begin() + 2);
      size = frame.size();
    }
    beast::get_lowest_layer(ws_).expires_after(kClosingWriteTime);
    auto [ec, n] =
        co_await net::async_write(ws_.next_layer(), net::buffer(frame.data(), size), net::as_tuple(use_awaitable));
    (void)ec;
    (void)n;
    beast::get_lowest_layer(ws_).expires_never();
  }

  void abort() override { net::dispatch(ws_.get_executor(), closer()); }

  // Closes the socket at once when called on the executor, as long as the
  // stream is there.
  std::function<void()> closer() {
    return [weak = std::weak_ptr<Wire>(wire_)] {
      const auto wire = weak.lock();
      if (!wire) return;
      boost::system::error_code ec;
      beast::get_lowest_layer(wire->ws).socket().shutdown(net::ip::tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(wire->ws).socket().close(ec);
    };
  }

  // The last owner may let go on any thread (a session ended from outside
  // whose tasks let go of it meanwhile, say) while a closer that abort()
  // dispatched still waits on the strand. The stream is only ever used on
  // that strand, so it is handed there and destroyed after whatever the
  // strand runs before (at once when this runs on it already); a closer
  // that comes later finds it gone.
  ~BeastWebSocket() override {
    const auto executor = ws_.get_executor();
    net::dispatch(executor, [wire = std::move(wire_)] {});
  }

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
  // Long enough for two bytes to leave to a peer that reads at all.
  static constexpr std::chrono::seconds kClosingWriteTime{2};

  struct Wire {
    Wire(WsStream stream, std::shared_ptr<const void> kept) : ws(std::move(stream)), keep(std::move(kept)) {}
    WsStream ws;
    std::shared_ptr<const void> keep;  // what the stream's TLS state refers to
  };

  std::shared_ptr<Wire> wire_;
  WsStream& ws_;  // wire_->ws
  beast::role_type role_;
};

}  // namespace

awaitable<std::unique_ptr<WebSocketConnection>> accept_websocket(TlsStream stream, const HttpRequestMessage& request,
                                                                 const ServerLimits& limits,
                                                                 std::shared_ptr<ConnectionLine> line) {
  WsStream ws(std::move(stream));
  line->close = [&ws] {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  };
  ws.read_message_max(limits.websocket_message_bytes);
  // A text leaves as one frame, whatever its size.
  ws.auto_fragment(false);
  websocket::stream_base::timeout timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
  timeouts.handshake_timeout = kHandshakeTime;
  ws.set_option(timeouts);
  // The library names itself unless the answer names a server already.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "quellmar"); }));
  auto [ec] = co_await ws.async_accept(request, net::as_tuple(use_awaitable));
  // `ws` moves on from here (or goes): nothing may reach it through the line.
  line->close = nullptr;
  if (ec || line->dropped) co_return nullptr;
  ws.next_layer().limit_incoming_frames(limits.websocket_frame_bytes);
  auto socket = std::make_unique<BeastWebSocket>(std::move(ws), beast::role_type::server);
  line->close = socket->closer();
  co_return socket;
}

awaitable<ClientWebSocket> open_client_websocket(TlsStream stream, std::string host_header, std::string target,
                                                 std::vector<std::pair<std::string, std::string>> headers,
                                                 std::shared_ptr<const void> keep) {
  WsStream ws(std::move(stream));
  // The standard request and the caller's headers, nothing else (the
  // library would name itself in User-Agent).
  ws.set_option(websocket::stream_base::decorator([headers = std::move(headers)](websocket::request_type& req) {
    req.erase(http::field::user_agent);
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  websocket::response_type response;
  auto [ec] = co_await ws.async_handshake(response, host_header, target, net::as_tuple(use_awaitable));
  if (ec) co_return ClientWebSocket{nullptr, ec};
  beast::get_lowest_layer(ws).expires_never();
  websocket::stream_base::timeout timeouts = websocket::stream_base::timeout::suggested(beast::role_type::client);
  timeouts.handshake_timeout = std::chrono::seconds(5);  // the closing handshake
  ws.set_option(timeouts);
  co_return ClientWebSocket{std::make_unique<BeastWebSocket>(std::move(ws), beast::role_type::client, std::move(keep)),
                            {}};
}

}  // namespace quellmar::gateway
