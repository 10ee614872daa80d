#pragma once
// A raw HTTP/2 client for the gateway tests: it writes frames as a test
// spells them (so floods and broken frames are possible) and reads the
// server's frames one by one, bounded in time (longer in a sanitizer's
// build, as the tests' other waits are).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tls_client.hpp"

namespace quellmar::gateway::testing {

namespace h2 {

enum FrameType : std::uint8_t {
  kData = 0,
  kHeaders = 1,
  kRstStream = 3,
  kSettings = 4,
  kPing = 6,
  kGoaway = 7,
  kWindowUpdate = 8,
  kContinuation = 9,
};
enum Flag : std::uint8_t { kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4 };

using Fields = std::vector<std::pair<std::string, std::string>>;

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload);
/// A header block of literal fields, never indexed and never compressed.
std::string header_block(const Fields& fields);
std::string settings(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& entries);
std::string rst_stream(std::uint32_t stream, std::uint32_t code);
std::string window_update(std::uint32_t stream, std::uint32_t increment);
/// A client's WebSocket frame (masked), `first` being FIN, RSV and opcode.
std::string ws_frame(std::uint8_t first, std::string_view payload);
/// The pseudo-fields of a request for `path`, then `extra`.
Fields request(std::string_view method, std::string_view path, const Fields& extra = {});
/// The extended CONNECT that opens a device's session on "/ws" with its
/// credential.
Fields device_session(std::string_view device_id, std::string_view credential);

struct Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
};

}  // namespace h2

class H2Client {
 public:
  /// Connects with ALPN "h2" and sends the preface with empty SETTINGS.
  static std::optional<H2Client> connect(unsigned short port, bool preface = true);

  bool send(std::string_view bytes) { return tls_.send(bytes); }
  /// HEADERS (END_HEADERS, and END_STREAM when `end`) for `fields`.
  bool send_headers(std::uint32_t stream, const h2::Fields& fields, bool end = true);

  /// The next frame; nothing once the connection closed or a read timed out.
  std::optional<h2::Frame> read_frame();

  struct Answer {
    unsigned status = 0;
    std::map<std::string, std::string> headers;
    std::string body;
    std::optional<std::uint32_t> reset;  // the RST_STREAM code, when reset
  };
  /// Reads until `stream` has its whole answer or is reset, acknowledging
  /// SETTINGS and answering nothing else. Frames of other streams are kept
  /// for their own calls.
  std::optional<Answer> answer(std::uint32_t stream);

  /// DATA frames for `bytes`, each within the server's flow-control windows
  /// (reading its frames while they are shut).
  bool send_data(std::uint32_t stream, std::string_view bytes, bool end = false);
  /// Reads until `stream` has its head (or is reset).
  std::optional<Answer> head(std::uint32_t stream);
  /// Reads until `stream` has `bytes` bytes of data (or ends) and takes them.
  std::string take_data(std::uint32_t stream, std::size_t bytes);

  /// Reads until the connection ends: the GOAWAY's error code, if one came.
  struct Ending {
    bool closed = false;  // the server closed the connection
    std::optional<std::uint32_t> goaway;
  };
  Ending ending();

 private:
  explicit H2Client(TlsClient tls) : tls_(std::move(tls)) {}
  bool handle(const h2::Frame& frame);

  TlsClient tls_;
  std::string buffer_;
  std::map<std::uint32_t, Answer> answers_;
  std::map<std::uint32_t, bool> whole_;
  std::string header_fragment_;
  std::uint32_t header_stream_ = 0;
  std::int64_t connection_window_ = 65535;
  std::map<std::uint32_t, std::int64_t> stream_windows_;
  struct Inflater;
  std::shared_ptr<Inflater> inflater_;
};

}  // namespace quellmar::gateway::testing
