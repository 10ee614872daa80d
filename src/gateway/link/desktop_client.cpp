/*
 * Prepares the client side of a WebSocket connection to the desktop: the parsed address, the
 * request headers and a TLS context bound to one certificate. A pin in base64url becomes 32 bytes,
 * which a PinnedCertificateVerifier holds and OpenSSL's verify callback consults during the
 * handshake. PinnedTlsConfig owns both the context and the verifier, because the context keeps
 * only a raw pointer to the latter. The request and the configuration then meet in
 * with_connect_timeout, which passes them on with a deadline.
 */
#include "gateway/link/desktop_client.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace quellmar::gateway {

namespace {

// Gives the 6-bit value, or -1 for other characters. "+", "/" and "=" are among those, so standard
// Base64 spellings and padding fail.
int base64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Base64url without padding; a lone trailing character or non-zero unused
// bits are refused, so every byte string has exactly one accepted spelling.
std::optional<std::string> decode_base64url(std::string_view text) {
  // A remainder of one character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    const int v = base64url_value(c);
    if (v < 0) return std::nullopt;
    // Consumed bits are not cleared; they shift out of the top of the unsigned buffer. At most 12
    // bits are still pending at this point.
    buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  // "QQ" decodes to 0x41 with four zero bits left over and passes; "QR" gives the same byte but
  // leaves 0001 and is refused.
  if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string openssl_error_text() {
  // Takes the oldest queued error, then empties the queue so that a later failure does not report
  // a stale one.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Replaces the whole chain check: only the leaf's digest counts.
int verify_pinned_certificate(X509_STORE_CTX* store, void* arg) {
  const auto* verifier = static_cast<const PinnedCertificateVerifier*>(arg);
  // A borrowed pointer: the store context keeps ownership, so it is not freed here.
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf != nullptr) {
    // Passing a null pointer makes i2d_X509 allocate the buffer, which is why OPENSSL_free must
    // follow once the digest is checked.
    unsigned char* der = nullptr;
    const int len = i2d_X509(leaf, &der);
    if (len > 0) {
      const bool ok =
          verifier->accepts(std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len)));
      OPENSSL_free(der);
      if (ok) {
        X509_STORE_CTX_set_error(store, X509_V_OK);
        return 1;
      }
    }
  }
  // Reached when there is no leaf, when encoding fails or when the digest differs, so each of
  // these ends in a refusal.
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// Refuses control characters other than tab. CR and LF are among them, so a value cannot end its
// header line and begin another. Bytes from 0x80 up pass; without the unsigned cast they could be
// negative and count as control characters.
bool header_value_allowed(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

}  // namespace

bool PinnedCertificateVerifier::accepts(std::string_view certificate_der) const {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The length is compared before the bytes, so the comparison below cannot read past the stored
  // digest.
  if (EVP_Digest(certificate_der.data(), certificate_der.size(), digest, &len, EVP_sha256(), nullptr) != 1 ||
      len != certificate_sha256.size()) {
    return false;
  }
  // CRYPTO_memcmp takes the same time wherever the first difference lies.
  return CRYPTO_memcmp(digest, certificate_sha256.data(), len) == 0;
}

// Takes ownership of ctx, which the caller must not free afterwards. The verifier lives on the
// heap so that the address given to OpenSSL stays fixed.
PinnedTlsConfig::PinnedTlsConfig(SSL_CTX* ctx, PinnedCertificateVerifier verifier)
    : ctx_(ctx), verifier_(std::make_unique<PinnedCertificateVerifier>(verifier)) {
  SSL_CTX_set_cert_verify_callback(ctx_, &verify_pinned_certificate, verifier_.get());
}

// The destructor body runs before the members are destroyed, so this reference to the context is
// dropped while the verifier still exists.
PinnedTlsConfig::~PinnedTlsConfig() { SSL_CTX_free(ctx_); }

// A valid pin is 43 characters: 258 bits, of which 256 form the 32 bytes and the last 2 must be
// zero. Well-formed text of another size, such as "AAAA" (3 bytes), gets the length error instead.
Result<std::array<std::uint8_t, 32>> decode_certificate_pin(std::string_view pin) {
  auto bytes = decode_base64url(pin);
  if (!bytes) return Error{"桌面端证书指纹无效"};
  if (bytes->size() != 32) return Error{"桌面端证书指纹长度无效"};
  std::array<std::uint8_t, 32> out{};
  std::memcpy(out.data(), bytes->data(), out.size());
  return out;
}

Result<std::shared_ptr<const PinnedTlsConfig>> pinned_tls_config(std::string_view certificate_sha256) {
  auto pin = decode_certificate_pin(certificate_sha256);
  if (!pin) return std::move(pin).take_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return Error{"无法初始化 TLS: " + openssl_error_text()};
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    // No PinnedTlsConfig owns the context yet, so this path has to free it by hand.
    SSL_CTX_free(ctx);
    return Error{"无法初始化 TLS: " + openssl_error_text()};
  }
  // The handshake fails when the callback refuses; the callback is the only check.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // The lifetime of the verifier (the callback's argument) must cover every
  // SSL made from this context: connections keep the configuration alive.
  return std::shared_ptr<const PinnedTlsConfig>(
      std::make_shared<PinnedTlsConfig>(ctx, PinnedCertificateVerifier{*pin}));
}

