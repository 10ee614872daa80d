// The client side of another desktop's gateway: pins, upgrade requests, the
// pinned connect and the probe, against our own gateway on 127.0.0.1.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/random.hpp"
#include "gateway/link/desktop_client.hpp"
#include "gateway/link/probe.hpp"
#include "gateway/server/identity.hpp"
#include "gateway/server/server.hpp"
#include "gateway_fixture.hpp"
#include "support/test_time.hpp"

using namespace quellmar;
using namespace quellmar::gateway;
using namespace quellmar::gateway::testing;
using namespace std::chrono_literals;

namespace {

// 32 bytes are 256 bits, which takes 43 characters without padding: 42 characters carry 252 bits
// and the last one carries the remaining 4 above two zero bits.
constexpr std::string_view kSomePin = "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU";  // SHA-256 of ""

// Feeds each text through pinned_tls_config, then checks the decoded bytes of the good pin and the
// verifier built from them. Two messages are told apart: text that is no canonical base64url, and
// text that decodes cleanly but to a length other than 32 bytes.
TEST(CertificatePin, DecodesOnlyCanonicalBase64UrlOf32Bytes) {
  struct Case {
    std::string pin;
    std::string error;  // empty: accepted
  };
  // The accepted pin ends in U, value 20 or 010100, so its two spare bits are zero; V is 010101
  // and leaves a 1 there. The 42-character row holds 252 bits, which is 31 bytes and 4 bits over,
  // and so fails as malformed before its length matters. AAAA decodes to 3 bytes and fails on
  // length.
  const Case cases[] = {
      {std::string(kSomePin), ""},
      {std::string(kSomePin) + "=", "桌面端证书指纹无效"},
      {"47DEQpj8HBSa+/TImW-5JCeuQeRkm5NMpJWZG3hSuFU", "桌面端证书指纹无效"},  // standard alphabet
      {"47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFV", "桌面端证书指纹无效"},  // non-zero trailing bits
      {"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", "桌面端证书指纹长度无效"},  // hex: 48 bytes
      {"", "桌面端证书指纹长度无效"},
      {"AAAA", "桌面端证书指纹长度无效"},
      {"47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuF", "桌面端证书指纹无效"},  // 42 characters: bits left over
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pin);
    auto config = pinned_tls_config(c.pin);
    if (c.error.empty()) {
      EXPECT_TRUE(config.ok());
    } else {
      // Fatal on purpose: the next line reads error(), which has a meaning only when the result
      // failed.
      ASSERT_FALSE(config.ok());
      EXPECT_EQ(config.error(), c.error);
    }
  }
  // Checks both ends of the digest. The characters 4 and 7 are 111000 and 111011, whose first
  // eight bits are 0xE3; the final F and U, 000101 and 010100, give 0101 and 0101, which is 0x55.
  auto pin = decode_certificate_pin(kSomePin);
  ASSERT_TRUE(pin.ok());
  EXPECT_EQ((*pin)[0], 0xE3);
  EXPECT_EQ((*pin)[31], 0x55);
  // The pin is the digest of no bytes at all, so an empty certificate matches it, while a single
  // zero byte hashes to something else.
  PinnedCertificateVerifier verifier{*pin};
  EXPECT_TRUE(verifier.accepts(""));
  EXPECT_FALSE(verifier.accepts(std::string(1, '\0')));
}

