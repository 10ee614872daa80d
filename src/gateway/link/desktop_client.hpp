#pragma once
// The client side of another desktop's gateway: the TLS configuration that
// trusts exactly one certificate (by the SHA-256 digest of its DER bytes),
// the WebSocket upgrade request with its credentials, and the time-limited
// connect. No certificate authority, host name or validity period counts.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "gateway/server/http.hpp"

typedef struct ssl_ctx_st SSL_CTX;

namespace quellmar::gateway {

/// The check of the server certificate: the end-entity certificate's DER
/// digest must equal these 32 bytes. Chain, name, stapled status and time
/// are not consulted.
struct PinnedCertificateVerifier {
  std::array<std::uint8_t, 32> certificate_sha256{};
  [[nodiscard]] bool accepts(std::string_view certificate_der) const;
};

/// The handshake error text when the server's certificate is not the pinned one.
inline constexpr std::string_view kFingerprintMismatch = "Quellmar desktop certificate fingerprint mismatch";

/// An immutable TLS client configuration (TLS 1.2 and 1.3, the pinned
/// verifier as the only server check, no client certificate, no ALPN),
/// shared by the connects made with it.
class PinnedTlsConfig {
 public:
  PinnedTlsConfig(SSL_CTX* ctx, PinnedCertificateVerifier verifier);
  ~PinnedTlsConfig();
  PinnedTlsConfig(const PinnedTlsConfig&) = delete;
  PinnedTlsConfig& operator=(const PinnedTlsConfig&) = delete;

  [[nodiscard]] SSL_CTX* native() const { return ctx_; }
  [[nodiscard]] const PinnedCertificateVerifier& verifier() const { return *verifier_; }

 private:
  SSL_CTX* ctx_;
  std::unique_ptr<PinnedCertificateVerifier> verifier_;  // the verify callback's argument
};

/// Decodes a pin: base64url, no padding, canonical trailing bits.
/// "桌面端证书指纹无效" / "桌面端证书指纹长度无效" (anything but 32 bytes).
[[nodiscard]] Result<std::array<std::uint8_t, 32>> decode_certificate_pin(std::string_view pin);

/// The shared client configuration for a pin; the pin's texts above, or
/// "无法初始化 TLS: " and OpenSSL's text.
[[nodiscard]] Result<std::shared_ptr<const PinnedTlsConfig>> pinned_tls_config(std::string_view certificate_sha256);

/// A "ws"/"wss" URL taken apart. The host keeps IPv6 brackets off.
struct WsUrl {
  std::string scheme;  // lower case
  std::string host;
  std::uint16_t port = 0;
  bool port_given = false;
  std::string path;  // "/" when empty
  std::optional<std::string> query;

  /// The path and query as sent in the request line.
  [[nodiscard]] std::string target() const;
  /// The value of the Host header.
  [[nodiscard]] std::string host_header() const;
};

/// Parses "scheme://host[:port][/path][?query]" for the schemes "ws" and
/// "wss" (no user info, no fragment); nothing for anything else.
[[nodiscard]] std::optional<WsUrl> parse_ws_url(std::string_view text);

/// An upgrade request: where it goes and the headers added to the standard
/// ones (Host, Connection, Upgrade, Sec-WebSocket-Version, Sec-WebSocket-Key).
struct DesktopWsRequest {
  WsUrl url;
  std::vector<std::pair<std::string, std::string>> headers;
};

/// The request with "authorization: <scheme> <credential>" and, when given,
/// "x-quellmar-device-id". Errors, in this order: "WebSocket 认证凭据为空",
/// "WebSocket 连接地址无效", "WebSocket 认证凭据无效", "设备标识格式无效".
[[nodiscard]] Result<DesktopWsRequest> desktop_ws_request(std::string_view url, std::string_view scheme,
                                                          std::string_view credential,
                                                          std::optional<std::string_view> device_id);

/// How long a connect to another desktop may take.
inline constexpr std::chrono::seconds kDesktopConnectTime{10};

/// What a time-limited connect ended with.
struct DesktopConnectOutcome {
  /// The open WebSocket; empty on failure.
  std::unique_ptr<WebSocketConnection> socket;
  /// The WebSocket client's error text when the connect failed.
  std::string error;
  /// The deadline passed first; the connect was abandoned.
  bool timed_out = false;
};

/// TCP to the URL's host and port, the TLS handshake with `tls` (the host as
/// server name), the upgrade request and its answer, all before `deadline`.
/// A certificate other than the pinned one fails with kFingerprintMismatch.
[[nodiscard]] awaitable<DesktopConnectOutcome> connect_desktop_socket(const DesktopWsRequest& request,
                                                                      std::shared_ptr<const PinnedTlsConfig> tls,
                                                                      std::chrono::steady_clock::time_point deadline);

/// The same connect, bounded by a deadline `limit` after the call.
[[nodiscard]] awaitable<DesktopConnectOutcome> with_connect_timeout(
    const DesktopWsRequest& request, std::shared_ptr<const PinnedTlsConfig> tls,
    std::chrono::steady_clock::duration limit = kDesktopConnectTime);

}  // namespace quellmar::gateway
