/*
 * Provides the certificate and private key the gateway presents over TLS, kept as two DER files in
 * its data directory. load_gateway_identity reads both, makes and stores a new self-signed pair
 * when either is missing or the two do not match, then builds the TLS server context and a digest
 * of the certificate. File access, key generation and context building all go through
 * run_blocking, and every failure comes back as a Result error. The OpenSSL error queue is state
 * shared by these steps, so it is read and emptied around them.
 */
#include "gateway/server/identity.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <optional>

#include "core/files.hpp"
#include "gateway/file_io.hpp"

namespace quellmar::gateway {

namespace {

// Takes the oldest entry of this thread's OpenSSL queue and drops the rest, so a later failure is
// not reported with a stale reason. Call it right after the failing call.
std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS library error";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

// Free is a template argument, so the deleter holds no state and the pointer types below stay the
// size of a raw pointer.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using CtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX, SSL_CTX_free>>;

// HTTP/2 when the client offers it, else HTTP/1.1; a client that offers
// neither goes on without ALPN and is answered in HTTP/1.1 if it can.
int select_protocol(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
                    void*) {
  // ALPN wire format: each name follows its length byte, 2 for "h2" and 8 for "http/1.1". A new
  // entry needs a matching length. The order is the server's preference, and static storage keeps
  // the bytes valid after the callback returns.
  static const unsigned char kServed[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, kServed, sizeof kServed, in, inlen) == OPENSSL_NPN_NEGOTIATED) {
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// i2d_X509 allocates the buffer because der starts null, so it must be released with OPENSSL_free.
// An empty string means encoding failed; generate_identity checks for that.
std::string der_of_certificate(X509* cert) {
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

}  // namespace

// Takes over the caller's reference to the context, which the destructor releases.
TlsServerConfig::TlsServerConfig(ssl_ctx_st* adopted) : ctx_(adopted) {}
TlsServerConfig::~TlsServerConfig() { SSL_CTX_free(ctx_); }

Result<GeneratedIdentity> generate_identity() {
  auto fail = [](std::string_view what) { return Error{std::string(what) + openssl_error_text()}; };
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return fail("");
  X509Ptr cert(X509_new());
  if (!cert) return fail("");
  // The version field counts from zero: 2 means X.509 v3, which the extension added below
  // requires.
  X509_set_version(cert.get(), 2);
  // A random positive serial; the value carries no meaning.
  unsigned char serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) return fail("");
  // Clearing the top bit (0xff becomes 0x7f) keeps the DER integer within 16 bytes, with no
  // leading zero octet.
  serial_bytes[0] &= 0x7f;
  std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>> serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
  if (!serial || BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) return fail("");
  // The validity window is fixed, so it does not depend on the local clock. This setter picks the
  // time encoding certificates require: UTCTime through 2049, GeneralizedTime after.
  if (ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "19750101000000Z") != 1) return fail("");
  if (ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "40960101000000Z") != 1) return fail("");
  // Points into the certificate, which keeps ownership; it must not be freed here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  const std::string host(kCertificateHostName);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1,
                             0);
  // Issuer equals subject, as a self-signed certificate needs; set it only after the CN is in the
  // name.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  const std::string san = "DNS:" + host;
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san.c_str());
  if (ext == nullptr) return fail("");
  // The certificate stores its own copy, so the extension is freed here.
  X509_add_ext(cert.get(), ext, -1);
  X509_EXTENSION_free(ext);
  // The signature covers every field set above, so any further change to the certificate belongs
  // before this line.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return fail("");

  GeneratedIdentity out;
  out.certificate_der = der_of_certificate(cert.get());
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>> p8(
      EVP_PKEY2PKCS8(key.get()));
  if (!p8) return fail("");
  unsigned char* der = nullptr;
  const int n = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der);
  if (n <= 0 || out.certificate_der.empty()) return fail("");
  out.key_der.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  // Wipes the buffer before freeing it, since it holds the unencrypted private key.
  OPENSSL_clear_free(der, static_cast<std::size_t>(n));
  return out;
}

