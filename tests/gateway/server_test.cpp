// The gateway's TLS server, spoken to by a real TLS client on 127.0.0.1.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

#include "core/descriptors.hpp"
#include "core/files.hpp"

#include "gateway/server/identity.hpp"
#include "gateway/server/server.hpp"
#include "gateway_fixture.hpp"
#include "h2_client.hpp"
#include "pairing_harness.hpp"
#include "support/stderr_watch.hpp"
#include "tls_client.hpp"

using namespace quellmar;
using namespace quellmar::gateway;
using namespace quellmar::gateway::testing;

namespace {

class GatewayServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartOptions options;
    options.port = 0;
    auto started = f.start(options);
    ASSERT_TRUE(started.ok()) << started.error();
    port = *started->port;
    pin = *started->certificate_sha256;
  }

  std::string head_of(const std::string& response) { return response.substr(0, response.find("\r\n\r\n") + 4); }

  GatewayFixture f;
  unsigned short port = 0;
  std::string pin;
};

// Whether "/health" is answered over a connection from 127.0.0.<source>.
bool health_answers_from(unsigned short port, std::uint8_t source) {
  TlsClientOptions options;
  options.source_last_byte = source;
  auto client = TlsClient::connect(port, options);
  if (!client) return false;
  client->send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  return client->read_all().rfind("HTTP/1.1 200", 0) == 0;
}

constexpr const char* kWebSocketUpgrade =
    "GET /probe HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

}  // namespace

TEST_F(GatewayServerTest, HealthAnswersItsFixedDocumentWithoutCredentials) {
  const std::string response = https_get(port, "/health");
  EXPECT_EQ(response,
            "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\nConnection: close\r\nContent-Length: 36\r\n\r\n"
            R"({"name":"quellmar","status":"ready"})");
}

TEST_F(GatewayServerTest, ProbeCompletesTheUpgradeAndClosesAtOnce) {
  auto client = TlsClient::connect(port);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->send(kWebSocketUpgrade));
  std::string response;
  while (response.find("\r\n\r\n") == std::string::npos || response.size() < head_of(response).size() + 2) {
    const std::string part = client->read_some();
    if (part.empty()) break;
    response += part;
  }
  const std::string head = head_of(response);
  EXPECT_EQ(head,
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nServer: quellmar\r\n\r\n");
  // Then one close frame without a status code, and nothing else: the
  // connection is dropped without waiting for the client's close.
  EXPECT_EQ(response.substr(head.size()), std::string("\x88\x00", 2));
  EXPECT_EQ(client->read_some(), "");
  EXPECT_TRUE(client->closed());
}

