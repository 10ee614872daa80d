#pragma once
// The server's side of WebSocket framing, for WebSockets that travel inside
// an HTTP/2 stream: frames the gateway writes are unmasked, frames it reads
// must be masked, and messages are put together from their fragments.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quellmar::gateway {

enum class WsOpcode : std::uint8_t { continuation = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };

/// Close codes the reader gives with its failures.
inline constexpr std::uint16_t kWsProtocolError = 1002;
inline constexpr std::uint16_t kWsInvalidPayload = 1007;
inline constexpr std::uint16_t kWsTooBig = 1009;

/// Appends one whole frame (FIN set, no mask) carrying the pieces one after
/// another.
void append_ws_frame(std::string& out, WsOpcode opcode, std::span<const std::string_view> payload);
inline void append_ws_frame(std::string& out, WsOpcode opcode, std::string_view payload) {
  append_ws_frame(out, opcode, std::span<const std::string_view>(&payload, 1));
}

struct WsEvent {
  enum class Kind { none, text, binary, ping, pong, close, failed };
  Kind kind = Kind::none;  // none: the bytes so far hold no whole event
  /// The message or control payload; for `close`, the payload as sent.
  std::string data;
  /// For `failed`: the close code to send back.
  std::uint16_t code = 0;
};

/// Reads the frames a client sent, in the order fed. After a failure every
/// later call answers the same failure.
class WsFrameReader {
 public:
  /// A message longer than `max_message_bytes`, or one frame longer than
  /// `max_frame_bytes`, fails with kWsTooBig as soon as its head says so.
  explicit WsFrameReader(std::size_t max_message_bytes, std::size_t max_frame_bytes = SIZE_MAX)
      : max_message_(max_message_bytes), max_frame_(max_frame_bytes) {}

  void feed(std::string_view bytes);
  /// The next message or control frame, `none` until one is whole.
  WsEvent next();
  /// Bytes fed and not yet taken apart. A frame's payload is taken as it
  /// comes, so only a frame head split across feeds waits here.
  [[nodiscard]] std::size_t pending() const { return buffer_.size() - offset_; }

 private:
  WsEvent fail(std::uint16_t code);
  bool read_header();

  std::size_t max_message_;
  std::size_t max_frame_;
  std::string buffer_;
  std::size_t offset_ = 0;
  std::string message_;
  WsOpcode message_kind_ = WsOpcode::continuation;  // continuation: no message begun
  std::string control_;
  // The frame being read: its payload arrives in pieces.
  bool in_frame_ = false;
  bool fin_ = false;
  WsOpcode opcode_ = WsOpcode::continuation;
  std::uint64_t remaining_ = 0;
  std::uint8_t mask_[4] = {};
  std::size_t mask_at_ = 0;
  std::uint16_t failure_ = 0;
};

}  // namespace quellmar::gateway
