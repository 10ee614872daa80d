#include "ws_client.hpp"

#include <sys/socket.h>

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
  websocket::stream<beast::ssl_stream<tcp::socket>> ws{io, ssl};
  int pings = 0;
  int pongs = 0;

  void set_timeout(std::chrono::milliseconds limit) {
    timeval tv{};
    tv.tv_sec = static_cast<long>(limit.count() / 1000);
    tv.tv_usec = static_cast<long>((limit.count() % 1000) * 1000);
    auto fd = beast::get_lowest_layer(ws).native_handle();
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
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
  impl->set_timeout(std::chrono::seconds(10));
  impl->ws.next_layer().handshake(net::ssl::stream_base::client, ec);
  if (ec) return opened;
  impl->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  websocket::response_type response;
  impl->ws.handshake(response, "127.0.0.1:" + std::to_string(port), path, ec);
  opened.status = response.result_int();
  if (ec) return opened;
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
  impl_->set_timeout(limit);
  beast::flat_buffer buffer;
  beast::error_code ec;
  impl_->ws.auto_fragment(false);
  impl_->ws.read(buffer, ec);
  WsFrame frame;
  if (ec == websocket::error::closed) {
    frame.kind = WsFrame::Kind::closed;
  } else if (ec == net::error::would_block || ec == net::error::try_again || ec == net::error::timed_out) {
    frame.kind = WsFrame::Kind::timeout;
  } else if (ec) {
    frame.kind = WsFrame::Kind::error;
    frame.data = ec.message();
  } else {
    frame.kind = impl_->ws.got_text() ? WsFrame::Kind::text : WsFrame::Kind::binary;
    frame.data = beast::buffers_to_string(buffer.data());
  }
  return frame;
}

void WsClient::close() {
  beast::error_code ec;
  impl_->ws.close(websocket::close_code::normal, ec);
}

int WsClient::pings_seen() const { return impl_->pings; }
int WsClient::pongs_seen() const { return impl_->pongs; }

}  // namespace quellmar::gateway::testing
