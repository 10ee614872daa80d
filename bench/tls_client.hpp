#pragma once
// The benchmarks' client side of the gateway: a blocking TLS connection to
// 127.0.0.1 (OpenSSL on a plain socket, one per thread), HTTP/1.1 answers
// with a Content-Length body, and a WebSocket as a phone speaks it (the
// upgrade, masked frames out, pings answered while reading). Every read is
// bounded by the socket's receive time limit.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quellmar::bench {

/// A TCP connection to 127.0.0.1:`port` without Nagle's delay; -1 when refused.
inline int connect_loopback(unsigned short port, int receive_limit_seconds = 10) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval timeout{receive_limit_seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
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

/// A client context that takes any certificate (callers pin it with
/// `peer_certificate_sha256`); without session resumption, so every
/// connection makes a full handshake.
inline SSL_CTX* make_client_context() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  // Every record already arrived is taken with one read from the socket:
  // a server that sends one small record per message costs its clients one
  // system call per buffer, not two per message.
  SSL_CTX_set_read_ahead(ctx, 1);
  return ctx;
}

/// Writes all of `data` on a blocking connection; false when the connection fails.
inline bool write_all(SSL* ssl, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const int n = SSL_write(ssl, data.data() + done, static_cast<int>(data.size() - done));
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

class TlsConnection {
 public:
  TlsConnection() = default;
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;
  ~TlsConnection() { close(); }

  /// Connects and completes the handshake.
  bool open(SSL_CTX* ctx, unsigned short port, int receive_limit_seconds = 10) {
    fd_ = connect_loopback(port, receive_limit_seconds);
    if (fd_ < 0) return false;
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    return SSL_connect(ssl_) == 1;
  }

  void shutdown() {
    if (ssl_ != nullptr) SSL_shutdown(ssl_);
  }

  void close() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    ssl_ = nullptr;
    fd_ = -1;
  }

  bool write(const std::string& data) { return write_all(ssl_, data); }

  /// Appends what arrives next to `buffer`; false at the end or the time limit.
  bool read_some(std::string& buffer) {
    char chunk[64 * 1024];
    const int n = SSL_read(ssl_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  /// The SHA-256 of the server's certificate (DER) in URL-safe base64
  /// without padding: the form the gateway publishes as its fingerprint.
  [[nodiscard]] std::string peer_certificate_sha256() const {
    X509* cert = SSL_get1_peer_certificate(ssl_);
    if (cert == nullptr) return {};
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert, &der);
    X509_free(cert);
    if (length <= 0) return {};
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(der, static_cast<std::size_t>(length), digest);
    OPENSSL_free(der);
    unsigned char text[64];
    const int written = EVP_EncodeBlock(text, digest, sizeof digest);
    std::string out(reinterpret_cast<char*>(text), static_cast<std::size_t>(written));
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    out.erase(std::remove(out.begin(), out.end(), '='), out.end());
    return out;
  }

 private:
  int fd_ = -1;
  SSL* ssl_ = nullptr;
};

/// One HTTP/1.1 response with a Content-Length body, taken from the front of
/// `buffer` (reading more as needed): its body size when the status is 200,
/// else -1 (also when the connection ended).
inline long read_http_response(TlsConnection& connection, std::string& buffer) {
  // The head is looked for until found, then only the body's length is
  // waited for: a large body is not searched again at every read.
  std::size_t head_end = std::string::npos;
  std::size_t total = 0;
  bool ok = false;
  for (;;) {
    if (head_end == std::string::npos) {
      head_end = buffer.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::string head = buffer.substr(0, head_end);
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto at = head.find("content-length:");
        const std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 15));
        total = head_end + 4 + length;
        ok = head.rfind("http/1.1 200", 0) == 0;
      }
    }
    if (head_end != std::string::npos && buffer.size() >= total) {
      buffer.erase(0, total);
      return ok ? static_cast<long>(total - head_end - 4) : -1;
    }
    if (!connection.read_some(buffer)) return -1;
  }
}

/// Up to `count` connections open at once, each asked "/health" and kept:
/// fewer when the server stops answering.
inline std::vector<std::unique_ptr<TlsConnection>> open_health_connections(SSL_CTX* tls, unsigned short port,
                                                                           int count) {
  std::vector<std::unique_ptr<TlsConnection>> open;
  for (int i = 0; i < count; ++i) {
    auto connection = std::make_unique<TlsConnection>();
    if (!connection->open(tls, port)) break;
    std::string buffer;
    if (!connection->write("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") ||
        read_http_response(*connection, buffer) < 0) {
      break;
    }
    open.push_back(std::move(connection));
  }
  return open;
}

/// A WebSocket over a TLS connection, as the client side.
class WsClient {
 public:
  struct Message {
    enum class Kind { text, binary, closed, failed } kind = Kind::failed;
    std::string data;
  };

