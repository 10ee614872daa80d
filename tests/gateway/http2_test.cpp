// HTTP/2 on the gateway's TLS server, spoken frame by frame: the router's
// answers and refusals per stream, WebSockets in streams, the limits, and
// the attacks that end a connection. The server runs with short time limits
// and a router of test routes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/steady_timer.hpp>

#include "gateway/server/identity.hpp"
#include "gateway/server/server.hpp"
#include "gateway_fixture.hpp"
#include "h2_client.hpp"

using namespace quellmar;
using namespace quellmar::gateway;
using namespace quellmar::gateway::testing;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kNoError = 0;
constexpr std::uint32_t kProtocolError = 1;
constexpr std::uint32_t kRefusedStream = 7;
constexpr std::uint32_t kCancel = 8;
constexpr std::uint32_t kEnhanceYourCalm = 11;

struct Http2Server {
  // Short time limits let the tests of those limits end quickly; the other
  // tests keep the defaults, so a slow machine cannot end their connections.
  // Only a short stall time: a response held back ends its connection soon,
  // while a connection that has not been read yet is not ended as idle.
  enum class TimeLimits { usual, short_ones, short_stall };

  explicit Http2Server(TimeLimits time_limits = TimeLimits::usual) : runtime(4) {
    if (time_limits == TimeLimits::short_ones) {
      limits.preface_time = 400ms;
      limits.idle_time = 600ms;
      limits.request_time = 600ms;
    }
    if (time_limits != TimeLimits::usual) limits.stall_time = 400ms;
    limits.body_bytes = 32 * 1024;

    auto router = std::make_shared<Router>();
    router->get("/health", [](const HttpRequest&, const RouteParams&) -> awaitable<RouteAnswer> {
      co_return HttpResponse{200, {{"Content-Type", "application/json"}}, R"({"ok":true})"};
    });
    router->get("/big", [this](const HttpRequest&, const RouteParams&) -> awaitable<RouteAnswer> {
      ++big_pages;
      co_return HttpResponse{200, {}, std::string(4 << 20, 'b')};
    });
    router->get("/slow", [this](const HttpRequest&, const RouteParams&) -> awaitable<RouteAnswer> {
      const int now = ++running;
      for (int seen = most_running.load(); now > seen && !most_running.compare_exchange_weak(seen, now);) {
      }
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 300ms);
      co_await timer.async_wait(use_awaitable);
      --running;
      co_return HttpResponse{200, {}, "slow"};
    });
    router->get("/echo", [this](const HttpRequest& request, const RouteParams&) -> awaitable<RouteAnswer> {
      seen_host = std::string(request.header("host").value_or(""));
      co_return WebSocketUpgrade{
          [this](std::unique_ptr<WebSocketConnection> socket) { return echo(std::move(socket)); }};
    });

    auto identity = generate_identity();
    auto tls = tls_server_config(identity->certificate_der, identity->key_der);
    boost::asio::ip::tcp::acceptor listener(runtime.executor());
    listener.open(boost::asio::ip::tcp::v4());
    listener.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    listener.listen();
    port = listener.local_endpoint().port();
    handle = start_tls_server(runtime.executor(), *tls, router, std::move(listener), limits);
  }
  // Sends every message back twice in one burst; "ping me" and "close" ask
  // for the session's ping and close.
  awaitable<void> echo(std::unique_ptr<WebSocketConnection> socket) {
    socket->on_control_frame([this] { ++heard; });
    for (;;) {
      WebSocketFrame frame = co_await socket->read_frame();
      if (frame.kind != WebSocketFrame::Kind::text && frame.kind != WebSocketFrame::Kind::binary) {
        last_end = frame.kind;
        break;
      }
      if (frame.data == "ping me") {
        (void)co_await socket->ping();
      } else if (frame.data == "close") {
        co_await socket->close();
        last_end = WebSocketFrame::Kind::closed;
        break;
      } else {
        auto text = std::make_shared<const std::string>(std::move(frame.data));
        std::vector<core::SharedText> twice;
        twice.emplace_back(text);
        twice.emplace_back(text);
        (void)co_await socket->write_burst(twice);
      }
    }
    ++sessions_ended;
  }

  ~Http2Server() {
    block_on(runtime, [this]() -> awaitable<bool> {
      co_await handle->shutdown_now();
      co_return true;
    });
    runtime.stop();
  }

  H2Client client() {
    auto c = H2Client::connect(port);
    EXPECT_TRUE(c);
    return std::move(*c);
  }

  core::Runtime runtime;
  ServerLimits limits;
  std::shared_ptr<ServerHandle> handle;
  unsigned short port = 0;
  std::atomic<int> running{0}, most_running{0}, heard{0}, sessions_ended{0}, big_pages{0};
  std::atomic<WebSocketFrame::Kind> last_end{WebSocketFrame::Kind::text};
  std::string seen_host;
};

