#pragma once
// A small blocking TLS client over OpenSSL for the gateway tests: it speaks
// to 127.0.0.1 only, can pin the server certificate by its fingerprint, can
// be held to one protocol version, and sends whatever bytes a test gives it
// (so malformed requests are possible). Every read is bounded in time.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct ssl_st;
struct ssl_ctx_st;

namespace quellmar::gateway::testing {

struct TlsClientOptions {
  /// Accept the server only when its certificate's fingerprint equals this.
  std::optional<std::string> pin;
  int min_version = 0;  // e.g. TLS1_1_VERSION; 0 leaves OpenSSL's default
  int max_version = 0;
  /// ALPN protocols in wire form, e.g. "\x08http/1.1".
  std::string alpn;
  /// The client's own address is 127.0.0.<this>.
  std::uint8_t source_last_byte = 1;
  /// How long one read or write may wait before it fails.
  std::chrono::milliseconds socket_time = std::chrono::seconds(5);
};

/// A plain TCP connection to 127.0.0.1:port from 127.0.0.<source_last_byte>
/// whose reads and writes wait at most `socket_time`; the descriptor, or -1.
int connect_loopback(unsigned short port, std::uint8_t source_last_byte = 1,
                     std::chrono::milliseconds socket_time = std::chrono::seconds(5));

class TlsClient {
 public:
  ~TlsClient();
  TlsClient(TlsClient&&) noexcept;
  TlsClient(const TlsClient&) = delete;

  /// Connects to 127.0.0.1:port and completes the handshake; nothing (and
  /// `error` filled) when either fails.
  static std::optional<TlsClient> connect(unsigned short port, const TlsClientOptions& options = {},
                                          std::string* error = nullptr);

  bool send(std::string_view bytes);
  /// Reads until the peer closes or `limit` bytes arrived (bounded by a
  /// receive time-out).
  std::string read_all(std::size_t limit = 1 << 20);
  /// What one read gives: empty once the peer closed or the read timed out.
  std::string read_some();
  /// A read found the connection closed (not merely quiet).
  [[nodiscard]] bool closed() const { return closed_; }
  /// Reads one HTTP/1.1 response (head and Content-Length body).
  std::string read_response();
  /// The DER of the certificate the server presented.
  std::string peer_certificate_der() const;
  std::string alpn_selected() const;

 private:
  TlsClient() = default;
  int fd_ = -1;
  ssl_ctx_st* ctx_ = nullptr;
  ssl_st* ssl_ = nullptr;
  std::string buffered_;
  bool closed_ = false;
};

/// Opens a plain TCP connection, sends `bytes` and returns what came back
/// before the server closed (bounded in time).
std::string plain_exchange(unsigned short port, std::string_view bytes);

/// GET `path` over a fresh TLS connection; the whole response.
std::string https_get(unsigned short port, std::string_view path, std::string_view extra_headers = "");

}  // namespace quellmar::gateway::testing
