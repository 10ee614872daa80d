#include "agents/daemon/daemon_socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace quellmar::agents {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// Larger messages end the link instead of growing without bound.
constexpr std::size_t kMaxMessage = 64 * 1024 * 1024;

// Errors that only say the stream is gone: the read ends as the end of the
// stream rather than as a failure.
bool ends_stream(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::not_connected || ec == asio::error::bad_descriptor ||
         ec == asio::error::operation_aborted || ec == beast::error::timeout;
}

class BeastDaemonWebSocket final : public DaemonWebSocket {
 public:
  explicit BeastDaemonWebSocket(UnixStream stream) : executor_(stream.get_executor()), ws_(std::move(stream)) {}

  awaitable<Result<void>> handshake(std::function<void()> on_control_frame) {
    // The request names the host and the upgrade, nothing else (Beast adds
    // a User-Agent of its own by default).
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
    // A socket that accepts but never answers must not hold the connect
    // forever; after the handshake no idle limit applies (the heartbeat
    // watches the link), and a close waits at most this long for its answer.
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = std::chrono::seconds(30);
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws_.set_option(limits);
    ws_.read_message_max(kMaxMessage);
    auto [ec] = co_await ws_.async_handshake("localhost", "/rpc", kAwait);
    if (ec) {
      error_code ignored;
      ws_.next_layer().close(ignored);
      co_return Error{ec.message()};
    }
    limits.handshake_timeout = std::chrono::seconds(5);
    ws_.set_option(limits);
    ws_.control_callback([on_control_frame = std::move(on_control_frame)](websocket::frame_type, beast::string_view) {
      if (on_control_frame) on_control_frame();
    });
    ws_.text(true);
    co_return Result<void>{};
  }

  [[nodiscard]] asio::any_io_executor executor() const override { return executor_; }

  awaitable<DaemonFrame> read() override {
    beast::flat_buffer buffer;
    auto [ec, size] = co_await ws_.async_read(buffer, kAwait);
    if (ec == websocket::error::closed) co_return DaemonFrame{DaemonFrame::Kind::closed, {}};
    if (ec && ends_stream(ec)) co_return DaemonFrame{DaemonFrame::Kind::ended, {}};
    if (ec) co_return DaemonFrame{DaemonFrame::Kind::failed, ec.message()};
    if (!ws_.got_text()) co_return DaemonFrame{DaemonFrame::Kind::other, {}};
    const auto data = buffer.cdata();
    co_return DaemonFrame{DaemonFrame::Kind::text, std::string(static_cast<const char*>(data.data()), size)};
  }

  awaitable<Result<void>> write_text(std::string text) override {
    auto [ec, written] = co_await ws_.async_write(asio::buffer(text), kAwait);
    if (ec) co_return Error{ec.message()};
    co_return Result<void>{};
  }

  awaitable<Result<void>> ping() override {
    auto [ec] = co_await ws_.async_ping({}, kAwait);
    if (ec) co_return Error{ec.message()};
    co_return Result<void>{};
  }

  awaitable<void> close() override {
    if (!ws_.is_open()) co_return;
    auto [ec] = co_await ws_.async_close(websocket::close_reason{}, kAwait);
    (void)ec;  // a failed close changes nothing: the link is over either way
  }

  void shut_down() override {
    error_code ignored;
    ws_.next_layer().shutdown(UnixStream::shutdown_both, ignored);
    ws_.next_layer().close(ignored);
  }

 private:
  asio::any_io_executor executor_;
  websocket::stream<UnixStream> ws_;
};

}  // namespace

awaitable<Result<UnixStream>> connect_unix_stream(asio::any_io_executor executor, const std::filesystem::path& path) {
  UnixStream socket(executor);
  error_code ec;
  try {
    const asio::local::stream_protocol::endpoint endpoint(path.native());
    std::tie(ec) = co_await socket.async_connect(endpoint, kAwait);
  } catch (const boost::system::system_error& e) {
    ec = e.code();  // a path too long for a socket address
  }
  if (ec) co_return Error{ec.message()};
  co_return std::move(socket);
}

awaitable<Result<std::shared_ptr<DaemonWebSocket>>> open_daemon_websocket(UnixStream stream,
                                                                          std::function<void()> on_control_frame) {
  auto ws = std::make_shared<BeastDaemonWebSocket>(std::move(stream));
  auto opened = co_await ws->handshake(std::move(on_control_frame));
  if (!opened) co_return std::move(opened).take_error();
  co_return std::shared_ptr<DaemonWebSocket>(std::move(ws));
}

}  // namespace quellmar::agents