h2::Fields connect_websocket(std::string_view path) {
  return {{":method", "CONNECT"},      {":protocol", "websocket"},   {":scheme", "https"},
          {":authority", "127.0.0.1"}, {":path", std::string(path)}, {"sec-websocket-version", "13"}};
}

}  // namespace

TEST(Http2Server, OneConnectionAnswersEachStreamWithTheRoutersAnswerOrRefusal) {
  Http2Server server;
  auto c = server.client();
  struct Case {
    const char* what;
    h2::Fields fields;
    std::string body;  // sent after the head, ending the stream, when not empty
    unsigned status;
    bool head_ends_stream = true;  // when no body follows
  };
  const std::vector<Case> cases = {
      {"a route", h2::request("GET", "/health"), "", 200},
      {"an unknown path", h2::request("GET", "/nothing"), "", 404},
      {"another method", h2::request("POST", "/health"), "{}", 405},
      {"a WebSocket route without a tunnel", h2::request("GET", "/echo"), "", 400},
      {"a tunnel to a page", connect_websocket("/health"), "", 400},
      {"a declared body over its limit", h2::request("POST", "/health", {{"content-length", "100000"}}), "", 413,
       false},
      {"a sent body over its limit", h2::request("POST", "/health"), std::string(48 * 1024, 'x'), 413},
  };
  std::uint32_t id = 1;
  for (const auto& c0 : cases) {
    const bool has_body = !c0.body.empty();
    const bool tunnel = c0.fields.front().second == "CONNECT";
    ASSERT_TRUE(c.send_headers(id, c0.fields, !has_body && !tunnel && c0.head_ends_stream)) << c0.what;
    if (has_body) c.send_data(id, c0.body, true);
    auto answer = c.head(id);
    ASSERT_TRUE(answer) << c0.what;
    EXPECT_EQ(answer->status, c0.status) << c0.what;
    if (c0.status != 200) {
      EXPECT_EQ(answer->headers["content-security-policy"].rfind("default-src 'none'", 0), 0u) << c0.what;
    }
    if (c0.status == 405) {
      EXPECT_EQ(answer->headers["allow"], "GET");
    }
    id += 2;
  }
  // And the connection serves on: the page whole, with its length.
  ASSERT_TRUE(c.send_headers(id, h2::request("GET", "/health")));
  auto health = c.answer(id);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, R"({"ok":true})");
  EXPECT_EQ(health->headers["content-type"], "application/json");
  EXPECT_EQ(health->headers["content-length"], "11");
}