TEST_F(GatewayServerTest, RequestsTheRouterDoesNotServeGetItsRefusalsUnderAStrictPolicy) {
  struct Case {
    std::string request;
    std::string status_line;
  };
  const std::vector<Case> cases = {
      {"GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}", "HTTP/1.1 405 Method Not Allowed"},
      {"GET /probe HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},  // not an upgrade
  };
  for (const auto& c : cases) {
    auto client = TlsClient::connect(port);
    ASSERT_TRUE(client);
    client->send(c.request);
    const std::string response = client->read_response();
    EXPECT_EQ(response.rfind(c.status_line + "\r\n", 0), 0u) << response;
    EXPECT_NE(response.find("content-security-policy: default-src 'none'; base-uri 'none'; form-action 'none'; "
                            "frame-ancestors 'none'\r\n"),
              std::string::npos)
        << response;
    EXPECT_NE(response.find("x-content-type-options: nosniff\r\n"), std::string::npos);
    EXPECT_NE(response.find("cache-control: no-store\r\n"), std::string::npos);
  }
}

TEST_F(GatewayServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  auto client = TlsClient::connect(port);
  ASSERT_TRUE(client);
  for (int i = 0; i < 3; ++i) {
    client->send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string response = client->read_response();
    EXPECT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_NE(response.find(R"({"name":"quellmar","status":"ready"})"), std::string::npos);
  }
}

TEST_F(GatewayServerTest, OversizedAndMalformedRequestsAreAnsweredAndTheServerServesOn) {
  struct Case {
    std::string request;
    std::string status_line;
  };
  const std::vector<Case> cases = {
      {"GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n", "HTTP/1.1 413 Payload Too Large"},
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /health HTTP/1.1\r\nBad Header\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /health HTTP/9.9\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    auto client = TlsClient::connect(port);
    ASSERT_TRUE(client);
    client->send(c.request);
    const std::string response = client->read_response();
    EXPECT_EQ(response.rfind(c.status_line + "\r\n", 0), 0u) << response.substr(0, 200);
    EXPECT_NE(response.find("content-security-policy: default-src 'none'"), std::string::npos);
    EXPECT_EQ(client->read_all(), "");  // and the connection is closed
    EXPECT_EQ(https_get(port, "/health").rfind("HTTP/1.1 200 OK", 0), 0u);
  }
}

TEST_F(GatewayServerTest, PlainHttpGetsNoHttpAnswer) {
  EXPECT_EQ(plain_exchange(port, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n").find("HTTP/"), std::string::npos);
  EXPECT_EQ(https_get(port, "/health").rfind("HTTP/1.1 200 OK", 0), 0u);
}

TEST_F(GatewayServerTest, APinnedClientAcceptsThisCertificateOnlyByItsFingerprint) {
  TlsClientOptions pinned;
  pinned.pin = pin;
  std::string error;
  auto client = TlsClient::connect(port, pinned, &error);
  ASSERT_TRUE(client) << error;
  EXPECT_EQ(certificate_sha256(client->peer_certificate_der()), pin);
  client->send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(client->read_all().rfind("HTTP/1.1 200 OK", 0), 0u);

  TlsClientOptions wrong;
  wrong.pin = std::string(pin.rbegin(), pin.rend());
  EXPECT_FALSE(TlsClient::connect(port, wrong, &error));
  EXPECT_NE(error.find("certificate verify failed"), std::string::npos) << error;
}

TEST_F(GatewayServerTest, OnlyTls12And13AreSpoken) {
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    TlsClientOptions options;
    options.min_version = version;
    options.max_version = version;
    std::string error;
    EXPECT_TRUE(TlsClient::connect(port, options, &error)) << version << " " << error;
  }
  for (int version : {TLS1_VERSION, TLS1_1_VERSION}) {
    TlsClientOptions options;
    options.min_version = version;
    options.max_version = version;
    std::string error;
    EXPECT_FALSE(TlsClient::connect(port, options, &error)) << version;
  }
  EXPECT_EQ(https_get(port, "/health").rfind("HTTP/1.1 200 OK", 0), 0u);
}

TEST_F(GatewayServerTest, AlpnPrefersHttp2ThenHttp11) {
  struct Case {
    std::string offered;  // in wire form
    std::string selected;
  };
  const std::vector<Case> cases = {
      {std::string("\x08http/1.1\x02h2", 12), "h2"},
      {std::string("\x02h2", 3), "h2"},
      {std::string("\x08http/1.1", 9), "http/1.1"},
      {std::string("\x06spdy/3", 7), ""},
  };
  for (const auto& c : cases) {
    TlsClientOptions options;
    options.alpn = c.offered;
    auto client = TlsClient::connect(port, options);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->alpn_selected(), c.selected);
  }
  // Without ALPN, or with HTTP/1.1 chosen, the connection speaks HTTP/1.1.
  TlsClientOptions http1;
  http1.alpn = std::string("\x08http/1.1", 9);
  auto client = TlsClient::connect(port, http1);
  ASSERT_TRUE(client);
  client->send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client->read_response().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

TEST_F(GatewayServerTest, ManyClientsAtOnceAreAllServed) {
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < 32; ++i) {
    clients.emplace_back([&] {
      if (https_get(port, "/health").rfind("HTTP/1.1 200 OK", 0) == 0) ++ok;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), 32);
}

TEST_F(GatewayServerTest, AStopEndsOpenConnectionsAndRefusesNewOnes) {
  auto idle = TlsClient::connect(port);
  ASSERT_TRUE(idle);
  f.stop();
  EXPECT_EQ(idle->read_all(), "");  // dropped, not left hanging
  EXPECT_EQ(https_get(port, "/health"), "connect failed");
}

TEST_F(GatewayServerTest, ARefreshRetiresTheOldListenerGracefully) {
  auto kept = TlsClient::connect(port);
  ASSERT_TRUE(kept);
  auto refreshed = f.refresh();
  ASSERT_TRUE(refreshed.ok());
  EXPECT_EQ(https_get(port, "/health"), "connect failed");
  // A connection the old task still serves is answered.
  kept->send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(kept->read_response().rfind("HTTP/1.1 200 OK", 0), 0u);
  EXPECT_EQ(https_get(*refreshed->port, "/health").rfind("HTTP/1.1 200 OK", 0), 0u);
}

TEST(GatewayServerTask, AnAcceptThatCannotWorkEndsTheTaskWithOneLogLine) {
  // A socket that is bound but never listens: accepting on it fails for good.
  core::Runtime runtime(2);
  boost::asio::ip::tcp::acceptor listener(runtime.executor());
  listener.open(boost::asio::ip::tcp::v4());
  listener.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
  auto identity = generate_identity();
  ASSERT_TRUE(identity.ok());
  auto tls = tls_server_config(identity->certificate_der, identity->key_der);
  ASSERT_TRUE(tls.ok());
  quellmar::testing::StderrWatch err;
  auto handle = start_tls_server(runtime.executor(), *tls, std::make_shared<Router>(), std::move(listener));
  EXPECT_EQ(err.wait_for("\n"), "[quellmar gateway] TLS server stopped: Invalid argument\n");
  // An order after the end is harmless.
  block_on(runtime, [&]() -> awaitable<bool> {
    co_await handle->shutdown_now();
    co_return true;
  });
}

namespace {

// Sets the soft descriptor limit for one test and puts it back afterwards.
struct SoftDescriptorLimit {
  explicit SoftDescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit lowered = saved;
    lowered.rlim_cur = std::min(soft, saved.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~SoftDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
  rlimit saved{};
};

}  // namespace

TEST(GatewayDescriptors, TheSoftLimitIsRaisedToTheHardOne) {
  SoftDescriptorLimit low(256);
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  EXPECT_EQ(core::raise_descriptor_limit(), static_cast<std::uint64_t>(now.rlim_max));
  EXPECT_EQ(core::descriptor_limit(), static_cast<std::uint64_t>(now.rlim_max));
}

TEST(GatewayDescriptors, ConnectionCapsAreAShareOfTheLimit) {
  struct Case {
    std::uint64_t limit;
    std::size_t total, per_peer;
  };
  const Case cases[] = {{1'048'576, 512, 64}, {2048, 512, 64}, {1024, 256, 32}, {100, 25, 25}, {16, 16, 16}};
  for (const auto& c : cases) {
    const ServerLimits caps = with_connection_caps({}, c.limit);
    EXPECT_EQ(caps.unauthenticated_connections, c.total) << c.limit;
    EXPECT_EQ(caps.unauthenticated_per_peer, c.per_peer) << c.limit;
  }
  ServerLimits given;
  given.unauthenticated_connections = 3;
  given.unauthenticated_per_peer = 2;
  EXPECT_EQ(with_connection_caps(given, 2048).unauthenticated_connections, 3u);
  EXPECT_EQ(with_connection_caps(given, 2048).unauthenticated_per_peer, 2u);
}

// A peer holding idle connections without credentials must leave the
// application its own files and other peers their answers.
TEST(GatewayDescriptors, IdleConnectionsOfOnePeerLeaveDescriptorsForTheApplication) {
  SoftDescriptorLimit limit(2048);
  ASSERT_EQ(core::descriptor_limit(), 2048u) << "the hard limit is too low for this test";
  GatewayFixture f;
  StartOptions options;
  options.port = 0;
  auto started = f.start(options);
  ASSERT_TRUE(started.ok()) << started.error();
  const unsigned short port = *started->port;

  std::vector<int> idle;
  for (int i = 0; i < 1100; ++i) {
    const int fd = connect_loopback(port);
    if (fd < 0) break;
    idle.push_back(fd);
  }
  EXPECT_EQ(idle.size(), 1100u);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the gateway accepts what it will

  // The application saves its settings (and keeps a few files open).
  std::vector<int> files;
  for (int i = 0; i < 200; ++i) {
    const int fd = ::open(f.data.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) break;
    files.push_back(fd);
  }
  EXPECT_EQ(files.size(), 200u) << "the application ran out of descriptors";
  auto saved = quellmar::write_file_atomic(f.file("provider-configs.json"), "{}", 0600);
  EXPECT_TRUE(saved.ok()) << saved.error();
  // Another device is still answered.
  EXPECT_TRUE(health_answers_from(port, 2));
  for (int fd : files) ::close(fd);
  for (int fd : idle) ::close(fd);
}

namespace {

// Whether the server has closed `fd` (as opposed to the read timing out).
bool closed_by_server(int fd) {
  char byte = 0;
  return ::recv(fd, &byte, 1, 0) == 0;
}

}  // namespace

// Upgraded connections that carry no device's credential (the probe, a
// pairing) stay in the caps until they close; the probe's does at once.
TEST(GatewayDescriptors, UnauthenticatedUpgradesStayInTheCapsUntilTheyClose) {
  PairingHarness h(PairingHarness::short_timings(), false);
  h.settings.limits.unauthenticated_connections = 8;
  h.settings.limits.unauthenticated_per_peer = 1;
  h.begin();
  // A pairing waits for its device's message: the peer's share.
  auto first = h.open_pair(h.ticket());
  ASSERT_TRUE(first.client) << first.status;
  EXPECT_FALSE(TlsClient::connect(h.port)) << "a second connection of the peer was served";
  // Another peer is served.
  TlsClientOptions elsewhere;
  elsewhere.source_last_byte = 2;
  EXPECT_TRUE(TlsClient::connect(h.port, elsewhere));
  // Once a pairing has gone, its place is free again.
  first.client->close();
  bool served = false;
  for (int i = 0; i < 50 && !served; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    served = TlsClient::connect(h.port).has_value();
  }
  EXPECT_TRUE(served);
}

// Strangers from many addresses that fill every place without ever starting
// TLS neither keep a paired device out nor hold their places for long.
TEST(GatewayDescriptors, StrangersFillingTheCapsLeaveRoomForAPairedDevice) {
  PairingHarness h(PairingHarness::short_timings(), false);
  h.settings.limits.unauthenticated_connections = 16;
  h.settings.limits.unauthenticated_per_peer = 8;
  h.begin();
  const std::string id = device_id_of('a');
  const std::string credential = h.pair_approved(id)["token"].get<std::string>();

  std::vector<int> idle;
  for (std::uint8_t peer = 2; peer < 10; ++peer) {
    for (int i = 0; i < 8; ++i) {
      const int fd = connect_loopback(h.port, peer);
      ASSERT_GE(fd, 0);
      idle.push_back(fd);
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the gateway accepts what it will
  auto opened = h.open_session(id, credential);
  EXPECT_TRUE(opened.client) << opened.status;
  // A connection that never starts TLS is dropped within seconds.
  for (int fd : idle) EXPECT_TRUE(closed_by_server(fd));
  for (int fd : idle) ::close(fd);
  // The session, which left the caps, is still open.
  ASSERT_TRUE(opened.client);
  EXPECT_TRUE(opened.client->send_text(R"({"id":1,"method":"quellmar/provider/status"})"));
  EXPECT_EQ(opened.client->read().kind, WsFrame::Kind::text);
}

// A device's session in an HTTP/2 stream makes its connection a device's:
// it no longer takes the peer's place among the unauthenticated.
TEST(GatewayDescriptors, AnHttp2ConnectionCarryingADeviceSessionLeavesTheCaps) {
  PairingHarness h(PairingHarness::short_timings(), false);
  h.settings.limits.unauthenticated_connections = 8;
  h.settings.limits.unauthenticated_per_peer = 1;
  h.begin();
  const std::string id = device_id_of('a');
  const std::string credential = h.pair_approved(id)["token"].get<std::string>();

  // The pairing's connection leaves the caps once the server has seen it end.
  std::optional<H2Client> device;
  for (int i = 0; i < 50 && !device; ++i) {
    if (auto connected = H2Client::connect(h.port)) {
      device.emplace(std::move(*connected));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ASSERT_TRUE(device);
  ASSERT_TRUE(device->send_headers(1, h2::device_session(id, credential), false));
  auto opened = device->head(1);
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->status, 200u);
  // The peer's one place is free again for a stranger's connection.
  EXPECT_TRUE(TlsClient::connect(h.port));
}

namespace {

// The gateway with room for four connections without credentials, all of
// which one peer may hold.
Result<GatewayStatus> start_with_four_places(GatewayFixture& f) {
  f.settings.limits.unauthenticated_connections = 4;
  f.settings.limits.unauthenticated_per_peer = 4;
  StartOptions options;
  options.port = 0;
  return f.start(options);
}

// Spins for `micros` microseconds: the moments of a race are shifted from
// round to round so that some land inside the server's upgrade.
void spin_for(int micros) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(micros);
  while (std::chrono::steady_clock::now() < until) {
  }
}

}  // namespace

// A stranger owning the heaviest peer chooses both when its oldest connection
// upgrades and when a newcomer evicts it. Whichever comes first, the evicted
// connection ends and the gateway serves on.
TEST(GatewayDescriptors, AnEvictionRacingAnUpgradeEndsTheConnectionAndTheGatewayServesOn) {
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    GatewayFixture f;
    auto started = start_with_four_places(f);
    ASSERT_TRUE(started.ok()) << started.error();
    const unsigned short port = *started->port;
    std::vector<TlsClient> held;
    for (int i = 0; i < 4; ++i) {
      auto client = TlsClient::connect(port);
      ASSERT_TRUE(client);
      held.push_back(std::move(*client));
    }
    ASSERT_TRUE(held.front().send(kWebSocketUpgrade));
    spin_for(round % 10 * 25);
    const int newcomer = connect_loopback(port, 2);
    ASSERT_GE(newcomer, 0);
    // The evicted connection ends, upgraded or not.
    std::string seen;
    for (std::string part = held.front().read_some(); !part.empty(); part = held.front().read_some()) seen += part;
    EXPECT_TRUE(held.front().closed()) << seen;
    // The gateway is alive and answers another peer.
    EXPECT_TRUE(health_answers_from(port, 3));
    ::close(newcomer);
  }
}

// A stop that lands while a connection upgrades ends it, whichever comes
// first.
TEST(GatewayDescriptors, AStopRacingAnUpgradeEndsTheConnection) {
  GatewayFixture f;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    auto started = start_with_four_places(f);
    ASSERT_TRUE(started.ok()) << started.error();
    auto client = TlsClient::connect(*started->port);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send(kWebSocketUpgrade));
    spin_for(round % 10 * 25);
    f.stop();
    for (std::string part = client->read_some(); !part.empty(); part = client->read_some()) {
    }
    EXPECT_TRUE(client->closed());
  }
}