// Checks how an address, scheme, credential and optional device id become a parsed URL and a
// header list. The lists are compared whole, so an extra header fails the test as much as a
// missing one.
TEST(DesktopWsRequest, AddsExactlyTheCredentialHeaders) {
  auto link = desktop_ws_request("wss://192.168.1.20:4100/ws", "Bearer", "tok", std::string_view("dev-1"));
  ASSERT_TRUE(link.ok()) << link.error();
  EXPECT_EQ(link->url.host, "192.168.1.20");
  EXPECT_EQ(link->url.port, 4100);
  EXPECT_EQ(link->url.target(), "/ws");
  EXPECT_EQ(link->url.host_header(), "192.168.1.20:4100");
  EXPECT_EQ(link->headers, (HeaderList{{"authorization", "Bearer tok"}, {"x-quellmar-device-id", "dev-1"}}));

  // An IPv6 host loses its brackets in url.host and gets them back in the Host header. Port 443 is
  // filled in when the address names none, and the Host header then leaves it out. Without a
  // device id there is no device header.
  auto pairing = desktop_ws_request("wss://[::1]/pair?x=1", "Quellmar-Pairing", "ticket", std::nullopt);
  ASSERT_TRUE(pairing.ok()) << pairing.error();
  EXPECT_EQ(pairing->url.host, "::1");
  EXPECT_EQ(pairing->url.port, 443);
  EXPECT_EQ(pairing->url.target(), "/pair?x=1");
  EXPECT_EQ(pairing->url.host_header(), "[::1]");
  EXPECT_EQ(pairing->headers, (HeaderList{{"authorization", "Quellmar-Pairing ticket"}}));

  struct Case {
    std::string url, credential;
    std::optional<std::string> device;
    std::string error;
  };
  // The first row has two faults and fixes which of them is reported; the other rows have one
  // fault each. Line breaks in a credential or device id must be refused, since they would end the
  // header line and start another.
  const Case cases[] = {
      {"not a url", "", std::nullopt, "WebSocket 认证凭据为空"},  // the credential is looked at first
      {"not a url", "t", std::nullopt, "WebSocket 连接地址无效"},
      {"https://h/ws", "t", std::nullopt, "WebSocket 连接地址无效"},
      {"wss:///ws", "t", std::nullopt, "WebSocket 连接地址无效"},
      {"wss://h:99999/ws", "t", std::nullopt, "WebSocket 连接地址无效"},
      {"wss://h/ws", "a\nb", std::nullopt, "WebSocket 认证凭据无效"},
      {"wss://h/ws", "a\x7f", std::nullopt, "WebSocket 认证凭据无效"},
      {"wss://h/ws", "t", std::string("d\r\nx: y"), "设备标识格式无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " / " + c.credential);
    // The view points into the case's own string, which outlives the call below.
    std::optional<std::string_view> device;
    if (c.device) device = *c.device;
    auto request = desktop_ws_request(c.url, "Bearer", c.credential, device);
    ASSERT_FALSE(request.ok());
    EXPECT_EQ(request.error(), c.error);
  }
  // A tab is the control character that passes; newline and DEL are refused in the table above.
  EXPECT_TRUE(desktop_ws_request("wss://h/ws", "Bearer", "a\tb", std::nullopt).ok());
}

// A TCP port on 127.0.0.1 that accepts connections (the kernel completes
// them) and never says a word.
struct SilentListener {
  // Binds to port 0, so the kernel picks a free port, and reads the chosen number back with
  // getsockname. Since accept is never called, a client's TCP connect succeeds and its TLS
  // handshake then waits for an answer that does not come.
  SilentListener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  // Closing the socket also frees the port, which the closed-port check relies on to get a number
  // that nothing listens on.
  ~SilentListener() { ::close(fd); }
  int fd = -1;
  std::uint16_t port = 0;
};

class DesktopClientTest : public ::testing::Test {
 protected:
  // Starts the gateway on port 0 and keeps the port and certificate pin that the start reports. A
  // failed ASSERT here makes GoogleTest skip the test body, so the tests can use both fields
  // without checking them.
  void SetUp() override {
    StartOptions options;
    options.port = 0;
    auto started = f.start(options);
    ASSERT_TRUE(started.ok()) << started.error();
    port = *started->port;
    pin = *started->certificate_sha256;
  }

  std::string address(std::uint16_t p, std::string_view path = "/ws") {
    return "wss://127.0.0.1:" + std::to_string(p) + std::string(path);
  }

  // Builds the request and the pinned TLS settings, connects under the given limit and blocks the
  // test thread until the outcome is there. Address and pin must be well formed, because both
  // results are used without a further branch.
  DesktopConnectOutcome connect(const std::string& url, const std::string& with_pin,
                                std::chrono::steady_clock::duration limit = kDesktopConnectTime) {
    return block_on(f.runtime, [=]() -> awaitable<DesktopConnectOutcome> {
      auto request = desktop_ws_request(url, "Bearer", "token", std::string_view("device"));
      auto tls = pinned_tls_config(with_pin);
      // EXPECT rather than ASSERT, because ASSERT expands to a plain return, which a coroutine may
      // not contain.
      EXPECT_TRUE(request.ok() && tls.ok());
      std::shared_ptr<const PinnedTlsConfig> config = std::move(tls).value();
      DesktopConnectOutcome outcome = co_await with_connect_timeout(*request, std::move(config), limit);
      // The socket is closed before the outcome is returned, so callers can only ask whether it is
      // null, not talk over it.
      if (outcome.socket) co_await outcome.socket->close();
      co_return outcome;
    });
  }

  // A pin of the gateway's certificate with one byte changed.
  std::string wrong_pin() {
    // Flipping one bit keeps 32 bytes in canonical form, so pinned_tls_config still accepts the
    // pin and the refusal has to come from comparing certificates during the connect.
    auto bytes = decode_certificate_pin(pin).value();
    bytes[7] ^= 0x01;
    return certificate_sha256_of_digest(bytes);
  }
  // Writes a digest as unpadded base64url, the form that decode_certificate_pin reads. The byte
  // 0xE3, 11100011, yields 111000 = 56, the character 4, and leaves the bits 11 to lead the next
  // character.
  static std::string certificate_sha256_of_digest(const std::array<std::uint8_t, 32>& bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (std::uint8_t b : bytes) {
      // Bits already written stay in the buffer and drift off its top; the mask with 63 keeps them
      // out of the output, so the buffer needs no clearing.
      buffer = (buffer << 8) | b;
      bits += 8;
      while (bits >= 6) {
        bits -= 6;
        out.push_back(kAlphabet[(buffer >> bits) & 63]);
      }
    }
    // 32 bytes leave 4 bits after 42 characters. Shifting them left by 2 puts zeros in the spare
    // places, as a canonical pin requires.
    if (bits > 0) out.push_back(kAlphabet[(buffer << (6 - bits)) & 63]);
    return out;
  }

  GatewayFixture f;
  std::uint16_t port = 0;
  std::string pin;
};

TEST_F(DesktopClientTest, PinnedConnectOpensTheGatewayAndRefusesAnyOtherCertificate) {
  // The gateway's certificate names "quellmar.local", not 127.0.0.1: only the pin counts.
  auto open = connect(address(port, "/probe"), pin);
  EXPECT_TRUE(open.socket != nullptr) << open.error;
  EXPECT_FALSE(open.timed_out);

  auto refused = connect(address(port, "/probe"), wrong_pin());
  EXPECT_EQ(refused.socket, nullptr);
  EXPECT_FALSE(refused.timed_out);
  // The exact message shows that the pin comparison ended the connect, not some other network or
  // TLS failure.
  EXPECT_EQ(refused.error, kFingerprintMismatch);

  // The pin matches here, so the failure comes after the handshake: this path does not answer with
  // a WebSocket upgrade.
  auto not_upgraded = connect(address(port, "/health"), pin);
  EXPECT_EQ(not_upgraded.socket, nullptr);
  EXPECT_FALSE(not_upgraded.error.empty());

  // Nothing listens on a port we just released.
  std::uint16_t closed_port = 0;
  {
    // The inner scope closes the listener before the connect below. A refused connection must come
    // back as an error at once and not as a timeout.
    SilentListener gone;
    closed_port = gone.port;
  }
  auto unreachable = connect(address(closed_port), pin);
  EXPECT_EQ(unreachable.socket, nullptr);
  EXPECT_FALSE(unreachable.timed_out);
  EXPECT_FALSE(unreachable.error.empty());
}

// The peer accepts TCP but leaves the TLS handshake unanswered, so only the limit can end the
// attempt. The lower bound sits a little under 500 ms to allow for timer slack; the upper one
// catches a limit that is not applied.
TEST_F(DesktopClientTest, SilentPeerEndsAtTheDeadline) {
  SilentListener silent;
  const auto started = std::chrono::steady_clock::now();
  auto outcome = connect(address(silent.port), pin, 500ms);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(outcome.socket, nullptr);
  EXPECT_TRUE(outcome.timed_out);
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 5s);
}