// A head past its limit resets its stream as soon as it gets there. A block
// of a few bytes that names one large table entry over and over must not be
// decoded field by field; the table stays in step, so the connection serves on.
TEST(Http2Server, AHeadPastItsLimitResetsItsStreamAndTheConnectionServesOn) {
  Http2Server server;
  auto c = server.client();
  const std::string value(4000, 'b');
  // "x-bomb: bbb…", literal with incremental indexing: it becomes entry 62.
  const std::string indexed = std::string("\x40\x06x-bomb\x7f\xa1\x1e", 11) + value;
  const std::string again = "\xbe";  // entry 62, one byte
  struct Case {
    const char* what;
    std::string block;  // sent in one HEADERS frame, or in several when empty
  };
  const std::vector<Case> cases = {
      {"one large field", ""},
      {"one entry named 2,000 times", h2::header_block(h2::request("GET", "/health")) + indexed +
                                          [&] {
                                            std::string refs;
                                            for (int i = 0; i < 2000; ++i) refs += again;
                                            return refs;
                                          }()},
  };
  std::uint32_t id = 1;
  for (const auto& c0 : cases) {
    ASSERT_LE(c0.block.size(), 16384u) << c0.what;
    if (c0.block.empty()) {
      ASSERT_TRUE(c.send_headers(id, h2::request("GET", "/health", {{"x-big", std::string(20000, 'a')}})));
    } else {
      ASSERT_TRUE(c.send(h2::frame(h2::kHeaders, h2::kEndHeaders | h2::kEndStream, id, c0.block))) << c0.what;
    }
    auto answer = c.answer(id);
    ASSERT_TRUE(answer) << c0.what;
    EXPECT_EQ(answer->reset, kEnhanceYourCalm) << c0.what;
    EXPECT_EQ(answer->status, 0u) << c0.what;
    id += 2;
  }
  // The entry the reset block added is there: a head that names it once is
  // within the limit and answered.
  ASSERT_TRUE(c.send(h2::frame(h2::kHeaders, h2::kEndHeaders | h2::kEndStream, id,
                               h2::header_block(h2::request("GET", "/health")) + again)));
  auto health = c.answer(id);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200u);
}

TEST(Http2Server, AnExtendedConnectCarriesAWebSocketSession) {
  Http2Server server;
  auto c = server.client();
  // The server announced extended CONNECT among its settings.
  auto settings = c.read_frame();
  ASSERT_TRUE(settings);
  ASSERT_EQ(settings->type, h2::kSettings);
  EXPECT_NE(settings->payload.find(std::string("\x00\x08\x00\x00\x00\x01", 6)), std::string::npos);

  ASSERT_TRUE(c.send_headers(1, connect_websocket("/echo"), false));
  auto head = c.head(1);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200u);
  EXPECT_EQ(server.seen_host, "127.0.0.1");  // the authority, as HTTP/1.1's Host

  // A message in two fragments comes back twice, as one burst.
  c.send(h2::frame(h2::kData, 0, 1, h2::ws_frame(0x01, "hel") + h2::ws_frame(0x80, "lo")));
  EXPECT_EQ(c.take_data(1, 14), "\x81\x05hello\x81\x05hello");
  // The peer's ping is answered and heard; a big message crosses several
  // windows as the session reads it.
  c.send(h2::frame(h2::kData, 0, 1, h2::ws_frame(0x89, "p")));
  EXPECT_EQ(c.take_data(1, 3), "\x8a\x01p");
  const std::string big(200000, 'z');
  const std::string frame =
      std::string("\x82\xff\x00\x00\x00\x00\x00\x03\x0d\x40", 10) + std::string(4, '\0') + big;  // mask 0
  ASSERT_TRUE(c.send_data(1, frame));
  const std::string back = c.take_data(1, 2 * (10 + big.size()));
  EXPECT_EQ(back.size(), 2 * (10 + big.size()));
  EXPECT_EQ(back.substr(10, 5), "zzzzz");
  // The session's own ping, then its close when asked.
  c.send(h2::frame(h2::kData, 0, 1, h2::ws_frame(0x81, "ping me")));
  EXPECT_EQ(c.take_data(1, 2), std::string("\x89\x00", 2));
  c.send(h2::frame(h2::kData, 0, 1, h2::ws_frame(0x81, "close")));
  EXPECT_EQ(c.take_data(1, 2), std::string("\x88\x00", 2));
  auto ended = c.answer(1);  // the server's side ended
  ASSERT_TRUE(ended);
  EXPECT_FALSE(ended->reset);
  EXPECT_GE(server.heard.load(), 1);

  // A client's close is answered with its code and the session ends.
  ASSERT_TRUE(c.send_headers(3, connect_websocket("/echo"), false));
  ASSERT_TRUE(c.head(3));
  c.send(h2::frame(h2::kData, 0, 3, h2::ws_frame(0x88, "\x03\xe8")));
  EXPECT_EQ(c.take_data(3, 4), "\x88\x02\x03\xe8");
  for (int i = 0; i < 100 && server.sessions_ended < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.last_end.load(), WebSocketFrame::Kind::closed);

  // A frame whose head declares one byte over 16 MiB ends the session with
  // "too big" before its payload comes, as over HTTP/1.1.
  ASSERT_TRUE(c.send_headers(5, connect_websocket("/echo"), false));
  ASSERT_TRUE(c.head(5));
  c.send(h2::frame(h2::kData, 0, 5, std::string("\x82\xff\x00\x00\x00\x00\x01\x00\x00\x01\x00\x00\x00\x00", 14)));
  EXPECT_EQ(c.take_data(5, 4), "\x88\x02\x03\xf1");
  for (int i = 0; i < 100 && server.sessions_ended < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.last_end.load(), WebSocketFrame::Kind::failed);
}