// A query that is present but empty still keeps its "?".
std::string WsUrl::target() const { return query ? path + "?" + *query : path; }

std::string WsUrl::host_header() const {
  // The host is stored without brackets, so a colon in it marks an IPv6 address that needs them
  // back: host "::1" with given port 8443 becomes "[::1]:8443".
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port_given) h += ":" + std::to_string(port);
  return h;
}

std::optional<WsUrl> parse_ws_url(std::string_view text) {
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  WsUrl url;
  for (char c : text.substr(0, scheme_end)) url.scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  if (url.scheme != "ws" && url.scheme != "wss") return std::nullopt;
  std::string_view rest = text.substr(scheme_end + 3);
  if (rest.find('#') != std::string_view::npos) return std::nullopt;
  const auto authority_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view port_text;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    // A closing bracket at index 1 means "[]", an empty host.
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    url.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port_text = after.substr(1);
      url.port_given = true;
    }
  } else {
    // Splitting at the last colon leaves "a:b" as the host of "a:b:1", which the colon check below
    // refuses; IPv6 addresses therefore need brackets. Without a colon, substr takes the whole
    // authority.
    const auto colon = authority.rfind(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      url.port_given = true;
    }
    if (url.host.empty() || url.host.find(':') != std::string::npos) return std::nullopt;
  }
  for (char c : url.host) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F || c == '/' || c == '\\' || c == '[' || c == ']') return std::nullopt;
  }
  url.port = url.scheme == "wss" ? 443 : 80;
  if (url.port_given) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // from_chars stops at the first non-digit, so the end check is what refuses "80x". A colon
    // with nothing after it is refused too.
    if (port_text.empty() || ec != std::errc{} || end != port_text.data() + port_text.size() || value > 65535) {
      return std::nullopt;
    }
    url.port = static_cast<std::uint16_t>(value);
  }
  const auto query_start = tail.find('?');
  url.path = std::string(tail.substr(0, query_start));
  if (query_start != std::string_view::npos) url.query = std::string(tail.substr(query_start + 1));
  if (url.path.empty()) url.path = "/";
  for (char c : url.target()) {
    const auto b = static_cast<unsigned char>(c);
    // A space or line break here would split the HTTP request line.
    if (b <= 0x20 || b == 0x7F) return std::nullopt;
  }
  return url;
}

Result<DesktopWsRequest> desktop_ws_request(std::string_view url, std::string_view scheme, std::string_view credential,
                                            std::optional<std::string_view> device_id) {
  // Checked on its own, because the joined "<scheme> " would pass the header check even without a
  // credential.
  if (credential.empty()) return Error{"WebSocket 认证凭据为空"};
  auto parsed = parse_ws_url(url);
  if (!parsed) return Error{"WebSocket 连接地址无效"};
  DesktopWsRequest request{std::move(*parsed), {}};
  std::string authorization = std::string(scheme) + " " + std::string(credential);
  if (!header_value_allowed(authorization)) return Error{"WebSocket 认证凭据无效"};
  request.headers.emplace_back("authorization", std::move(authorization));
  if (device_id) {
    // Only header syntax is checked here, not the 64-digit form of a device id.
    if (!header_value_allowed(*device_id)) return Error{"设备标识格式无效"};
    request.headers.emplace_back("x-quellmar-device-id", std::string(*device_id));
  }
  return request;
}

// Turns the relative limit into one fixed deadline. The request is held by reference across the
// suspension, so it must outlive the awaited call.
awaitable<DesktopConnectOutcome> with_connect_timeout(const DesktopWsRequest& request,
                                                      std::shared_ptr<const PinnedTlsConfig> tls,
                                                      std::chrono::steady_clock::duration limit) {
  co_return co_await connect_desktop_socket(request, std::move(tls), std::chrono::steady_clock::now() + limit);
}

}  // namespace quellmar::gateway
