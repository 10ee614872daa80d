#pragma once
// The gateway's TLS identity: a self-signed P-256 certificate and its key,
// kept in "gateway-tls-cert.der" and "gateway-tls-key.der" so that it stays the
// same from one start to the next, and the SHA-256 fingerprint that devices
// pin. Only a missing file leads to a new identity; a damaged one is reported,
// never replaced.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/runtime.hpp"

struct ssl_ctx_st;

namespace quellmar::gateway {

inline constexpr std::string_view kCertificateFile = "gateway-tls-cert.der";
inline constexpr std::string_view kKeyFile = "gateway-tls-key.der";
/// The one DNS name in a generated certificate; devices check only the pin.
inline constexpr std::string_view kCertificateHostName = "quellmar.local";

/// A TLS server configuration (an OpenSSL context), shared by every server
/// task of one gateway.
class TlsServerConfig {
 public:
  explicit TlsServerConfig(ssl_ctx_st* adopted);
  ~TlsServerConfig();
  TlsServerConfig(const TlsServerConfig&) = delete;
  TlsServerConfig& operator=(const TlsServerConfig&) = delete;
  /// The context; the caller takes its own reference when it keeps it.
  [[nodiscard]] ssl_ctx_st* native() const { return ctx_; }

 private:
  ssl_ctx_st* ctx_;
};

struct GatewayIdentity {
  std::shared_ptr<TlsServerConfig> tls;
  std::string certificate_der;
  std::string certificate_sha256;
};

/// A new key pair and self-signed certificate, as DER (the key as
/// unencrypted PKCS#8). The error is OpenSSL's text.
struct GeneratedIdentity {
  std::string certificate_der;
  std::string key_der;
};
[[nodiscard]] Result<GeneratedIdentity> generate_identity();

/// SHA-256 of the bytes in base64url without padding (43 characters).
[[nodiscard]] std::string certificate_sha256(std::string_view der);

/// The server configuration from a certificate and key in DER: TLS 1.2 and
/// 1.3, no client certificates, ALPN "h2" then "http/1.1". "网关 TLS 证书无效: " and the
/// library's text when either is refused or they do not belong together.
[[nodiscard]] Result<std::shared_ptr<TlsServerConfig>> tls_server_config(std::string_view certificate_der,
                                                                         std::string_view key_der);

/// Whether both files can be read as a certificate and a private key that do
/// not belong together.
[[nodiscard]] bool identity_files_disagree(std::string_view certificate_der, std::string_view key_der);

/// Loads the identity of `data_dir`, making and storing a new one when a file
/// is missing or the key belongs to another certificate, and builds the server configuration (file work on the blocking
/// pool). The key file is created with mode 0600.
[[nodiscard]] awaitable<Result<GatewayIdentity>> load_gateway_identity(core::Runtime& runtime,
                                                                       Result<std::filesystem::path> data_dir);

}  // namespace quellmar::gateway