// A server of our own whose "/ws" records the upgrade request it got.
TEST(DesktopClientWire, UpgradeCarriesOnlyTheStandardAndTheCredentialHeaders) {
  core::Runtime runtime(2);
  auto identity = generate_identity();
  ASSERT_TRUE(identity.ok()) << identity.error();
  auto tls = tls_server_config(identity->certificate_der, identity->key_der);
  ASSERT_TRUE(tls.ok()) << tls.error();
  // The handler holds its own share of the promise, so it stays valid however long the router
  // keeps the handler. set_value may run only once, so this route serves a single request.
  auto seen = std::make_shared<std::promise<HttpRequest>>();
  auto router = std::make_shared<Router>();
  router->get("/ws", [seen](const HttpRequest& req, const RouteParams&) -> awaitable<RouteAnswer> {
    seen->set_value(req);
    co_return WebSocketUpgrade{[](std::unique_ptr<WebSocketConnection> ws) -> awaitable<void> {
      (void)co_await ws->write("hello");
      co_await ws->close();
    }};
  });
  // The acceptor is bound before the server starts, so the port is known and connections can
  // already queue when the client is set up.
  boost::asio::ip::tcp::acceptor listener(runtime.executor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t p = listener.local_endpoint().port();
  auto server = start_tls_server(runtime.executor(), *tls, router, std::move(listener), ServerLimits{});

  const std::string pin = certificate_sha256(identity->certificate_der);
  // Capturing by reference is sound because block_on waits for the coroutine to end while these
  // locals are still alive.
  auto message = block_on(runtime, [&]() -> awaitable<Result<std::string>> {
    auto request =
        desktop_ws_request("wss://127.0.0.1:" + std::to_string(p) + "/ws", "Bearer", "tok", std::string_view("dev-9"));
    std::shared_ptr<const PinnedTlsConfig> config = pinned_tls_config(pin).value();
    DesktopConnectOutcome outcome = co_await with_connect_timeout(*request, std::move(config));
    if (!outcome.socket) co_return Error{outcome.error};
    auto text = co_await outcome.socket->read();
    co_await outcome.socket->close();
    co_return text;
  });
  ASSERT_TRUE(message.ok()) << message.error();
  EXPECT_EQ(*message, "hello");

  HttpRequest req = seen->get_future().get();
  EXPECT_EQ(req.target, "/ws");
  // Names are lower-cased and sorted, so neither their case nor their order matters, but the
  // comparison is exact: one more header from the WebSocket library would fail it.
  std::vector<std::string> names;
  for (const auto& [name, value] : req.headers) {
    std::string lower;
    // The inner cast matters because std::tolower is undefined for negative values, which a plain
    // char can hold.
    for (char c : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    names.push_back(lower);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"authorization", "connection", "host", "sec-websocket-key",
                                             "sec-websocket-version", "upgrade", "x-quellmar-device-id"}));
  EXPECT_EQ(req.header("authorization"), "Bearer tok");
  EXPECT_EQ(req.header("x-quellmar-device-id"), "dev-9");
  EXPECT_EQ(req.header("host"), "127.0.0.1:" + std::to_string(p));
  EXPECT_EQ(req.header("sec-websocket-version"), "13");
  block_on(runtime, [&]() -> awaitable<bool> {
    co_await server->shutdown_now();
    co_return true;
  });
}

