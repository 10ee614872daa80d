/*
 * Opens loopback sockets and runs OpenSSL over them in blocking mode, with the socket time-outs as
 * the only bound on waiting. TlsClient::connect builds socket, context and SSL object in that
 * order, and the destructor releases whatever part exists, so each early return cleans up after
 * itself. The reading methods share buffered_: read_response leaves surplus bytes there, and
 * read_all and read_some hand those out before touching the connection. The two free functions at
 * the end wrap a whole exchange in one call and report a failed connection as text.
 */
#include "tls_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "gateway/server/identity.hpp"

namespace quellmar::gateway::testing {

namespace {}  // namespace

int connect_loopback(unsigned short port, std::uint8_t source_last_byte, std::chrono::milliseconds socket_time) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Splits milliseconds into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. A zero
  // timeval means no time-out to the kernel, so a socket_time of 0 would let reads block forever.
  timeval timeout{static_cast<time_t>(socket_time.count() / 1000),
                  static_cast<suseconds_t>(socket_time.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  if (source_last_byte != 1) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(0x7F000000u | source_last_byte);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

namespace {

// The pin check: the whole decision is the fingerprint of the end-entity
// certificate; the chain, names and dates are not looked at.
int verify_pin(int, X509_STORE_CTX* store) {
  // This is the end-entity certificate at whatever depth the callback is called, so repeated calls
  // for one chain reach the same answer. OpenSSL's own verdict, the unnamed first argument, is
  // ignored.
  X509* cert = X509_STORE_CTX_get0_cert(store);
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const auto* pin = static_cast<const std::string*>(SSL_get_app_data(ssl));
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, hence the OPENSSL_free once the
  // fingerprint is taken.
  const int n = i2d_X509(cert, &der);
  if (n <= 0) return 0;
  const std::string fingerprint = certificate_sha256(std::string_view(reinterpret_cast<char*>(der), n));
  OPENSSL_free(der);
  return pin != nullptr && fingerprint == *pin ? 1 : 0;
}

}  // namespace

TlsClient::~TlsClient() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  // SSL_set_fd does not hand over ownership of the descriptor, so SSL_free leaves it open and it
  // has to be closed here.
  if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1 and null pointers so that its destructor releases nothing; connect
// relies on this when it moves the finished client into the optional.
TlsClient::TlsClient(TlsClient&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      ctx_(std::exchange(o.ctx_, nullptr)),
      ssl_(std::exchange(o.ssl_, nullptr)),
      buffered_(std::move(o.buffered_)),
      closed_(o.closed_) {}

std::optional<TlsClient> TlsClient::connect(unsigned short port, const TlsClientOptions& options, std::string* error) {
  static thread_local std::string pin_storage;
  TlsClient client;
  client.fd_ = connect_loopback(port, options.source_last_byte, options.socket_time);
  if (client.fd_ < 0) {
    if (error) *error = "connect failed";
    return std::nullopt;
  }
  client.ctx_ = SSL_CTX_new(TLS_client_method());
  if (options.min_version) SSL_CTX_set_min_proto_version(client.ctx_, options.min_version);
  if (options.max_version) SSL_CTX_set_max_proto_version(client.ctx_, options.max_version);
  // OpenSSL's default security level can refuse protocol versions below TLS 1.2 even when the
  // minimum allows them, so level 0 is needed to offer them. Only min_version triggers this;
  // lowering max_version alone does not.
  if (options.min_version && options.min_version < TLS1_2_VERSION) SSL_CTX_set_security_level(client.ctx_, 0);
  if (options.pin) {
    SSL_CTX_set_verify(client.ctx_, SSL_VERIFY_PEER, verify_pin);
  } else {
    SSL_CTX_set_verify(client.ctx_, SSL_VERIFY_NONE, nullptr);
  }
  if (!options.alpn.empty()) {
    SSL_CTX_set_alpn_protos(client.ctx_, reinterpret_cast<const unsigned char*>(options.alpn.data()),
                            static_cast<unsigned>(options.alpn.size()));
  }
  client.ssl_ = SSL_new(client.ctx_);
  if (options.pin) {
    // The SSL object stores just a pointer, which verify_pin reads during the handshake. Storage
    // outside the client keeps that pointer valid when the client is moved; the next pinned
    // connect on this thread overwrites it.
    pin_storage = *options.pin;
    SSL_set_app_data(client.ssl_, &pin_storage);
  }
  SSL_set_fd(client.ssl_, client.fd_);
  SSL_set_tlsext_host_name(client.ssl_, "quellmar.local");
  // The error queue belongs to the thread, so old entries are dropped first or the message below
  // could describe an earlier failure. If the handshake fails without queueing an error, the
  // default text remains.
  ERR_clear_error();
  if (SSL_connect(client.ssl_) != 1) {
    if (error) {
      char buffer[256] = "handshake failed";
      if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, buffer, sizeof buffer);
      *error = buffer;
    }
    return std::nullopt;
  }
  return client;
}

bool TlsClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string TlsClient::read_all(std::size_t limit) {
  std::string out = std::move(buffered_);
  buffered_.clear();
  char buffer[16384];
  // The limit is tested before each read, not within it, so the result can exceed it by up to
  // 16383 bytes. A time-out ends the loop just as a close does.
  while (out.size() < limit) {
    const int n = SSL_read(ssl_, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::string TlsClient::read_some() {
  if (!buffered_.empty()) return std::exchange(buffered_, {});
  char buffer[16384];
  // A receive time-out shows up as EAGAIN, while an orderly close may not touch errno at all.
  // Clearing it first keeps a stale EAGAIN from making a closed connection look merely quiet.
  errno = 0;
  const int n = SSL_read(ssl_, buffer, sizeof buffer);
  if (n > 0) return std::string(buffer, static_cast<std::size_t>(n));
  if (errno != EAGAIN && errno != EWOULDBLOCK) closed_ = true;
  return {};
}

std::string TlsClient::read_response() {
  char buffer[16384];
  std::string& data = buffered_;
  std::size_t head_end = std::string::npos;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    const int n = SSL_read(ssl_, buffer, sizeof buffer);
    // Without a complete head, whatever arrived is returned and the buffer is left empty.
    if (n <= 0) return std::exchange(data, {});
    data.append(buffer, static_cast<std::size_t>(n));
  }
  std::size_t length = 0;
  std::string head = data.substr(0, head_end);
  // Header names are case-insensitive, so the search runs on a lowered copy and the returned bytes
  // keep their case.
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
    // The searched text is 17 characters long, counting the leading CR and LF, so the value starts
    // there; stoul skips the space before the digits.
    length = std::stoul(head.substr(at + 17));
  }
  // With head_end 40 and a length of 5 the response takes 49 bytes, the 4 being the blank-line
  // marker. If 60 bytes are buffered, the last 11 stay for the next call.
  const std::size_t total = head_end + 4 + length;
  while (data.size() < total) {
    const int n = SSL_read(ssl_, buffer, sizeof buffer);
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  std::string response = data.substr(0, std::min(total, data.size()));
  data.erase(0, response.size());
  return response;
}

std::string TlsClient::peer_certificate_der() const {
  // The get1 form returns a reference of our own, which X509_free gives back below.
  X509* cert = SSL_get1_peer_certificate(ssl_);
  if (cert == nullptr) return {};
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

std::string TlsClient::alpn_selected() const {
  const unsigned char* data = nullptr;
  unsigned length = 0;
  SSL_get0_alpn_selected(ssl_, &data, &length);
  return std::string(reinterpret_cast<const char*>(data), length);
}

std::string plain_exchange(unsigned short port, std::string_view bytes) {
  const int fd = connect_loopback(port);
  if (fd < 0) return "connect failed";
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string https_get(unsigned short port, std::string_view path, std::string_view extra_headers) {
  auto client = TlsClient::connect(port);
  if (!client) return "connect failed";
  // "Connection: close" makes the server end the connection, which is what stops read_all;
  // otherwise it would wait for the time-out. Each extra header must end in CRLF itself, because
  // only the blank line is added after them.
  std::string request = "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                        std::string(extra_headers) + "\r\n";
  client->send(request);
  return client->read_all();
}

}  // namespace quellmar::gateway::testing