  /// Connects, upgrades `path` with the extra headers and answers whether the
  /// server switched protocols (101).
  bool open(SSL_CTX* ctx, unsigned short port, const std::string& path,
            const std::vector<std::pair<std::string, std::string>>& headers, int receive_limit_seconds = 10) {
    if (!connection_.open(ctx, port, receive_limit_seconds)) return false;
    unsigned char nonce[16];
    RAND_bytes(nonce, sizeof nonce);
    unsigned char key[32];
    const int key_length = EVP_EncodeBlock(key, nonce, sizeof nonce);
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                          "Sec-WebSocket-Key: " +
                          std::string(reinterpret_cast<char*>(key), static_cast<std::size_t>(key_length)) + "\r\n";
    for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
    request += "\r\n";
    if (!connection_.write(request)) return false;
    for (;;) {
      const auto head_end = buffer_.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        status_ = buffer_.size() > 12 ? std::atoi(buffer_.substr(9, 3).c_str()) : 0;
        buffer_.erase(0, head_end + 4);
        return status_ == 101;
      }
      if (!connection_.read_some(buffer_)) return false;
    }
  }

  /// The HTTP status of the upgrade's answer (101 when it was accepted).
  [[nodiscard]] int status() const { return status_; }
  [[nodiscard]] TlsConnection& connection() { return connection_; }

  bool send_text(const std::string& text) { return send_frame(0x1, text); }

  /// The next whole message; pings are answered on the way, pongs skipped.
  Message read() {
    std::string message;
    int kind = 0;
    for (;;) {
      std::size_t header = 2;
      if (!fill(header)) return {};
      const auto byte = [this](std::size_t i) { return static_cast<unsigned char>(buffer_[start_ + i]); };
      const bool fin = (byte(0) & 0x80) != 0;
      const int opcode = byte(0) & 0x0F;
      const bool masked = (byte(1) & 0x80) != 0;
      std::uint64_t length = byte(1) & 0x7F;
      if (length == 126) header += 2;
      if (length == 127) header += 8;
      if (masked) header += 4;
      if (!fill(header)) return {};
      if (length == 126) length = (std::uint64_t{byte(2)} << 8) | byte(3);
      if (length == 127) {
        length = 0;
        for (int i = 0; i < 8; ++i) length = (length << 8) | byte(2 + static_cast<std::size_t>(i));
      }
      if (!fill(header + length)) return {};
      std::string payload = buffer_.substr(start_ + header, length);
      if (masked) {
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= buffer_[start_ + header - 4 + (i % 4)];
      }
      // Taken by moving past it: what follows is moved to the front only
      // when more must be read, not once per message.
      start_ += header + length;
      if (opcode == 0x8) return {Message::Kind::closed, std::move(payload)};
      if (opcode == 0x9) {
        if (!send_frame(0xA, payload)) return {};
        continue;
      }
      if (opcode == 0xA) continue;
      if (opcode != 0x0) kind = opcode;
      message += payload;
      if (fin) return {kind == 0x2 ? Message::Kind::binary : Message::Kind::text, std::move(message)};
    }
  }

  void close() {
    send_frame(0x8, std::string("\x03\xE8", 2));
    connection_.shutdown();
    connection_.close();
  }

 private:
  bool fill(std::size_t size) {
    if (buffer_.size() - start_ >= size) return true;
    buffer_.erase(0, start_);
    start_ = 0;
    while (buffer_.size() < size) {
      if (!connection_.read_some(buffer_)) return false;
    }
    return true;
  }

  bool send_frame(int opcode, const std::string& payload) {
    std::string frame;
    frame.push_back(static_cast<char>(0x80 | opcode));
    const std::size_t n = payload.size();
    if (n < 126) {
      frame.push_back(static_cast<char>(0x80 | n));
    } else if (n < 65536) {
      frame.push_back(static_cast<char>(0x80 | 126));
      frame.push_back(static_cast<char>(n >> 8));
      frame.push_back(static_cast<char>(n & 0xFF));
    } else {
      frame.push_back(static_cast<char>(0x80 | 127));
      for (int i = 7; i >= 0; --i) frame.push_back(static_cast<char>((std::uint64_t{n} >> (8 * i)) & 0xFF));
    }
    unsigned char mask[4];
    RAND_bytes(mask, sizeof mask);
    frame.append(reinterpret_cast<char*>(mask), 4);
    for (std::size_t i = 0; i < n; ++i) frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    return connection_.write(frame);
  }

  TlsConnection connection_;
  std::string buffer_;
  std::size_t start_ = 0;  // where the unread part of buffer_ begins
  int status_ = 0;
};

}  // namespace quellmar::bench
