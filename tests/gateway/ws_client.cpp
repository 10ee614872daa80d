/*
 * Runs a Beast WebSocket stream over TLS on an io_context of its own that is driven only from
 * read(). open() performs the TCP connect, the TLS handshake and the WebSocket upgrade in turn,
 * and hands out a client only if all three succeed. Sends and pings block until written, whereas
 * read() starts an asynchronous read that can outlive the call. All state sits in a heap-allocated
 * Impl, so callbacks holding its address stay valid when the WsClient is moved.
 */
#include "ws_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace quellmar::gateway::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

struct WsClient::Impl {
  net::io_context io;
  net::ssl::context ssl{net::ssl::context::tls_client};
  // Built from io and ssl, so it must be declared after them; it is then also destroyed before
  // them.
  websocket::stream<beast::ssl_stream<tcp::socket>> ws{io, ssl};
  beast::flat_buffer buffer;
  bool pending = false;
  std::optional<beast::error_code> completed;
  int pings = 0;
  int pongs = 0;
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsClient::~WsClient() = default;
WsClient::WsClient(WsClient&&) noexcept = default;

WsClient::Opened WsClient::open(unsigned short port, const std::string& path,
                                const std::vector<std::pair<std::string, std::string>>& headers) {
  Opened opened;
  auto impl = std::make_unique<Impl>();
  impl->ssl.set_verify_mode(net::ssl::verify_none);
  beast::error_code ec;
  beast::get_lowest_layer(impl->ws).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return opened;
  impl->ws.next_layer().handshake(net::ssl::stream_base::client, ec);
  if (ec) return opened;
  // The decorator runs while the upgrade request is being built, so it has to be set before the
  // handshake. Because set() replaces a field, a name given twice keeps its last value.
  impl->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  websocket::response_type response;
  impl->ws.handshake(response, "127.0.0.1:" + std::to_string(port), path, ec);
  // Read before the error check, because a refused upgrade sets ec as well: a 401 answer gives
  // status 401 and no client.
  opened.status = response.result_int();
  if (ec) return opened;
  // A message leaves as one frame, however long.
  impl->ws.auto_fragment(false);
  Impl* raw = impl.get();
  impl->ws.control_callback([raw](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) ++raw->pings;
    if (kind == websocket::frame_type::pong) ++raw->pongs;
  });
  opened.client.emplace(WsClient(std::move(impl)));
  return opened;
}

bool WsClient::send_text(const std::string& text) {
  beast::error_code ec;
  // The message type is a lasting setting of the stream, so each send sets it anew.
  impl_->ws.text(true);
  impl_->ws.write(net::buffer(text), ec);
  return !ec;
}

bool WsClient::send_binary(const std::string& data) {
  beast::error_code ec;
  impl_->ws.binary(true);
  impl_->ws.write(net::buffer(data), ec);
  return !ec;
}

bool WsClient::ping(const std::string& payload) {
  beast::error_code ec;
  impl_->ws.ping(websocket::ping_data(payload.c_str()), ec);
  return !ec;
}

WsFrame WsClient::read(std::chrono::milliseconds limit) {
  Impl& d = *impl_;
  // One read stays pending across calls, so a timed-out wait loses nothing
  // and pings keep being answered while the test waits.
  if (!d.pending) {
    d.pending = true;
    d.completed.reset();
    d.ws.async_read(d.buffer, [&d](beast::error_code ec, std::size_t) { d.completed = ec; });
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // An io_context that ran out of work is stopped and would run nothing more until restarted.
  d.io.restart();
  // One message can take several handlers, and run_one_until runs at most one, so the loop goes on
  // until the read completes or the deadline passes.
  while (!d.completed && std::chrono::steady_clock::now() < deadline) {
    d.io.run_one_until(deadline);
  }
  WsFrame frame;
  if (!d.completed) {
    frame.kind = WsFrame::Kind::timeout;
    return frame;
  }
  d.pending = false;
  const beast::error_code ec = *d.completed;
  if (ec == websocket::error::closed) {
    frame.kind = WsFrame::Kind::closed;
  } else if (ec) {
    frame.kind = WsFrame::Kind::error;
    frame.data = ec.message();
  } else {
    frame.kind = d.ws.got_text() ? WsFrame::Kind::text : WsFrame::Kind::binary;
    frame.data = beast::buffers_to_string(d.buffer.data());
  }
  // Cleared only after a completed read; after a time-out the buffer belongs to the read still in
  // progress.
  d.buffer.clear();
  return frame;
}

void WsClient::close() {
  beast::error_code ec;
  // A blocking close reads from the stream itself and may not overlap a pending read, so in that
  // case the TCP socket is dropped without a close frame.
  if (impl_->pending) {
    beast::get_lowest_layer(impl_->ws).close(ec);
    return;
  }
  impl_->ws.close(websocket::close_code::normal, ec);
}

int WsClient::pings_seen() const { return impl_->pings; }
int WsClient::pongs_seen() const { return impl_->pongs; }

}  // namespace quellmar::gateway::testing