class ProbeTest : public DesktopClientTest {
 protected:
  StoredConnection entry(std::string id, std::string addr, std::string with_pin, std::uint64_t used) {
    return StoredConnection{id, AgentKind::codex, "Desk", std::nullopt, addr, "token", with_pin, "dev", used};
  }
  // Points the saved-connections code at the fixture's data directory. The lambda keeps its own
  // copy of the path, so it does not depend on the fixture's member.
  SavedConnectionsContext store() {
    return SavedConnectionsContext{f.runtime, [dir = f.data.path]() -> Result<std::filesystem::path> { return dir; },
                                   lock};
  }
  void save(std::vector<StoredConnection> list) {
    auto written = block_on(f.runtime, [&]() -> awaitable<Result<void>> {
      const SavedConnectionsContext c = store();
      co_return co_await write_saved_connections(c, list);
    });
    ASSERT_TRUE(written.ok()) << written.error();
  }
  Result<OrderedJson> probe(std::chrono::steady_clock::duration limit) {
    return block_on(f.runtime, [&]() -> awaitable<Result<OrderedJson>> {
      const SavedConnectionsContext c = store();
      co_return co_await probe_saved_connections(c, limit);
    });
  }
  core::AsyncMutex lock;
};

// Probes first with nothing saved, which must give an empty list and no error, then with working
// and broken entries mixed. A broken entry is reported as unavailable in its own place; it is
// neither dropped nor turned into a failure of the whole command.
TEST_F(ProbeTest, EveryEntryIsTriedAtOnceAndAnsweredInListOrder) {
  auto empty = probe(kProbeTime);
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(json::to_text(*empty), "[]");

  SilentListener silent;
  // The working entries stand first and last, so a failure or wait in between must not spoil a
  // later answer. The others differ from them in one respect each: the pin, the peer, the path,
  // the query or the scheme.
  save({
      entry("live", address(port), pin, 90),
      entry("wrong-pin", address(port), wrong_pin(), 80),
      entry("silent", address(silent.port), pin, 70),
      entry("trailing-slash", address(port, "/ws/"), pin, 60),
      entry("query", address(port, "/ws?a=1"), pin, 50),
      entry("plain-ws", "ws://127.0.0.1:" + std::to_string(port) + "/ws", pin, 40),
      entry("no-pin", address(port), "", 30),
      entry("second-live", address(port), pin, 20),
  });
  const auto started = std::chrono::steady_clock::now();
  auto result = probe(kProbeTime);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(json::to_text(*result), R"([{"id":"live","available":true},{"id":"wrong-pin","available":false},)"
                                    R"({"id":"silent","available":false},{"id":"trailing-slash","available":false},)"
                                    R"({"id":"query","available":false},{"id":"plain-ws","available":false},)"
                                    R"({"id":"no-pin","available":false},{"id":"second-live","available":true}])");
  // The silent entry holds everyone for one deadline, not eight.
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 8s);
}