TEST(Http2Server, AStreamThatMisbehavesIsResetAndTheOthersGoOn) {
  Http2Server server;
  auto c = server.client();
  ASSERT_TRUE(c.send_headers(1, connect_websocket("/echo"), false));
  ASSERT_TRUE(c.head(1));
  // A name in upper case, a frame the WebSocket does not allow, a body
  // longer than its declared length.
  c.send_headers(3, h2::request("GET", "/health", {{"X-Upper", "1"}}));
  ASSERT_TRUE(c.send_headers(5, connect_websocket("/echo"), false));
  c.send(h2::frame(h2::kData, 0, 5, h2::ws_frame(0x83, "?")));
  c.send_headers(7, h2::request("POST", "/health", {{"content-length", "2"}}), false);
  c.send(h2::frame(h2::kData, h2::kEndStream, 7, "four"));

  auto upper = c.answer(3);
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->reset, kProtocolError);
  EXPECT_EQ(c.take_data(5, 4), "\x88\x02\x03\xea");  // closed with 1002
  auto longer = c.answer(7);
  ASSERT_TRUE(longer);
  EXPECT_EQ(longer->reset, kProtocolError);

  c.send(h2::frame(h2::kData, 0, 1, h2::ws_frame(0x81, "still")));
  EXPECT_EQ(c.take_data(1, 14), "\x81\x05still\x81\x05still");
}

TEST(Http2Server, StreamsPastTheLimitAreRefusedAndRoutesNeverRunPastIt) {
  Http2Server server;
  auto c = server.client();
  // Sent at once, before the client has acknowledged the server's settings:
  // the streams past the limit are refused, the connection goes on.
  std::string burst;
  for (std::uint32_t i = 0; i < 110; ++i) {
    burst += h2::frame(h2::kHeaders, h2::kEndHeaders | h2::kEndStream, 3 + 2 * i,
                       h2::header_block(h2::request("GET", "/slow")));
  }
  c.send(burst);
  int answered = 0, refused = 0;
  for (std::uint32_t i = 0; i < 110; ++i) {
    auto answer = c.answer(3 + 2 * i);
    ASSERT_TRUE(answer) << i;
    if (answer->status == 200) ++answered;
    if (answer->reset == kRefusedStream || answer->reset == kProtocolError) ++refused;
  }
  EXPECT_EQ(answered, 100);
  EXPECT_EQ(refused, 10);
  EXPECT_LE(server.most_running.load(), 100);
  // Of ten pages of 4 MiB asked for behind a shut window, only those that
  // fit a connection's 16 MiB of unsent answers were made.
  EXPECT_LE(server.big_pages.load(), 4);
}