// Unpadded base64url of the SHA-256 of the DER bytes: 32 digest bytes encode to 44 characters, and
// dropping the one '=' leaves 43.
std::string certificate_sha256(std::string_view der) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest);
  unsigned char encoded[64];
  const int n = EVP_EncodeBlock(encoded, digest, sizeof digest);
  std::string out(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

Result<std::shared_ptr<TlsServerConfig>> tls_server_config(std::string_view certificate_der, std::string_view key_der) {
  const std::string prefix = "网关 TLS 证书无效: ";
  // Leftovers from earlier calls on this thread would otherwise show up in the messages below.
  ERR_clear_error();
  CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return Error{prefix + openssl_error_text()};
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_alpn_select_cb(ctx.get(), select_protocol, nullptr);

  // d2i_X509 advances the pointer it is given, hence a local one.
  const auto* cert_bytes = reinterpret_cast<const unsigned char*>(certificate_der.data());
  X509Ptr cert(d2i_X509(nullptr, &cert_bytes, static_cast<long>(certificate_der.size())));
  if (!cert) return Error{prefix + openssl_error_text()};
  const auto* key_bytes = reinterpret_cast<const unsigned char*>(key_der.data());
  PkeyPtr key(d2i_AutoPrivateKey(nullptr, &key_bytes, static_cast<long>(key_der.size())));
  if (!key) return Error{prefix + openssl_error_text()};
  if (SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1) return Error{prefix + openssl_error_text()};
  if (SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1) return Error{prefix + openssl_error_text()};
  if (SSL_CTX_check_private_key(ctx.get()) != 1) return Error{prefix + openssl_error_text()};
  // The context holds its own references to certificate and key; release() passes the context
  // itself to TlsServerConfig, so it is freed once.
  return std::make_shared<TlsServerConfig>(ctx.release());
}

// True only when both parse and do not belong together. Input that does not parse gives false, so
// load_gateway_identity keeps the files and tls_server_config reports the error.
bool identity_files_disagree(std::string_view certificate_der, std::string_view key_der) {
  const auto* cert_bytes = reinterpret_cast<const unsigned char*>(certificate_der.data());
  X509Ptr cert(d2i_X509(nullptr, &cert_bytes, static_cast<long>(certificate_der.size())));
  const auto* key_bytes = reinterpret_cast<const unsigned char*>(key_der.data());
  PkeyPtr key(d2i_AutoPrivateKey(nullptr, &key_bytes, static_cast<long>(key_der.size())));
  const bool disagree = cert && key && X509_check_private_key(cert.get(), key.get()) != 1;
  ERR_clear_error();
  return disagree;
}

awaitable<Result<GatewayIdentity>> load_gateway_identity(core::Runtime& runtime,
                                                         Result<std::filesystem::path> data_dir) {
  if (!data_dir) co_return Error{"无法确定网关 TLS 证书目录: " + data_dir.error()};
  const std::filesystem::path cert_path = *data_dir / std::string(kCertificateFile);
  const std::filesystem::path key_path = *data_dir / std::string(kKeyFile);
  // Both files are read even when the first read fails.
  auto read_both = [cert_path, key_path] {
    return std::make_pair(read_optional_file(cert_path), read_optional_file(key_path));
  };
  auto [cert_read, key_read] = co_await runtime.run_blocking(std::move(read_both));

  std::string certificate;
  std::string key;
  // A successful read without a value means the file is absent, which is kept apart from a failed
  // read: absence leads to generation.
  const bool cert_missing = cert_read.ok() && !cert_read->has_value();
  const bool key_missing = key_read.ok() && !key_read->has_value();
  bool generate = false;
  if (cert_read.ok() && !cert_missing) {
    if (key_read.ok() && !key_missing) {
      certificate = std::move(**cert_read);
      key = std::move(**key_read);
      // A key of another certificate (a start that ended between writing the
      // two) is as good as none: both are made anew.
      generate = identity_files_disagree(certificate, key);
    } else if (key_missing) {
      generate = true;
    } else {
      // The certificate is there but the key could not be read: stop rather than replace a pair
      // that may be intact.
      co_return Error{"无法读取网关 TLS 证书: " + key_read.error()};
    }
  } else if (cert_missing) {
    generate = true;
  } else if (key_missing) {
    // Without its key the unreadable certificate is of no use, so a new pair is made.
    generate = true;
  } else {
    co_return Error{"无法读取网关 TLS 证书: " + cert_read.error()};
  }

  if (generate) {
    auto make = [] { return generate_identity(); };
    auto made = co_await runtime.run_blocking(std::move(make));
    if (!made) co_return Error{"无法生成网关 TLS 证书: " + made.error()};
    certificate = made->certificate_der;
    key = made->key_der;
    auto store = [cert_path, key_path, certificate, key]() -> Result<void> {
      auto dir = make_directories(cert_path.parent_path());
      if (!dir) return Error{"无法创建网关 TLS 证书目录: " + dir.error()};
      // The certificate goes first. A stop before the key is written leaves a missing or
      // mismatched key, and either makes the next start generate again.
      auto cert_written = write_file_atomic(cert_path, certificate, 0644);
      if (!cert_written) return Error{"无法保存网关 TLS 证书: " + cert_written.error()};
      // Created 0600 from the start: the key is never readable by others.
      auto key_written = write_file_atomic(key_path, key, 0600);
      if (!key_written) return Error{"无法保存网关 TLS 私钥: " + key_written.error()};
      return {};
    };
    auto stored = co_await runtime.run_blocking(std::move(store));
    // A pair that could not be stored is not used; otherwise the digest would change at the next
    // start.
    if (!stored) co_return std::move(stored).take_error();
  }

  auto build = [certificate, key] { return tls_server_config(certificate, key); };
  auto config = co_await runtime.run_blocking(std::move(build));
  if (!config) co_return std::move(config).take_error();
  GatewayIdentity identity;
  identity.tls = std::move(config).value();
  // The digest must be taken before the next line moves the certificate away.
  identity.certificate_sha256 = certificate_sha256(certificate);
  identity.certificate_der = std::move(certificate);
  co_return identity;
}

}  // namespace quellmar::gateway
