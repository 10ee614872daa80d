#pragma once
// The Codex daemon's control socket: a Unix-domain stream in the Codex home
// that speaks WebSocket ("ws://localhost/rpc"), one JSON-RPC message per
// text frame.
//
// The WebSocket itself lives in daemon_socket.cpp (Boost.Beast is slow to
// compile, so it stays in one file); the link's tasks see it through the
// small interface below, which tests replace with a scripted one.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "core/result.hpp"
#include "core/runtime.hpp"

namespace quellmar::agents {

using UnixStream = boost::asio::local::stream_protocol::socket;

/// Opens a stream connection to `path`, on `executor`. Fails with the
/// system's description, also when the path cannot be a socket address.
awaitable<Result<UnixStream>> connect_unix_stream(boost::asio::any_io_executor executor,
                                                  const std::filesystem::path& path);

/// What one read from the daemon gave.
struct DaemonFrame {
  enum class Kind {
    text,    // a text message (`text`)
    other,   // a binary message
    closed,  // the daemon sent a close frame
    ended,   // the stream ended, or was closed under the read
    failed,  // any other read error (`text` is its description)
  };
  Kind kind = Kind::ended;
  std::string text;
};

/// The WebSocket to the daemon. Every operation is started on executor()
/// (a strand): one read and one write may be under way at once.
class DaemonWebSocket {
 public:
  virtual ~DaemonWebSocket() = default;

  [[nodiscard]] virtual boost::asio::any_io_executor executor() const = 0;
  /// The next message. Pings are answered inside the read itself.
  virtual awaitable<DaemonFrame> read() = 0;
  /// One text frame; fails with the error's description.
  virtual awaitable<Result<void>> write_text(std::string text) = 0;
  /// A ping with an empty payload.
  virtual awaitable<Result<void>> ping() = 0;
  /// A close frame without a status code; failures are ignored.
  virtual awaitable<void> close() = 0;
  /// Ends the connection at once: a pending read ends as `ended`.
  virtual void shut_down() = 0;
};

/// The client opening handshake over a connected stream (host "localhost",
/// target "/rpc", the standard upgrade headers only). `on_control_frame`
/// runs for every ping, pong and close frame the daemon sends. Fails with
/// the handshake error's description; the stream is then closed.
awaitable<Result<std::shared_ptr<DaemonWebSocket>>> open_daemon_websocket(UnixStream stream,
                                                                          std::function<void()> on_control_frame);

}  // namespace quellmar::agents