TEST(Http2Server, TimeLimitsEndQuietConnectionsAndSlowRequests) {
  Http2Server server(Http2Server::TimeLimits::short_ones);
  {
    // No preface at all.
    auto silent = H2Client::connect(server.port, false);
    ASSERT_TRUE(silent);
    EXPECT_TRUE(silent->ending().closed);
  }
  {
    // A request whose end never comes is reset; the connection, left
    // without streams, says goodbye.
    auto c = server.client();
    c.send_headers(1, h2::request("POST", "/health"), false);
    auto answer = c.answer(1);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->reset, kCancel);
    auto ending = c.ending();
    EXPECT_EQ(ending.goaway, kNoError);
    EXPECT_TRUE(ending.closed);
  }
}

// Each attack ends its connection by the server's own count of what it was
// sent (or, for the window held shut, by the stall time), however late a
// busy server reads it.
TEST(Http2Server, AttacksEndTheOffendingConnectionAndOthersAreServed) {
  Http2Server server(Http2Server::TimeLimits::short_stall);
  struct Case {
    const char* what;
    std::function<void(H2Client&)> attack;
    std::optional<std::uint32_t> goaway;  // nothing: any end will do
  };
  const std::string block = h2::header_block(h2::request("GET", "/slow"));
  const std::vector<Case> cases = {
      {"rapid reset",
       [&](H2Client& c) {
         std::string burst;
         for (std::uint32_t i = 0; i < 2000; ++i) {
           const std::uint32_t id = 1 + 2 * i;
           burst += h2::frame(h2::kHeaders, h2::kEndHeaders | h2::kEndStream, id, block) + h2::rst_stream(id, kCancel);
         }
         c.send(burst);
       },
       kEnhanceYourCalm},
      {"CONTINUATION flood",
       [&](H2Client& c) {
         c.send(h2::frame(h2::kHeaders, 0, 1, block));
         const std::string junk = h2::header_block({{"x-junk", std::string(16000, 'j')}});
         for (int i = 0; i < 2000 && c.send(h2::frame(h2::kContinuation, 0, 1, junk)); ++i) {
         }
       },
       std::nullopt},
      {"SETTINGS flood",
       [&](H2Client& c) {
         std::string burst;
         for (int i = 0; i < 20000; ++i) burst += h2::settings({{0x4, 65535}});
         c.send(burst);
       },
       kEnhanceYourCalm},
      {"PING flood",
       [&](H2Client& c) {
         std::string burst;
         for (int i = 0; i < 20000; ++i) burst += h2::frame(h2::kPing, 0, 0, "12345678");
         c.send(burst);
       },
       kEnhanceYourCalm},
      {"a window held at zero",
       [&](H2Client& c) {
         c.send(h2::settings({{0x4, 0}}));
         for (std::uint32_t id = 1; id < 20; id += 2) c.send_headers(id, h2::request("GET", "/big"));
       },
       kEnhanceYourCalm},
  };
  for (const auto& attack : cases) {
    auto c = server.client();
    attack.attack(c);
    const auto ending = c.ending();
    EXPECT_TRUE(ending.closed) << attack.what;
    if (attack.goaway) {
      EXPECT_EQ(ending.goaway, attack.goaway) << attack.what;
    }
    auto fresh = server.client();
    fresh.send_headers(1, h2::request("GET", "/health"));
    auto answer = fresh.answer(1);
    ASSERT_TRUE(answer) << attack.what;
    EXPECT_EQ(answer->status, 200u) << attack.what;
  }
  EXPECT_LE(server.most_running.load(), 100);
  // Of ten pages of 4 MiB asked for behind a shut window, only those that
  // fit a connection's 16 MiB of unsent answers were made.
  EXPECT_LE(server.big_pages.load(), 4);
}
