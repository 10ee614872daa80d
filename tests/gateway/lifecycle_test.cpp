/*
 * Drives the gateway through start, refresh, stop and application exit, and checks what these
 * steps leave in the returned status, the published events, the files of the data folder and the
 * sleep hold. A fixture carries the runtime, settings, slots and recorded events, so a second
 * start in one test meets the files and state of the first. The running server sits in a slot
 * behind an asynchronous lock; tests that need it copy the shared pointer out under that lock.
 * Socket checks connect to the real port the gateway reports.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include <boost/asio/ip/tcp.hpp>

#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "gateway/lifecycle.hpp"
#include "gateway/server/identity.hpp"
#include "gateway_fixture.hpp"
#include "tls_client.hpp"

using namespace quellmar;
using namespace quellmar::gateway;
using namespace quellmar::gateway::testing;

namespace {

std::string text_of(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool health_answers(unsigned short port) { return https_get(port, "/health").find("HTTP/1.1 200") == 0; }

// Whether anything accepts TCP connections on the port of 127.0.0.1.
bool listening(unsigned short port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

}  // namespace

TEST(StartGateway, NeedsARunningAgentAndTouchesNoFileWithout) {
  GatewayFixture f;
  auto started = f.start({}, {});
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "请先连接 Codex、Cursor 或 Grok");
  // The check for a running agent comes before the token, port and certificate are written, so a
  // refused start leaves the folder empty.
  EXPECT_TRUE(std::filesystem::is_empty(f.data.path));
  EXPECT_EQ(f.events.count_named(kGatewayStatusEvent), 0u);
}

TEST(StartGateway, ChoosesTheAskedProviderOnlyWhenItRuns) {
  struct Case {
    std::optional<AgentKind> asked;
    std::vector<AgentKind> running;
    AgentKind chosen;
  };
  // A provider that was asked for but does not run gives way to the one that does; with nothing
  // asked, the first in the running list is taken; an asked provider wins even when it is listed
  // second.
  const std::vector<Case> cases = {
      {AgentKind::grok, {AgentKind::cursor}, AgentKind::cursor},
      {std::nullopt, {AgentKind::cursor, AgentKind::grok}, AgentKind::cursor},
      {AgentKind::grok, {AgentKind::codex, AgentKind::grok}, AgentKind::grok},
  };
  for (const auto& c : cases) {
    GatewayFixture f;
    StartOptions options;
    options.provider = c.asked;
    // Port 0 lets the system pick a free port, so the cases cannot collide on a fixed one.
    options.port = 0;
    ASSERT_TRUE(f.start(options, c.running).ok());
    auto server = block_on(f.runtime, [&]() -> awaitable<std::shared_ptr<GatewayServer>> {
      // The lock guard ends with the coroutine, while the copied shared pointer keeps the server
      // alive for the checks below.
      auto slot = co_await f.slots.gateway.lock();
      co_return *slot;
    });
    ASSERT_TRUE(server);
    EXPECT_EQ(server->provider, c.chosen);
    EXPECT_EQ(server->desktop_name, "test-desk");
  }
}

TEST(StartGateway, PublishesTheRunningStatusOnceWithItsAddressesAndTicket) {
  GatewayFixture f;
  // Taken before the start, this bounds the ticket's expiry from below, and a second reading
  // bounds it from above: both add 300,000 ms, five minutes, so no exact clock value is needed.
  const std::uint64_t before = now_ms();
  auto started = f.start();
  ASSERT_TRUE(started.ok()) << started.error();
  const GatewayStatus& s = *started;
  ASSERT_TRUE(s.port);
  const std::string host = "192.168.1.20:" + std::to_string(*s.port);
  EXPECT_TRUE(s.running);
  EXPECT_FALSE(s.sleep_prevention_active);
  EXPECT_EQ(s.address, "wss://" + host + "/ws");
  EXPECT_EQ(s.pairing_address, "wss://" + host + "/pair");
  ASSERT_TRUE(s.pairing_ticket);
  EXPECT_EQ(s.pairing_ticket->size(), 64u);
  EXPECT_GE(*s.pairing_expires_at, before + 300000);
  EXPECT_LE(*s.pairing_expires_at, now_ms() + 300000);
  EXPECT_EQ(s.certificate_sha256, certificate_sha256(text_of(f.file(kCertificateFile))));

  const auto events = f.events.events_named(kGatewayStatusEvent);
  ASSERT_EQ(events.size(), 1u);
  // The returned status, the event's payload and a later query must give the same JSON, so a
  // listener to the event needs no query of its own.
  EXPECT_EQ(events[0].payload, json::to_text(gateway_status_json(s)));
  EXPECT_EQ(json::to_text(gateway_status_json(f.status())), events[0].payload);

  // Token and port files: exactly their values, the token owner-only.
  const std::string token = text_of(f.file(kTokenFile));
  EXPECT_EQ(token.size(), 64u);
  struct stat st {};
  ASSERT_EQ(::stat(f.file(kTokenFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(text_of(f.file(kPortFile)), std::to_string(*s.port));
  EXPECT_TRUE(health_answers(*s.port));
}

TEST(StartGateway, WhileRunningAnswersTheCurrentStatusAndKeepsProviderAndPort) {
  GatewayFixture f;
  auto first = f.start();
  ASSERT_TRUE(first.ok());
  StartOptions other;
  other.provider = AgentKind::grok;
  // One above the running port is sure to differ from it, so an unchanged status shows that the
  // requested port was ignored.
  other.port = static_cast<std::uint16_t>(*first->port + 1);
  auto again = f.start(other, {AgentKind::grok});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(json::to_text(gateway_status_json(*again)), json::to_text(gateway_status_json(*first)));
  EXPECT_EQ(f.inhibitor->acquired.load(), 0);
  EXPECT_EQ(f.events.count_named(kGatewayStatusEvent), 1u);
}

TEST(StartGateway, WhileRunningLeavesTheSleepHoldAsItIs) {
  // Asked either way while the gateway runs, with or without a hold: the
  // same status comes back, no hold is taken or released, nothing is told.
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held);
    GatewayFixture f;
    StartOptions first_options;
    first_options.prevent_system_sleep = held;
    auto first = f.start(first_options);
    ASSERT_TRUE(first.ok());
    // The first and last request contradict the current hold and the middle one agrees with it, so
    // a switch that happened only on a repeated request would show too.
    for (const bool asked : {!held, held, !held}) {
      StartOptions options;
      options.prevent_system_sleep = asked;
      auto answer = f.start(options);
      ASSERT_TRUE(answer.ok());
      EXPECT_EQ(json::to_text(gateway_status_json(*answer)), json::to_text(gateway_status_json(*first)));
      EXPECT_EQ(f.status().sleep_prevention_active, held);
      // held counts the holds in force and acquired counts the holds taken so far; together they
      // catch a release followed by a new hold.
      EXPECT_EQ(f.inhibitor->held.load(), held ? 1 : 0);
      EXPECT_EQ(f.inhibitor->acquired.load(), held ? 1 : 0);
      EXPECT_EQ(f.events.count_named(kGatewayStatusEvent), 1u);
    }
  }
}

TEST(StartGateway, KeepsAWellFormedStoredTokenAndReplacesAnyOther) {
  GatewayFixture f;
  const std::string upper(64, 'A');
  ASSERT_TRUE(write_file_atomic(f.file(kTokenFile), upper + "\n").ok());
  ASSERT_TRUE(f.start().ok());
  // The stored token is kept with its upper-case digits; only the newline is gone from the file.
  EXPECT_EQ(text_of(f.file(kTokenFile)), upper);
  f.stop();

  ASSERT_TRUE(write_file_atomic(f.file(kTokenFile), std::string(63, 'a')).ok());
  ASSERT_TRUE(f.start().ok());
  const std::string fresh = text_of(f.file(kTokenFile));
  EXPECT_EQ(fresh.size(), 64u);
  // Comparing the first 63 characters rules out that the short token was merely padded to length.
  EXPECT_NE(fresh.substr(0, 63), std::string(63, 'a'));
  f.stop();

  // These bytes are not valid UTF-8. Unlike the short token, they stop the start with an error.
  ASSERT_TRUE(write_file_atomic(f.file(kTokenFile), "\xff\xfe").ok());
  auto refused = f.start();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("无法读取网关密钥: ", 0), 0u);
}

TEST(StoredPort, OnlyAPlainNumberFromOneTo65535Counts) {
  // Surrounding whitespace and one plus sign are accepted, a second plus sign is not. 99999999999
  // does not fit in 32 bits, so it must be refused and not wrapped into the range.
  EXPECT_EQ(parse_stored_port(" +8443\n"), 8443);
  EXPECT_EQ(parse_stored_port("65535"), 65535);
  for (const char* text : {"", "0", "-1", "abc", "65536", "84 43", "++1", "99999999999"}) {
    EXPECT_EQ(parse_stored_port(text), std::nullopt) << text;
  }
}

TEST(StartGateway, ReusesTheStoredPortUnlessAPortIsGiven) {
  GatewayFixture f;
  auto first = f.start();
  ASSERT_TRUE(first.ok());
  const std::uint16_t port = *first->port;
  f.stop();
  EXPECT_EQ(https_get(port, "/health"), "connect failed");  // the port refuses once stopped

  ASSERT_TRUE(write_file_atomic(f.file(kPortFile), " +" + std::to_string(port) + "\n").ok());
  const std::string token = text_of(f.file(kTokenFile));
  auto second = f.start();
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->port, port);
  EXPECT_EQ(text_of(f.file(kTokenFile)), token);
  EXPECT_NE(second->pairing_ticket, first->pairing_ticket);
  f.stop();

  // One past the largest port: the stored value is passed over, the start still succeeds, and the
  // port in use takes its place in the file.
  ASSERT_TRUE(write_file_atomic(f.file(kPortFile), "65536").ok());
  auto third = f.start();
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(text_of(f.file(kPortFile)), std::to_string(*third->port));
  f.stop();

  StartOptions any;
  // An explicit 0 sets the stored port aside and asks for a free one; the file must then name the
  // port really in use.
  any.port = 0;
  ASSERT_TRUE(write_file_atomic(f.file(kPortFile), std::to_string(port)).ok());
  auto fourth = f.start(any);
  ASSERT_TRUE(fourth.ok());
  EXPECT_EQ(text_of(f.file(kPortFile)), std::to_string(*fourth->port));
}

TEST(StartGateway, ABindFailureLeavesNoSleepHoldAndTheFlagDown) {
  GatewayFixture f;
  // Another program holds the port on the same address.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t taken = holder.local_endpoint().port();
  ASSERT_TRUE(write_file_atomic(f.file(kPortFile), std::to_string(taken)).ok());
  StartOptions options;
  options.prevent_system_sleep = true;
  // The second attempt shows that the first left nothing behind. Each one takes a hold before
  // binding and gives it back on failure, so acquired grows to 1 and then 2 while held returns to
  // 0.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto started = f.start(options);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), "无法监听局域网端口: Address already in use");
    EXPECT_EQ(f.inhibitor->acquired.load(), attempt + 1);
    EXPECT_EQ(f.inhibitor->held.load(), 0);
    EXPECT_FALSE(f.status().sleep_prevention_active);
    EXPECT_FALSE(f.status().running);
  }
  EXPECT_EQ(f.events.count_named(kGatewayStatusEvent), 0u);
  EXPECT_EQ(text_of(f.file(kPortFile)), std::to_string(taken));
}

TEST(StartGateway, HoldsOneSleepInhibitionUntilStopped) {
  GatewayFixture f;
  StartOptions options;
  options.prevent_system_sleep = true;
  auto started = f.start(options);
  ASSERT_TRUE(started.ok());
  EXPECT_TRUE(started->sleep_prevention_active);
  EXPECT_EQ(f.inhibitor->held.load(), 1);
  f.stop();
  EXPECT_EQ(f.inhibitor->held.load(), 0);
  EXPECT_FALSE(f.status().sleep_prevention_active);

  // A refused hold stops the whole start; the gateway does not run without the hold that was asked
  // for.
  f.inhibitor->refusal = "系统拒绝防休眠请求: Access denied";
  auto refused = f.start(options);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "系统拒绝防休眠请求: Access denied");
  EXPECT_FALSE(f.status().running);
}

TEST(StopGateway, LeavesTheStoppedStatusWithDevicesDisconnectedAndSendsNoEvent) {
  GatewayFixture f;
  const std::string devices =
      R"([{"id":")" + std::string(64, 'a') + R"(","name":"P","platform":"ios","authorizedAt":1,"lastSeenAt":2}])";
  ASSERT_TRUE(write_file_atomic(f.file(kAuthorizedDevicesFile), devices).ok());
  auto started = f.start();
  ASSERT_TRUE(started.ok());
  ASSERT_EQ(started->devices.size(), 1u);
  // A session marked the device connected meanwhile.
  block_on(f.runtime, [&]() -> awaitable<bool> {
    auto guard = co_await f.slots.devices->lock.lock();
    // The flag is set under the devices' lock, and block_on returns only when the coroutine has
    // ended, so the change is in place before the stop.
    f.slots.devices->devices.begin()->second.connected = true;
    co_return true;
  });
  f.stop();
  const GatewayStatus s = f.status();
  // The values of the running server are cleared to null, but the stored device stays listed, with
  // the connected flag put back to false.
  EXPECT_EQ(json::to_text(gateway_status_json(s)),
            R"({"running":false,"sleepPreventionActive":false,"connectedClients":0,"port":null,"address":null,)"
            R"("pairingAddress":null,"pairingTicket":null,"pairingExpiresAt":null,"certificateSha256":null,)"
            R"("devices":[{"id":")" +
                std::string(64, 'a') +
                R"(","name":"P","customName":null,"platform":"ios","authorizedAt":1,"lastSeenAt":2,)"
                R"("connected":false,"foreground":false,"pushIdentifier":null,"pushAvailable":false}]})");
  EXPECT_EQ(f.events.count_named(kGatewayStatusEvent), 1u);  // only the start's
  f.stop();                                                  // stopping again is harmless
  EXPECT_FALSE(f.status().running);
}

TEST(StopGateway, RejectsPairingsThatWaitAndSignalsSessions) {
  GatewayFixture f;
  ASSERT_TRUE(f.start().ok());
  auto [decision_sender, decision] = core::make_oneshot<bool>();
  auto server =
      block_on(f.runtime, [&, &decision_sender = decision_sender]() -> awaitable<std::shared_ptr<GatewayServer>> {
        auto slot = co_await f.slots.gateway.lock();
        std::shared_ptr<GatewayServer> s = *slot;
        auto pending = co_await s->pending_pairings.lock();
        // The waiting request owns the sender from here on, so the stop is what must answer it.
        pending->emplace("request-1", std::move(decision_sender));
        co_return s;
      });
  auto session = server->sessions.open(std::string(64, 'a'));
  f.stop();
  auto answer = block_on(
      f.runtime, [&decision = decision]() -> awaitable<std::optional<bool>> { co_return co_await decision.receive(); });
  // The waiting side gets an explicit false, which is distinct from an empty optional.
  EXPECT_EQ(answer, std::optional<bool>(false));
  EXPECT_TRUE(session->ended());
  // A session that begins after the stop is ended from the start.
  EXPECT_TRUE(server->sessions.open(std::string(64, 'b'))->ended());
}

TEST(RefreshGateway, NeedsARunningGateway) {
  GatewayFixture f;
  auto refreshed = f.refresh();
  ASSERT_FALSE(refreshed.ok());
  EXPECT_EQ(refreshed.error(), "请先开启手机连接");
}

TEST(RefreshGateway, GivesANewTokenTicketAndPortAndKeepsTheIdentity) {
  GatewayFixture f;
  auto first = f.start();
  ASSERT_TRUE(first.ok());
  const std::string token = text_of(f.file(kTokenFile));
  // The same server object is kept across the refresh, which is why its credentials and sessions
  // can be checked through this pointer afterwards.
  auto server = block_on(f.runtime, [&]() -> awaitable<std::shared_ptr<GatewayServer>> {
    auto slot = co_await f.slots.gateway.lock();
    co_return *slot;
  });
  auto session = server->sessions.open(std::string(64, 'a'));
  const std::uint64_t before = now_ms();
  auto second = f.refresh();
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_NE(second->port, first->port);
  EXPECT_NE(second->address, first->address);
  EXPECT_NE(second->pairing_ticket, first->pairing_ticket);
  EXPECT_EQ(second->pairing_ticket->size(), 64u);
  EXPECT_GE(*second->pairing_expires_at, before + 300000);
  EXPECT_EQ(second->certificate_sha256, first->certificate_sha256);
  const std::string new_token = text_of(f.file(kTokenFile));
  EXPECT_EQ(new_token.size(), 64u);
  EXPECT_NE(new_token, token);
  EXPECT_EQ(server->credentials.token, new_token);
  EXPECT_EQ(f.events.count_named(kGatewayStatusEvent), 2u);
  EXPECT_TRUE(session->ended());                                       // every session
  EXPECT_FALSE(server->sessions.open(std::string(64, 'a'))->ended());  // the new token opens new ones
  EXPECT_TRUE(health_answers(*second->port));
}

// A stop that comes while a refresh builds its new server ends that server
// too: afterwards nothing listens, on the old port or the new one.
TEST(RefreshGateway, AStopDuringARefreshLeavesNothingListening) {
  GatewayFixture f;
  int refreshed = 0;
  // Which task wins depends on scheduling, so many rounds with both spawn orders are run to meet
  // different interleavings.
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    auto first = f.start();
    ASSERT_TRUE(first.ok()) << first.error();
    // Every other round the stop is asked first.
    const bool stop_first = round % 2 == 1;
    auto [refresh, stop] = block_on(f.runtime, [&]() -> awaitable<std::pair<Result<GatewayStatus>, bool>> {
      const GatewayContext c = f.ctx();
      auto [refresh_sender, refreshed_answer] = core::make_oneshot<Result<GatewayStatus>>();
      auto [stop_sender, stopped] = core::make_oneshot<bool>();
      // The coroutine uses c and sender through the closure, not through copies in its own frame,
      // so the closure must live until the coroutine ends; that is why the closure itself, and not
      // a started coroutine, is moved into spawn.
      auto run_refresh = [c, sender = std::move(refresh_sender)]() mutable -> awaitable<void> {
        sender.send(co_await refresh_gateway(c));
      };
      auto run_stop = [c, sender = std::move(stop_sender)]() mutable -> awaitable<void> {
        co_await stop_gateway_server(c);
        sender.send(true);
      };
      if (stop_first) {
        f.runtime.spawn(std::move(run_stop));
        f.runtime.spawn(std::move(run_refresh));
      } else {
        f.runtime.spawn(std::move(run_refresh));
        f.runtime.spawn(std::move(run_stop));
      }
      auto answer = co_await refreshed_answer.receive();
      auto done = co_await stopped.receive();
      co_return std::make_pair(std::move(answer).value(), done.value_or(false));
    });
    ASSERT_TRUE(stop);
    EXPECT_FALSE(f.status().running);
    EXPECT_FALSE(listening(*first->port));
    // Either outcome is valid: a refresh that came first yields a port that must be closed by now,
    // and one that came after the stop finds no running gateway.
    if (refresh) {
      ++refreshed;
      EXPECT_FALSE(listening(*refresh->port)) << "the refreshed server still listens";
    } else {
      EXPECT_EQ(refresh.error(), "请先开启手机连接");
    }
    // Still stoppable, and startable again.
    f.stop();
    EXPECT_FALSE(f.status().running);
  }
  // How many refreshes came before their stop.
  RecordProperty("refreshed", refreshed);
}

TEST(GetGatewayStatus, StartsAsTheStoppedStatus) {
  GatewayFixture f;
  EXPECT_EQ(json::to_text(gateway_status_json(f.status())), json::to_text(gateway_status_json(GatewayStatus{})));
}

TEST(DesktopName, ComesFromTheEnvironmentOrTheDefault) {
  using core::map_env_lookup;
  EXPECT_EQ(desktop_name(map_env_lookup({{"COMPUTERNAME", "Desk"}, {"HOSTNAME", "host"}})), "Desk");
  // The value is used as it stands, spaces included.
  EXPECT_EQ(desktop_name(map_env_lookup({{"HOSTNAME", " host "}})), " host ");
  // A COMPUTERNAME that is blank leads to the default name and not on to HOSTNAME.
  EXPECT_EQ(desktop_name(map_env_lookup({{"COMPUTERNAME", "  "}, {"HOSTNAME", "host"}})), "Quellmar 桌面端");
  EXPECT_EQ(desktop_name(map_env_lookup({})), "Quellmar 桌面端");
}

TEST(GatewayAtExit, AStateDroppedWithTheGatewayRunningReleasesItsHoldAndEndsCleanly) {
  // As the application ends: the runtime's tasks stop first, then the state
  // (with a running gateway and a sleep hold) is dropped, then the runtime.
  TempDir data;
  auto inhibitor = std::make_shared<FakeSleepInhibitor>();
  {
    core::Runtime runtime(2);
    shell::RecordingShell events;
    GatewaySettings settings;
    settings.data_dir = [dir = data.path]() -> Result<std::filesystem::path> { return dir; };
    settings.bind_address = "127.0.0.1";
    settings.sleep_inhibitor = inhibitor;
    settings.env = core::map_env_lookup({});
    // Held by pointer so that the state can be destroyed at a chosen moment, before the runtime
    // that is declared above it.
    auto slots = std::make_unique<GatewaySlots>();
    StartOptions options;
    options.port = 0;
    options.prevent_system_sleep = true;
    auto started = block_on(runtime, [&]() -> awaitable<Result<GatewayStatus>> {
      const GatewayContext ctx{runtime, events, *slots, settings};
      std::vector<AgentKind> running = {AgentKind::grok};
      co_return co_await start_gateway(ctx, running, options);
    });
    ASSERT_TRUE(started.ok());
    auto open = TlsClient::connect(*started->port);
    ASSERT_TRUE(open);
    EXPECT_EQ(inhibitor->held.load(), 1);
    // The runtime stops first so that no task can still use the slots while they are destroyed.
    // Dropping them must release the hold without a call to the stop function.
    runtime.stop();
    slots.reset();
    EXPECT_EQ(inhibitor->held.load(), 0);
  }
}