// A gateway spoken by hand: it answers one WebSocket upgrade, then only
// reads. It never answers a close; what the other side sends after the
// upgrade is kept.
class MutePeer {
 public:
  // The thread starts in the constructor's body, when all members exist, since serve() uses the
  // listener, the lock and the TLS settings at once.
  explicit MutePeer(std::shared_ptr<TlsServerConfig> tls) : tls_(std::move(tls)) {
    thread_ = std::thread([this] { serve(); });
  }
  // Wakes the thread wherever it may be blocked, then joins it. Shutting down the connection ends
  // a pending SSL_read, and shutting down the listener ends a pending accept4; without both, join
  // could wait forever.
  ~MutePeer() {
    {
      std::lock_guard lock(m_);
      stopping_ = true;
      if (connection_ >= 0) ::shutdown(connection_, SHUT_RDWR);
    }
    ::shutdown(listener_.fd, SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return listener_.port; }
  // Waits until the other side has sent `bytes` bytes after the upgrade or
  // the connection ended; what it sent.
  std::string sent_after_upgrade(std::size_t bytes) {
    // Returns a copy made under the lock, because the thread may still be appending. If the
    // patience runs out or the connection ends early, the text is shorter than asked for, so
    // callers check its size.
    std::unique_lock lock(m_);
    changed_.wait_for(lock, test_support::kPatience, [&] { return ended_ || after_upgrade_.size() >= bytes; });
    return after_upgrade_;
  }

 private:
  void serve() {
    const int fd = ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
    // Even without a connection ended_ must be set, or a waiter would sit out its full patience.
    if (fd < 0) return finish();
    {
      std::lock_guard lock(m_);
      connection_ = fd;
      // Covers a destructor that ran between accept4 and this lock: it saw no connection to shut
      // down, so the thread has to do it here or block in its next read.
      if (stopping_) ::shutdown(fd, SHUT_RDWR);
    }
    SSL* ssl = SSL_new(tls_->native());
    SSL_set_fd(ssl, fd);
    std::string request;
    char buffer[4096];
    if (SSL_accept(ssl) == 1) {
      // One SSL_read may return only part of the request, so reading goes on until the blank line
      // that ends the headers.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
    }
    std::string key;
    if (const auto at = request.find("Sec-WebSocket-Key: "); at != std::string::npos) {
      // 19 is the length of the header name with its colon and space; the key runs from there to
      // the end of the line.
      key = request.substr(at + 19, request.find("\r\n", at) - at - 19);
    }
    // The key stays empty when the handshake failed or the client left before sending its headers;
    // the thread then goes straight to the cleanup.
    if (!key.empty()) {
      // The WebSocket standard's answer to a key: append this fixed text, take the SHA-1 and
      // encode it in base64. A client refuses the upgrade if the value differs.
      const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
      unsigned char digest[SHA_DIGEST_LENGTH];
      SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
      // For a 20-byte digest this is 4 * 7 + 1 = 29: 28 base64 characters and the zero byte that
      // EVP_EncodeBlock writes after them.
      unsigned char accept[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
      EVP_EncodeBlock(accept, digest, SHA_DIGEST_LENGTH);
      const std::string answer =
          std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n") +
          "Connection: Upgrade\r\nSec-WebSocket-Accept: " + reinterpret_cast<const char*>(accept) + "\r\n\r\n";
      if (SSL_write(ssl, answer.data(), static_cast<int>(answer.size())) > 0) {
        for (int n; (n = SSL_read(ssl, buffer, sizeof buffer)) > 0;) {
          // The lock is taken only once a read has returned. Held across SSL_read, it would keep
          // the destructor from reaching the shutdown that ends that read.
          std::lock_guard lock(m_);
          after_upgrade_.append(buffer, static_cast<std::size_t>(n));
          changed_.notify_all();
        }
      }
    }
    // SSL_free does not close a descriptor given by SSL_set_fd, so it is closed separately below.
    SSL_free(ssl);
    {
      std::lock_guard lock(m_);
      // Cleared under the lock before the descriptor is closed, so the destructor cannot shut down
      // a number that the system has already given to something else.
      connection_ = -1;
    }
    ::close(fd);
    finish();
  }
  void finish() {
    std::lock_guard lock(m_);
    ended_ = true;
    changed_.notify_all();
  }

  std::shared_ptr<TlsServerConfig> tls_;
  SilentListener listener_;
  std::mutex m_;
  std::condition_variable changed_;
  // The accepted socket while serve() uses it, otherwise -1. This and the two flags and text below
  // are guarded by m_.
  int connection_ = -1;
  bool stopping_ = false;
  bool ended_ = false;
  std::string after_upgrade_;
  std::thread thread_;
};

// A gateway that upgrades "/probe" and then never answers the close: it
// counts as available, and the command answers within its deadline and the
// close frame's write (a few bytes to a peer whose buffers are empty). What
// the peer read is a client's close frame: masked, without a payload.
TEST_F(ProbeTest, APeerThatNeverAnswersTheCloseHoldsTheCommandNoLongerThanItsDeadline) {
  auto identity = generate_identity();
  ASSERT_TRUE(identity.ok()) << identity.error();
  auto tls = tls_server_config(identity->certificate_der, identity->key_der);
  ASSERT_TRUE(tls.ok()) << tls.error();
  MutePeer peer(*tls);
  save({entry("mute", address(peer.port()), certificate_sha256(identity->certificate_der), 90)});

  // The deadline is the command's own, longer where a sanitizer slows the
  // connect down.
  const auto limit = kProbeTime * test_support::kSlowBuildFactor;
  const auto started = std::chrono::steady_clock::now();
  auto result = probe(limit);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(json::to_text(*result), R"([{"id":"mute","available":true}])");
  EXPECT_LT(took, limit + 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  // A masked client frame without payload is 6 bytes: two of header and four of masking key. In
  // 0x88 the top bit marks the final frame and 8 is the close opcode; in 0x80 the top bit says
  // masked and the length is 0.
  const std::string close = peer.sent_after_upgrade(6);
  ASSERT_EQ(close.size(), 6u);
  EXPECT_EQ(static_cast<unsigned char>(close[0]), 0x88);  // final, close
  EXPECT_EQ(static_cast<unsigned char>(close[1]), 0x80);  // masked, no payload
}

TEST_F(ProbeTest, DamagedStoreIsTheOnlyError) {
  // The temporary stream is flushed and closed at the end of this statement, so the probe finds
  // the unfinished JSON on disk. Unlike an unreachable desktop, an unreadable store fails the
  // whole command.
  std::ofstream(f.data.path / "saved-connections.json") << "[";
  auto result = probe(kProbeTime);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "桌面连接存储格式无效");
}

}  // namespace
