// Device sessions over real TLS WebSockets: authentication, broadcasts,
// heartbeat, routing to agent runtimes, removal and renaming of devices.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "gateway/sessions/session.hpp"
#include "h2_client.hpp"
#include "pairing_harness.hpp"

namespace quellmar::gateway::testing {
namespace {

using namespace std::chrono_literals;

// A gateway with one paired device and agent runtimes whose outgoing texts
// the test reads.
struct SessionHarness : PairingHarness {
  explicit SessionHarness(SessionTimings timings = short_timings(), GatewayMethods methods = {},
                          DeviceRequestSender send_device_request = {})
      : PairingHarness(timings, false) {
    settings.methods = std::move(methods);
    with_runtimes(this);
    settings.send_device_request = std::move(send_device_request);
    begin();
    auto reply = pair_approved(id);
    token_text = reply["token"].get<std::string>();
  }
  // A session may still be handling what its device sent last (clearing an
  // answered request, say) when a test ends: the callbacks below write into
  // this harness's members, so the gateway stops before they go.
  ~SessionHarness() { shut_down(); }

  static void with_runtimes(SessionHarness* self) {
    for (AgentKind kind : kAllAgentKinds) {
      auto [sender, receiver] = core::make_queue<std::string>();
      auto slot = std::make_shared<RuntimeSenderSlot>();
      self->runtime_inputs[static_cast<std::size_t>(kind)].emplace(std::move(receiver));
      // Grok is not running: its slot stays empty.
      if (kind != AgentKind::grok) {
        block_on(self->runtime, [slot, sender = sender]() -> awaitable<bool> {
          auto held = co_await slot->lock();
          *held = sender;
          co_return true;
        });
      }
      self->settings.senders[static_cast<std::size_t>(kind)] = slot;
    }
    self->settings.device_request_sent = [self](AgentKind kind, const Json& message) {
      std::lock_guard lock(self->cleared_mutex);
      self->sent_requests.emplace_back(std::string(agent_kind_id(kind)), json::to_text(message));
    };
    self->settings.clear_answered_request = [self](AgentKind kind, Json id) -> awaitable<void> {
      std::lock_guard lock(self->cleared_mutex);
      self->cleared.emplace_back(std::string(agent_kind_id(kind)), json::to_text(id));
      co_return;
    };
  }

  /// The next text the agent of `kind` received (bounded wait).
  std::optional<std::string> runtime_received(AgentKind kind, std::chrono::milliseconds limit = 3s) {
    auto& receiver = *runtime_inputs[static_cast<std::size_t>(kind)];
    return block_on(runtime, [&receiver, limit]() -> awaitable<std::optional<std::string>> {
      co_return co_await receiver.receive_until(std::chrono::steady_clock::now() + limit);
    });
  }

  WsClient session() {
    auto opened = open_session(id, token_text);
    EXPECT_TRUE(opened.client) << opened.status;
    return std::move(*opened.client);
  }

  std::string id = device_id_of('a');
  std::string token_text;
  std::array<std::optional<core::QueueReceiver<std::string>>, 3> runtime_inputs;
  std::mutex cleared_mutex;
  std::vector<std::pair<std::string, std::string>> cleared;
  std::vector<std::pair<std::string, std::string>> sent_requests;  // what the translators heard of
};

TEST(DeviceSession, AuthenticationRefusalsAnswer401) {
  SessionHarness h;
  const std::string bearer = "Bearer " + h.token_text;
  const std::string upper_id = device_id_of('A');
  const std::vector<std::pair<std::string, std::string>> refused[] = {
      {{"Authorization", bearer}},
      {{"x-quellmar-device-id", h.id + "\xc3\xa9"}, {"Authorization", bearer}},
      {{"x-quellmar-device-id", upper_id}, {"Authorization", bearer}},
      {{"x-quellmar-device-id", ""}, {"Authorization", bearer}},
      {{"x-quellmar-device-id", device_id_of('b')}, {"Authorization", bearer}},
      {{"x-quellmar-device-id", h.id}},
      {{"x-quellmar-device-id", h.id}, {"Authorization", "Basic " + h.token_text}},
      {{"x-quellmar-device-id", h.id}, {"Authorization", "Bearer  " + h.token_text}},
      {{"x-quellmar-device-id", h.id}, {"Authorization", "Bearer "}},
      {{"x-quellmar-device-id", h.id}, {"Authorization", "Bearer " + std::string(64, '0')}},
  };
  for (std::size_t i = 0; i < std::size(refused); ++i) {
    EXPECT_EQ(WsClient::open(h.port, "/ws", refused[i]).status, 401u) << "case " << i;
  }
  EXPECT_TRUE(
      WsClient::open(h.port, "/ws", {{"x-quellmar-device-id", h.id}, {"Authorization", "bearer " + h.token_text}})
          .client);
  // Not an upgrade: the upgrade layer's refusal, not 401, with or without
  // credentials.
  EXPECT_NE(https_get(h.port, "/ws", "x-quellmar-device-id: " + h.id + "\r\nAuthorization: " + bearer + "\r\n")
                .find("HTTP/1.1 400"),
            std::string::npos);
  for (const char* path : {"/ws", "/pair"}) {
    EXPECT_NE(https_get(h.port, path).find("HTTP/1.1 400"), std::string::npos) << path;
  }
  // After a refresh the old token no longer opens a session.
  ASSERT_TRUE(h.refresh().ok());
  EXPECT_EQ(WsClient::open(h.port = h.status().port.value(), "/ws",
                           {{"x-quellmar-device-id", h.id}, {"Authorization", bearer}})
                .status,
            401u);
}

TEST(DeviceSession, EachDeviceOpensOnlyWithItsOwnCredential) {
  SessionHarness h;
  const std::string other = device_id_of('b');
  const std::string other_credential = h.pair_approved(other)["token"].get<std::string>();
  const std::string gateway_token = h.token();
  ASSERT_NE(h.token_text, gateway_token);
  ASSERT_NE(h.token_text, other_credential);

  struct Case {
    std::string id, credential;
    unsigned status;
  };
  const Case cases[] = {
      {h.id, h.token_text, 101},     {other, other_credential, 101}, {other, h.token_text, 401},
      {h.id, other_credential, 401}, {h.id, gateway_token, 401},     {device_id_of('c'), h.token_text, 401},
  };
  for (const auto& c : cases) {
    auto opened = h.open_session(c.id, c.credential);
    EXPECT_EQ(opened.client ? 101u : opened.status, c.status) << c.id.front() << " with " << c.credential;
  }
  // Only a digest of a credential is stored.
  std::ifstream in(h.file(kAuthorizedDevicesFile));
  const std::string stored((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(stored.find(h.token_text), std::string::npos);
  EXPECT_EQ(stored.find(other_credential), std::string::npos);

  // Pairing again ends the credential held before; a removed device's
  // credential opens nothing even once it is paired again.
  // A known device pairs again without being asked about.
  auto again = h.open_pair(h.ticket());
  ASSERT_TRUE(again.client);
  again.client->send_text(device_message(h.id));
  const std::string renewed = (*json::parse(again.client->read().data))["token"].get<std::string>();
  EXPECT_EQ(h.open_session(h.id, h.token_text).status, 401u);
  EXPECT_TRUE(h.open_session(h.id, renewed).client);
  ASSERT_TRUE(block_on(h.runtime, [&]() -> awaitable<Result<GatewayStatus>> {
                co_return co_await remove_gateway_device(h.ctx(), other);
              }).ok());
  const std::string after_removal = h.pair_approved(other)["token"].get<std::string>();
  EXPECT_EQ(h.open_session(other, other_credential).status, 401u);
  EXPECT_TRUE(h.open_session(other, after_removal).client);
}

TEST(DeviceSession, ADevicePairedBeforeOwnCredentialsOpensWithTheGatewayTokenUntilARefresh) {
  SessionHarness h;
  const std::string gateway_token = h.token();
  h.stop();
  // The file as an earlier version wrote it: no credential digest.
  std::ifstream in(h.file(kAuthorizedDevicesFile));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  in.close();
  auto parsed = parse_authorized_devices(text);
  ASSERT_TRUE(parsed.ok());
  ASSERT_EQ(parsed->size(), 1u);
  (*parsed)[0].credential_digest.reset();
  {
    std::ofstream out(h.file(kAuthorizedDevicesFile), std::ios::trunc);
    out << authorized_devices_text(*parsed);
  }
  h.begin();
  EXPECT_EQ(h.token(), gateway_token);
  EXPECT_TRUE(h.open_session(h.id, gateway_token).client);
  EXPECT_EQ(h.open_session(h.id, h.token_text).status, 401u);
  ASSERT_TRUE(h.refresh().ok());
  h.port = h.status().port.value();
  EXPECT_EQ(h.open_session(h.id, gateway_token).status, 401u);
}

TEST(DeviceConnection, SessionStartAndEndFollowTheDevice) {
  TempDir dir;
  core::Runtime runtime(2);
  shell::RecordingShell events;
  auto server = std::make_shared<GatewayServer>();
  server->runtime = &runtime;
  server->events = &events;
  server->data_dir = [path = dir.path]() -> Result<std::filesystem::path> { return path; };
  server->devices = std::make_shared<DeviceTable>();
  server->status = std::make_shared<core::Locked<GatewayStatus>>();
  const std::string id = device_id_of('d');
  GatewayDevice phone;
  phone.id = id;
  phone.name = "Phone";
  phone.platform = "ios";
  phone.last_seen_at = 5;
  phone.threads["codex:t"] = "Title";
  phone.active_thread_id = "codex:old";
  phone.auto_approve_turn_ids = {"old-turn"};
  server->devices->devices[id] = phone;
  block_on(runtime, [&]() -> awaitable<bool> {
    auto status = co_await server->status->lock();
    status->running = true;
    co_return true;
  });
  auto update = [&](bool connected) {
    block_on(runtime, [&]() -> awaitable<bool> {
      co_await update_device_connection(*server, id, connected);
      co_return true;
    });
  };
  auto record = [&] { return server->devices->devices.at(id); };
  auto file = [&] {
    std::ifstream in(dir.path / kAuthorizedDevicesFile);
    return parse_authorized_devices(std::string((std::istreambuf_iterator<char>(in)), {}));
  };
  auto report = [&] {
    GatewayDevice& d = server->devices->devices.at(id);
    d.foreground = false;
    d.active_thread_id = "codex:shown";
    d.active_thread_reported = true;
    d.auto_approve_turn_ids = {"turn-1"};
  };

  // The first session: in the foreground, nothing of an earlier one reported,
  // and the start is stored.
  update(true);
  EXPECT_TRUE(record().connected);
  EXPECT_TRUE(record().foreground);
  EXPECT_GT(record().last_seen_at, 5u);
  EXPECT_FALSE(record().active_thread_id);
  EXPECT_TRUE(record().auto_approve_turn_ids.empty());
  auto stored = file();
  ASSERT_TRUE(stored.ok());
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].last_seen_at, record().last_seen_at);
  EXPECT_EQ(events.count_named(kGatewayStatusEvent), 1u);

  // A second session keeps what the first reported.
  report();
  update(true);
  EXPECT_TRUE(record().foreground);
  EXPECT_EQ(record().active_thread_id, "codex:shown");
  EXPECT_EQ(record().auto_approve_turn_ids, std::set<std::string>{"turn-1"});

  // The first end changes nothing; the last clears the presence, keeps the
  // titles and is not stored.
  update(false);
  EXPECT_TRUE(record().connected);
  EXPECT_EQ(record().auto_approve_turn_ids, std::set<std::string>{"turn-1"});
  std::filesystem::remove(dir.path / kAuthorizedDevicesFile);
  update(false);
  EXPECT_FALSE(record().connected);
  EXPECT_FALSE(record().foreground);
  EXPECT_FALSE(record().active_thread_id);
  EXPECT_FALSE(record().active_thread_reported);
  EXPECT_TRUE(record().auto_approve_turn_ids.empty());
  EXPECT_EQ(record().threads.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir.path / kAuthorizedDevicesFile));
  EXPECT_EQ(events.count_named(kGatewayStatusEvent), 4u);

  // Once the gateway is stopped, a session's end publishes nothing.
  update(true);
  block_on(runtime, [&]() -> awaitable<bool> {
    auto status = co_await server->status->lock();
    status->running = false;
    co_return true;
  });
  update(false);
  EXPECT_EQ(events.count_named(kGatewayStatusEvent), 5u);
  runtime.stop();
}

TEST(DeviceSession, TwoSessionsOfOneDeviceBothReceiveBroadcastsAndCountOnce) {
  SessionHarness h;
  WsClient first = h.session();
  WsClient second = h.session();
  ASSERT_TRUE(h.eventually([&] { return h.connected_clients() == 1 && h.stored(h.id)->connected; }));
  ASSERT_TRUE(h.eventually([&] { return h.settings.device_events.receiver_count() == 2; }));
  h.settings.device_events.send(R"({"method":"quellmar/queue/changed"})");
  EXPECT_EQ(first.read().data, R"({"method":"quellmar/queue/changed"})");
  EXPECT_EQ(second.read().data, R"({"method":"quellmar/queue/changed"})");
  // A text in pieces leaves as one frame.
  auto owner = std::make_shared<const std::string>("[1,2]");
  h.settings.device_events.send(core::SharedText(owner, {R"({"a":)", *owner, "}"}));
  EXPECT_EQ(first.read().data, R"({"a":[1,2]})");
  EXPECT_EQ(second.read().data, R"({"a":[1,2]})");
  first.close();
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(h.stored(h.id)->connected);
  second.close();
  EXPECT_TRUE(h.eventually([&] { return h.connected_clients() == 0 && !h.stored(h.id)->connected; }));
}

TEST(DeviceSession, ABurstOfBroadcastsArrivesWholeAndInOrderWithHeartbeatsBetween) {
  SessionTimings timings = PairingHarness::short_timings();
  timings.heartbeat = 2ms;
  SessionHarness h(timings);
  WsClient session = h.session();
  ASSERT_TRUE(h.eventually([&] { return h.settings.device_events.receiver_count() == 1; }));
  // Far more than one write gathers (yet within what the broadcast holds for
  // a slow reader), so texts go out in several bursts with heartbeat ticks
  // queued among them.
  constexpr int kTexts = 1000;
  for (int i = 0; i < kTexts; ++i) h.settings.device_events.send(std::to_string(i));
  for (int i = 0; i < kTexts; ++i) {
    auto frame = session.read();
    ASSERT_EQ(frame.kind, WsFrame::Kind::text) << i;
    ASSERT_EQ(frame.data, std::to_string(i));
  }
  // On a busy machine every tick may queue behind the whole burst; texts keep
  // going out one by one until a heartbeat has come between two of them.
  for (int i = kTexts; session.pings_seen() == 0 && i < 50 * kTexts; ++i) {
    h.settings.device_events.send(std::to_string(i));
    auto frame = session.read();
    ASSERT_EQ(frame.kind, WsFrame::Kind::text) << i;
    ASSERT_EQ(frame.data, std::to_string(i));
  }
  EXPECT_GT(session.pings_seen(), 0);
  h.settings.device_events.send("\"after\"");
  EXPECT_EQ(session.read().data, "\"after\"");
}

TEST(DeviceSession, HeartbeatEndsASilentDeviceAndKeepsOneThatAnswers) {
  SessionTimings timings = PairingHarness::short_timings();
  timings.heartbeat = 100ms;
  timings.silence_limit = 450ms;
  SessionHarness h(timings);
  WsClient answering = h.session();
  WsClient silent = h.session();
  // The answering device reads (so pings are answered) for well beyond the limit.
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < until) {
    auto frame = answering.read(100ms);
    ASSERT_EQ(frame.kind, WsFrame::Kind::timeout) << frame.data;
  }
  EXPECT_GE(answering.pings_seen(), 5);
  // The silent one never read, so it answered nothing: its session is gone.
  auto ended = silent.read(2s);
  EXPECT_NE(ended.kind, WsFrame::Kind::timeout);
  EXPECT_NE(ended.kind, WsFrame::Kind::text);
  h.settings.device_events.send("\"still here\"");
  EXPECT_EQ(answering.read().data, "\"still here\"");
}

// A device that stops reading must not make the desktop keep every text for
// it: it loses what it fell behind by and gets what came after.
TEST(DeviceSession, ADeviceThatStopsReadingLosesTextsInsteadOfTheDesktopKeepingThem) {
  // A device that does not read answers no ping either; the silence rule,
  // tested apart, must not end the session however long a slow build takes
  // to send the texts.
  SessionTimings timings = PairingHarness::short_timings();
  timings.silence_limit = std::chrono::minutes(10);
  SessionHarness h(timings);
  WsClient device = h.session();
  ASSERT_TRUE(h.eventually([&] { return h.settings.device_events.receiver_count() == 1; }));
  const std::string filler(64 * 1024, 'x');
  constexpr int kTexts = 3000;
  for (int i = 0; i < kTexts; ++i) {
    h.settings.device_events.send("\"" + std::to_string(i) + ":" + filler + "\"");
    // Paced, so that the session could take each text as it comes.
    if (i % 50 == 49) std::this_thread::sleep_for(2ms);
  }
  // Read up to the last text; a sanitizer build on a loaded machine may
  // leave seconds between two frames.
  const std::string last_sent = "\"" + std::to_string(kTexts - 1);
  int received = 0;
  std::string last;
  while (last != last_sent) {
    WsFrame frame = device.read(std::chrono::seconds(5) * test_support::kSlowBuildFactor);
    if (frame.kind != WsFrame::Kind::text) break;
    ++received;
    last = frame.data.substr(0, frame.data.find(':'));
  }
  EXPECT_LT(received, kTexts);
  EXPECT_EQ(last, last_sent);
}

// The silence rule holds while a write to a device that stopped reading is
// stuck.
TEST(DeviceSession, HeartbeatEndsASilentDeviceWhileAWriteToItIsStuck) {
  SessionTimings timings = PairingHarness::short_timings();
  timings.heartbeat = 100ms;
  timings.silence_limit = 300ms;
  SessionHarness h(timings);
  WsClient device = h.session();
  // The device answers pings until the gateway counts it and it follows the
  // events, however long that takes on a slow machine: the silence limit
  // runs only from when it stops reading.
  const auto following = [&] { return h.connected_clients() == 1 && h.settings.device_events.receiver_count() == 1; };
  bool seen = following();
  for (int i = 0; i < 100 && !seen; ++i) {
    ASSERT_EQ(device.read(50ms).kind, WsFrame::Kind::timeout);
    seen = following();
  }
  ASSERT_TRUE(seen);
  const std::string filler(64 * 1024, 'y');
  for (int i = 0; i < 600; ++i) {
    h.settings.device_events.send("\"" + filler + "\"");
    if (i % 50 == 49) std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(h.eventually([&] { return h.connected_clients() == 0; })) << "the stuck session lived on";
}

// A device that sends requests but reads none of the replies: a few wait for
// it and the loop reads no further until they are taken, so the replies it
// made and holds stay few however many requests come; once the device reads,
// every reply arrives, in order.
TEST(DeviceSession, RepliesADeviceDoesNotReadHoldBackItsRequests) {
  SessionTimings timings = PairingHarness::short_timings();
  timings.silence_limit = std::chrono::minutes(10);
  auto served = std::make_shared<std::atomic<int>>(0);
  GatewayMethods methods;
  methods["quellmar/test/big"] = [served](const Json& request, const std::string&) -> awaitable<std::optional<Json>> {
    ++*served;
    co_return Json{{"id", request["id"]}, {"result", std::string(1024 * 1024, 'r')}};
  };
  SessionHarness h(timings, std::move(methods));
  WsClient device = h.session();
  constexpr int kRequests = 120;
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(device.send_text(R"({"id":)" + std::to_string(i) + R"(,"method":"quellmar/test/big"})"));
  }
  // Settled: nothing more is served for a second.
  int seen = -1;
  int still = 0;
  ASSERT_TRUE(h.eventually([&] {
    const int now = served->load();
    still = now == seen ? still + 1 : 0;
    seen = now;
    if (still < 4) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    return still >= 4;
  }));
  // The waiting replies, the one being written and what the sockets hold.
  EXPECT_LT(served->load(), 48) << "replies were made for a device that reads none of them";

  for (int i = 0; i < kRequests; ++i) {
    WsFrame frame = device.read(std::chrono::seconds(10) * test_support::kSlowBuildFactor);
    ASSERT_EQ(frame.kind, WsFrame::Kind::text) << i;
    ASSERT_EQ(frame.data.substr(0, frame.data.find(',')), R"({"id":)" + std::to_string(i)) << i;
  }
  EXPECT_EQ(served->load(), kRequests);
}

TEST(DeviceSession, AFrameOver16MiBEndsTheSession) {
  SessionHarness h;
  WsClient device = h.session();
  ASSERT_TRUE(h.eventually([&] { return h.settings.device_events.receiver_count() == 1; }));
  // A binary message is ignored, whatever its size within the limits.
  ASSERT_TRUE(device.send_binary(std::string(16 * 1024 * 1024, 'b')));
  h.settings.device_events.send("\"after\"");
  EXPECT_EQ(device.read().data, "\"after\"");
  (void)device.send_binary(std::string(16 * 1024 * 1024 + 1, 'b'));
  const WsFrame ended = device.read(5s);
  EXPECT_NE(ended.kind, WsFrame::Kind::timeout);
  EXPECT_NE(ended.kind, WsFrame::Kind::text);
  EXPECT_TRUE(h.eventually([&] { return h.connected_clients() == 0; }));
}

TEST(DeviceSession, HeartbeatBoundary) {
  struct Case {
    std::uint64_t now, last;
    bool expired;
  };
  const Case cases[] = {
      {145'000, 100'001, false}, {145'000, 100'000, true}, {145'001, 100'000, true}, {100'000, 200'000, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(heartbeat_expired(c.now, c.last, 44'999ms), c.expired) << c.now << " " << c.last;
  }
}

TEST(DeviceSession, OrdersAndStopEndSessions) {
  SessionHarness h;
  WsClient session = h.session();
  ASSERT_TRUE(h.eventually([&] { return h.connected_clients() == 1; }));
  auto server = block_on(h.runtime, [&]() -> awaitable<std::shared_ptr<GatewayServer>> {
    auto slot = co_await h.slots.gateway.lock();
    co_return *slot;
  });
  server->sessions.end_device(device_id_of('9'));
  EXPECT_EQ(session.read(400ms).kind, WsFrame::Kind::timeout);
  server->sessions.end_device(h.id);
  EXPECT_NE(session.read(2s).kind, WsFrame::Kind::timeout);
  ASSERT_TRUE(h.eventually([&] { return h.settings.device_events.receiver_count() == 0; }));
  WsClient other = h.session();
  ASSERT_TRUE(h.eventually([&] { return h.settings.device_events.receiver_count() == 1; }));
  server->sessions.end_all();
  EXPECT_NE(other.read(2s).kind, WsFrame::Kind::timeout);

  WsClient again = h.session();
  h.stop();
  EXPECT_NE(again.read(2s).kind, WsFrame::Kind::timeout);
}

// An end from outside (a removal, a refresh, a stop) that lands while the
// device is leaving: the ender may hold the last reference to the
// connection once the session's tasks have let go of it. The session's last
// act is to report the device gone; each round ends the session as that
// report arrives, or a few microseconds later, by device or all together,
// the device having left with a closing handshake or without one.
TEST(DeviceSession, SessionsEndedAsTheirDevicesLeaveEndCleanly) {
  SessionHarness h;
  auto server = block_on(h.runtime, [&]() -> awaitable<std::shared_ptr<GatewayServer>> {
    auto slot = co_await h.slots.gateway.lock();
    co_return *slot;
  });
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::optional<WsClient> device = h.session();
    ASSERT_TRUE(h.eventually([&] { return h.connected_clients() == 1; }));
    const std::size_t reports = h.events.count_named(kGatewayStatusEvent);
    const auto lag = std::chrono::microseconds(round / 4 % 4 * 5);
    std::thread ender([&] {
      const auto give_up = std::chrono::steady_clock::now() + 5s;
      while (h.events.count_named(kGatewayStatusEvent) == reports && std::chrono::steady_clock::now() < give_up) {
      }
      for (const auto until = std::chrono::steady_clock::now() + lag; std::chrono::steady_clock::now() < until;) {
      }
      if (round % 2 == 0) {
        server->sessions.end_device(h.id);
      } else {
        server->sessions.end_all();
      }
    });
    if (round / 2 % 2 == 0) device->close();  // a closing handshake
    device.reset();
    ender.join();
    ASSERT_TRUE(
        h.eventually([&] { return h.connected_clients() == 0 && h.settings.device_events.receiver_count() == 0; }));
  }
  // The gateway still serves the device.
  WsClient device = h.session();
  device.send_text(R"({"id":1,"method":"thread/start","params":{}})");
  EXPECT_EQ(h.runtime_received(AgentKind::codex), R"({"id":1,"method":"thread/start","params":{}})");
}

TEST(DeviceSession, AStopBeforeTheSessionGetsGoingStillEndsIt) {
  SessionHarness h;
  auto server = block_on(h.runtime, [&]() -> awaitable<std::shared_ptr<GatewayServer>> {
    auto slot = co_await h.slots.gateway.lock();
    co_return *slot;
  });
  // The session counts stay locked, so an upgraded session waits before it
  // is marked connected; the gateway stops meanwhile.
  auto [release, released] = core::make_oneshot<bool>();
  std::promise<void> held;
  h.runtime.spawn([server, &held, released = std::move(released)]() mutable -> awaitable<void> {
    auto counts = co_await server->session_counts.lock();
    held.set_value();
    (void)co_await released.receive();
  });
  held.get_future().wait();
  WsClient late = h.session();
  h.stop();
  release.send(true);
  EXPECT_NE(late.read(2s).kind, WsFrame::Kind::timeout);
}

TEST(DeviceSession, WhatChangesRightAfterTheUpgradeReachesTheDevice) {
  SessionHarness h;
  auto server = block_on(h.runtime, [&]() -> awaitable<std::shared_ptr<GatewayServer>> {
    auto slot = co_await h.slots.gateway.lock();
    co_return *slot;
  });
  // The upgraded session waits before it is marked connected, as it does
  // while the device table is saved; a change is broadcast meanwhile.
  auto [release, released] = core::make_oneshot<bool>();
  std::promise<void> held;
  h.runtime.spawn([server, &held, released = std::move(released)]() mutable -> awaitable<void> {
    auto counts = co_await server->session_counts.lock();
    held.set_value();
    (void)co_await released.receive();
  });
  held.get_future().wait();
  WsClient session = h.session();
  h.settings.device_events.send(R"({"method":"quellmar/queue/changed"})");
  release.send(true);
  EXPECT_EQ(session.read(5s).data, R"({"method":"quellmar/queue/changed"})");
}

TEST(DeviceSession, MessagesReachTheChosenAgentAndAnswersClearOnlyTheirKind) {
  SessionHarness h;
  WsClient device = h.session();
  // The gateway's own kind (Codex) when nothing names one.
  device.send_text(R"({"id":1,"method":"thread/start","params":{"cwd":"/tmp"}})");
  EXPECT_EQ(h.runtime_received(AgentKind::codex), R"({"id":1,"method":"thread/start","params":{"cwd":"/tmp"}})");
  // The member names the kind and is removed; it wins over the envelope.
  device.send_text(
      R"({"__quellmarProvider":"codex","packet":{"id":2,"method":"session/new","params":{"__quellmarProvider":"cursor","x":1}}})");
  EXPECT_EQ(h.runtime_received(AgentKind::cursor), R"({"id":2,"method":"session/new","params":{"x":1}})");
  // An envelope alone; a capitalised kind names nothing but is removed.
  device.send_text(R"({"__quellmarProvider":"cursor","packet":[1,2]})");
  EXPECT_EQ(h.runtime_received(AgentKind::cursor), "[1,2]");
  device.send_text(R"({"id":3,"method":"m","params":{"__quellmarProvider":"Cursor"}})");
  EXPECT_EQ(h.runtime_received(AgentKind::codex), R"({"id":3,"method":"m","params":{}})");
  // An answer without a kind goes where its id went.
  device.send_text(R"({"id":2,"result":{"outcome":"allow"}})");
  EXPECT_EQ(h.runtime_received(AgentKind::cursor), R"({"id":2,"result":{"outcome":"allow"}})");
  EXPECT_FALSE(h.runtime_received(AgentKind::codex, 200ms));
  ASSERT_TRUE(h.eventually([&] {
    std::lock_guard lock(h.cleared_mutex);
    return !h.cleared.empty();
  }));
  {
    std::lock_guard lock(h.cleared_mutex);
    ASSERT_EQ(h.cleared.size(), 1u);
    EXPECT_EQ(h.cleared[0], std::make_pair(std::string("cursor"), std::string("2")));
  }
  // Unknown gateway-looking methods are forwarded; non-JSON is dropped; a
  // message for a kind that does not run is dropped without a reply.
  device.send_text("not json");
  device.send_text(R"({"id":4,"method":"quellmar/unknown"})");
  EXPECT_EQ(h.runtime_received(AgentKind::codex), R"({"id":4,"method":"quellmar/unknown"})");
  device.send_text(R"({"id":5,"method":"x","params":{"__quellmarProvider":"grok"}})");
  // The status names the running kinds; a request without id is answered with null.
  device.send_text(R"({"method":"quellmar/provider/status"})");
  EXPECT_EQ(device.read().data, R"({"id":null,"result":{"connectedProviders":["codex","cursor"]}})");
  // A request in an envelope (another desktop's link) is answered in one
  // naming the same kind.
  device.send_text(R"({"__quellmarProvider":"grok","packet":{"id":"s","method":"quellmar/provider/status"}})");
  EXPECT_EQ(device.read().data,
            R"({"__quellmarProvider":"grok","packet":{"id":"s","result":{"connectedProviders":["codex","cursor"]}}})");
}

TEST(DeviceSession, NumericIdsLeaveAsTheDeviceWroteThem) {
  SessionHarness h;
  WsClient device = h.session();
  // Numbers a 64-bit integer or a double would change, and plain ones.
  for (const std::string id :
       {"12345678901234567890123", "18446744073709551616", "-9223372036854775809", "1.50", "1e2", "0.1", "7", "-3"}) {
    SCOPED_TRACE(id);
    device.send_text(R"({"id":)" + id + R"(,"method":"quellmar/provider/status"})");
    EXPECT_EQ(device.read().data, R"({"id":)" + id + R"(,"result":{"connectedProviders":["codex","cursor"]}})");
    device.send_text(R"({"id":)" + id + R"(,"method":"thread/start","params":{"__quellmarProvider":"cursor"}})");
    EXPECT_EQ(h.runtime_received(AgentKind::cursor), R"({"id":)" + id + R"(,"method":"thread/start","params":{}})");
    // The same inside an envelope.
    device.send_text(R"({"__quellmarProvider":"grok","packet":{"id":)" + id +
                     R"(,"method":"quellmar/provider/status"}})");
    EXPECT_EQ(device.read().data, R"({"__quellmarProvider":"grok","packet":{"id":)" + id +
                                      R"(,"result":{"connectedProviders":["codex","cursor"]}}})");
    device.send_text(R"({"__quellmarProvider":"cursor","packet":{"method":"thread/start","id":)" + id + "}}");
    EXPECT_EQ(h.runtime_received(AgentKind::cursor), R"({"id":)" + id + R"(,"method":"thread/start"})");
  }
  // An id inside the params is no request id: it is written as a value.
  device.send_text(R"({"id":1.0,"method":"m","params":{"id":2.50}})");
  EXPECT_EQ(h.runtime_received(AgentKind::codex), R"({"id":1.0,"method":"m","params":{"id":2.5}})");
}

TEST(DeviceSession, a_devices_prompt_in_a_session_of_its_own_is_told_to_that_kinds_translator_before_it_is_sent) {
  SessionHarness h;
  WsClient device = h.session();
  const std::string prompt =
      R"({"id":7,"jsonrpc":"2.0","method":"session/prompt","params":{"prompt":[],"sessionId":"phone-1"}})";
  device.send_text(R"({"__quellmarProvider":"cursor","packet":)" + prompt + "}");
  EXPECT_EQ(h.runtime_received(AgentKind::cursor), prompt);
  // Its answers are not requests; nothing goes for a kind that does not run.
  device.send_text(R"({"__quellmarProvider":"cursor","packet":{"jsonrpc":"2.0","id":"p","result":{}}})");
  EXPECT_TRUE(h.runtime_received(AgentKind::cursor));
  device.send_text(R"({"__quellmarProvider":"grok","packet":{"id":8,"method":"session/prompt","params":{}}})");
  EXPECT_FALSE(h.runtime_received(AgentKind::grok, 200ms));
  std::lock_guard lock(h.cleared_mutex);
  EXPECT_EQ(h.sent_requests, (std::vector<std::pair<std::string, std::string>>{{"cursor", prompt}}));
}

// The agent subsystem queues a device's requests itself, and may answer one
// in the agent's place (a turn in a conversation its agent could not take
// up): that answer goes to the device that asked, with the id it wrote, in
// the envelope it used. Its answers to agents' requests go as they are.
TEST(DeviceSession, requests_go_through_the_agent_subsystem_which_may_answer_one_in_the_agents_place) {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> handed;  // kind, text as written
  SessionHarness h(
      PairingHarness::short_timings(), {},
      [&](AgentKind kind, RuntimeSenderSlot&, const Json& message, std::string text) -> awaitable<DeviceRequestSent> {
        {
          std::lock_guard lock(mutex);
          handed.emplace_back(std::string(agent_kind_id(kind)), text);
        }
        if (member_str(message, "method") != std::optional<std::string_view>("turn/start")) {
          co_return DeviceRequestSent{true, std::nullopt};
        }
        co_return DeviceRequestSent{false, Json{{"code", -32600}, {"message", "no rollout"}}};
      });
  WsClient device = h.session();
  device.send_text(R"({"id":1.50,"method":"turn/start","params":{"threadId":"t"}})");
  EXPECT_EQ(device.read().data, R"({"error":{"code":-32600,"message":"no rollout"},"id":1.50})");
  device.send_text(R"({"__quellmarProvider":"cursor","packet":{"id":"x","method":"turn/start","params":{}}})");
  EXPECT_EQ(device.read().data,
            R"({"__quellmarProvider":"cursor","packet":{"error":{"code":-32600,"message":"no rollout"},"id":"x"}})");
  device.send_text(R"({"id":2,"method":"thread/start","params":{}})");
  device.send_text(R"({"id":3,"result":{}})");
  EXPECT_EQ(h.runtime_received(AgentKind::codex), R"({"id":3,"result":{}})");
  std::lock_guard lock(mutex);
  EXPECT_EQ(handed, (std::vector<std::pair<std::string, std::string>>{
                        {"codex", R"({"id":1.50,"method":"turn/start","params":{"threadId":"t"}})"},
                        {"cursor", R"({"id":"x","method":"turn/start","params":{}})"},
                        {"codex", R"({"id":2,"method":"thread/start","params":{}})"}}));
}

TEST(DeviceSession, share_methods_are_served_on_the_gateways_own_share_pages) {
  SessionHarness h;
  WsClient device = h.session();
  device.send_text(R"({"id":7,"method":"quellmar/share/create","params":{"threadId":"t-1"}})");
  const Json refused = Json::parse(device.read().data);
  EXPECT_EQ(refused["id"], 7);
  EXPECT_EQ(refused["error"]["code"], -32602);
  EXPECT_EQ(refused["error"]["message"], "分享请求缺少静态页面");

  device.send_text(
      R"({"id":8,"method":"quellmar/share/create","params":{"threadId":"t-1","document":"<!doctype html><html><body>x</body></html>","title":"T"}})");
  const Json created = Json::parse(device.read().data);
  EXPECT_EQ(created["id"], 8);
  ASSERT_TRUE(created.contains("result")) << created;

  device.send_text(R"({"id":9,"method":"quellmar/share/list"})");
  const Json listed = Json::parse(device.read().data);
  EXPECT_EQ(listed["id"], 9);
  ASSERT_TRUE(listed.contains("result")) << listed;
  EXPECT_NE(listed["result"].dump().find("t-1"), std::string::npos) << listed;
  // Nothing of it went to an agent.
  EXPECT_FALSE(h.runtime_received(AgentKind::codex, 200ms));
}

// A connection whose peer has already gone: every read fails at once. It
// records when it is destroyed.
class GoneConnection final : public WebSocketConnection {
 public:
  GoneConnection(boost::asio::any_io_executor executor, std::shared_ptr<std::atomic<bool>> destroyed)
      : executor_(std::move(executor)), destroyed_(std::move(destroyed)) {}
  ~GoneConnection() override { *destroyed_ = true; }
  awaitable<Result<std::string>> read() override { co_return Error{"closed"}; }
  awaitable<Result<WebSocketMessage>> read_message() override { co_return Error{"closed"}; }
  awaitable<Result<void>> write(std::string) override { co_return Result<void>{}; }
  awaitable<Result<void>> ping() override { co_return Result<void>{}; }
  void on_control_frame(std::function<void()> heard) override { heard_ = std::move(heard); }
  awaitable<void> close() override { co_return; }
  void abort() override {}
  boost::asio::any_io_executor executor() override { return executor_; }

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<std::atomic<bool>> destroyed_;
  std::function<void()> heard_;
};

TEST(DeviceSession, AnEndedSessionLetsGoOfItsConnection) {
  SessionHarness h;
  auto server = block_on(h.runtime, [&]() -> awaitable<std::shared_ptr<GatewayServer>> {
    auto slot = co_await h.slots.gateway.lock();
    co_return *slot;
  });
  HttpRequest request;
  request.method = "GET";
  request.path = request.target = "/ws";
  request.websocket_upgrade = true;
  request.headers = {{"x-quellmar-device-id", h.id}, {"Authorization", "Bearer " + h.token_text}};
  const GatewayRouteState route{"", server};
  auto answer =
      block_on(h.runtime, [&]() -> awaitable<RouteAnswer> { co_return co_await handle_ws_route(route, request); });
  ASSERT_TRUE(std::holds_alternative<WebSocketUpgrade>(answer));

  auto destroyed = std::make_shared<std::atomic<bool>>(false);
  auto session = std::get<WebSocketUpgrade>(std::move(answer)).session;
  block_on(h.runtime, [&]() -> awaitable<bool> {
    co_await session(std::make_unique<GoneConnection>(h.runtime.executor(), destroyed));
    co_return true;
  });
  EXPECT_TRUE(h.eventually([&] { return destroyed->load(); })) << "the connection outlived its session";
}

TEST(DeviceSession, RoutedIdsAreBoundedAndLeaveWhenAnswered) {
  RequestKinds kinds(3);
  for (int i = 0; i < 5; ++i) kinds.remember(std::to_string(i), AgentKind::grok);
  EXPECT_EQ(kinds.size(), 3u);
  EXPECT_FALSE(kinds.find("0"));
  EXPECT_EQ(kinds.find("4"), AgentKind::grok);
  kinds.remember("4", AgentKind::cursor);
  EXPECT_EQ(kinds.find("4"), AgentKind::cursor);
  kinds.forget("4");
  EXPECT_FALSE(kinds.find("4"));
  EXPECT_EQ(kinds.size(), 2u);
}

TEST(DeviceManagement, RemovingADeviceEndsItsSessionAtOnceEvenWhenSavingFails) {
  SessionHarness h;
  WsClient device = h.session();
  ASSERT_TRUE(h.eventually([&] { return h.connected_clients() == 1; }));
  // The list can no longer be saved.
  h.settings.data_dir = []() -> Result<std::filesystem::path> { return Error{"no folder"}; };
  auto removed = block_on(h.runtime, [&]() -> awaitable<Result<GatewayStatus>> {
    co_return co_await remove_gateway_device(h.ctx(), "  " + device_id_of('A') + " ");
  });
  EXPECT_FALSE(removed.ok());
  EXPECT_NE(device.read(2s).kind, WsFrame::Kind::timeout);
  EXPECT_FALSE(h.stored(h.id));
  EXPECT_EQ(h.open_session(h.id, h.token_text).status, 401u);
}

// The file must end as the table is, whatever order concurrent changes save
// in, and a removal must outlast a restart.
TEST(DeviceManagement, ConcurrentRenamesRemovalsAndSessionStartsLeaveTheFileAsTheTable) {
  SessionHarness h;
  const std::string other = device_id_of('b');
  const std::string other_credential = h.pair_approved(other)["token"].get<std::string>();
  auto file = [&] {
    std::ifstream in(h.file(kAuthorizedDevicesFile));
    auto parsed = parse_authorized_devices(std::string((std::istreambuf_iterator<char>(in)), {}));
    EXPECT_TRUE(parsed.ok());
    return parsed.ok() ? *parsed : std::vector<GatewayDevice>{};
  };
  for (int round = 0; round < 6; ++round) {
    // A removed device comes back (a record as pairing makes it) and goes
    // again while the other device renames and opens sessions.
    block_on(h.runtime, [&]() -> awaitable<bool> {
      GatewayDevice removed;
      removed.id = h.id;
      removed.name = "Gone";
      removed.platform = "ios";
      {
        auto table = co_await h.slots.devices->lock.lock();
        h.slots.devices->devices[h.id] = removed;
      }
      co_return true;
    });
    std::vector<std::thread> threads;
    for (int i = 0; i < 20; ++i) {
      threads.emplace_back([&, i] {
        (void)block_on(h.runtime, [&]() -> awaitable<Result<GatewayStatus>> {
          co_return co_await rename_gateway_device(h.ctx(), other, "name " + std::to_string(i));
        });
      });
    }
    threads.emplace_back([&] { auto opened = h.open_session(other, other_credential); });
    threads.emplace_back([&] {
      EXPECT_TRUE(block_on(h.runtime, [&]() -> awaitable<Result<GatewayStatus>> {
                    co_return co_await remove_gateway_device(h.ctx(), h.id);
                  }).ok());
    });
    for (auto& t : threads) t.join();
    ASSERT_TRUE(h.eventually([&] { return h.connected_clients() == 0; }));
    const auto stored = file();
    ASSERT_EQ(stored.size(), 1u) << "round " << round;
    EXPECT_EQ(stored[0].id, other);
    EXPECT_EQ(stored[0].custom_name, h.stored(other)->custom_name) << "round " << round;
  }
  h.stop();
  h.begin();
  const auto listed = h.status().devices;
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, other);
  EXPECT_EQ(h.open_session(h.id, h.token_text).status, 401u);
}

TEST(DeviceManagement, RemoveAndRenameAnswerTheNewStatus) {
  SessionHarness h;
  WsClient device = h.session();
  ASSERT_TRUE(h.eventually([&] { return h.connected_clients() == 1; }));
  auto call = [&](auto make) { return block_on(h.runtime, make); };

  auto renamed = call([&]() -> awaitable<Result<GatewayStatus>> {
    co_return co_await rename_gateway_device(h.ctx(), h.id, "  Work phone ");
  });
  ASSERT_TRUE(renamed.ok()) << renamed.error();
  EXPECT_EQ(renamed->devices.at(0).custom_name, "Work phone");
  auto cleared = call(
      [&]() -> awaitable<Result<GatewayStatus>> { co_return co_await rename_gateway_device(h.ctx(), h.id, "   "); });
  EXPECT_EQ(gateway_status_json(*cleared)["devices"][0]["customName"], nullptr);

  struct Refusal {
    std::string id, name;
    bool rename;
    const char* text;
  };
  const Refusal refusals[] = {
      {std::string(63, 'a'), "", false, "设备号无效"},
      {device_id_of('c'), "", false, "找不到要移除的手机设备"},
      {device_id_of('c'), "x", true, "找不到要重命名的手机设备"},
      {std::string(64, 'g'), "x", true, "设备号无效"},
      {h.id, std::string(81, 'n'), true, "设备名称不能超过 80 个字符"},
  };
  for (const auto& r : refusals) {
    auto answer = call([&]() -> awaitable<Result<GatewayStatus>> {
      if (r.rename) co_return co_await rename_gateway_device(h.ctx(), r.id, r.name);
      co_return co_await remove_gateway_device(h.ctx(), r.id);
    });
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), r.text);
  }

  auto removed =
      call([&]() -> awaitable<Result<GatewayStatus>> { co_return co_await remove_gateway_device(h.ctx(), h.id); });
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_TRUE(removed->devices.empty());
  EXPECT_EQ(removed->connected_clients, 0u);
  EXPECT_NE(device.read(2s).kind, WsFrame::Kind::timeout);

  h.stop();
  auto stopped =
      call([&]() -> awaitable<Result<GatewayStatus>> { co_return co_await remove_gateway_device(h.ctx(), h.id); });
  EXPECT_EQ(stopped.error(), "手机连接网关未开启");
}

// A device that stops reading while the agents stream: the broadcast pump
// waits in its write holding the session's write lock, and a heartbeat tick
// waits behind it. A removal or a stop ends the session all the same, at
// once, and nothing the device sends afterwards reaches an agent; over
// HTTP/1.1 and in an HTTP/2 stream alike.
class StuckDevice {
 public:
  virtual ~StuckDevice() = default;
  virtual bool send_text(const std::string& text) = 0;
};

class StuckWsDevice final : public StuckDevice {
 public:
  explicit StuckWsDevice(WsClient client) : client_(std::move(client)) {}
  bool send_text(const std::string& text) override { return client_.send_text(text); }

 private:
  WsClient client_;
};

class StuckH2Device final : public StuckDevice {
 public:
  explicit StuckH2Device(H2Client client) : client_(std::move(client)) {}
  bool send_text(const std::string& text) override {
    return client_.send(h2::frame(h2::kData, 0, 1, h2::ws_frame(0x81, text)));
  }

 private:
  H2Client client_;
};

std::unique_ptr<StuckDevice> open_stuck_device(SessionHarness& h, bool http2) {
  if (!http2) return std::make_unique<StuckWsDevice>(h.session());
  auto client = H2Client::connect(h.port);
  if (!client) return nullptr;
  if (!client->send_headers(1, h2::device_session(h.id, h.token_text), false)) return nullptr;
  auto opened = client->head(1);
  if (!opened || opened->status != 200) return nullptr;
  return std::make_unique<StuckH2Device>(std::move(*client));
}

TEST(DeviceManagement, ARemovalOrAStopEndsASessionWhoseWritesAreStuckAndForwardsNothingAfter) {
  for (const bool http2 : {false, true}) {
    for (const bool removal : {true, false}) {
      SCOPED_TRACE(std::string(http2 ? "HTTP/2 " : "HTTP/1.1 ") + (removal ? "removal" : "stop"));
      SessionTimings timings = PairingHarness::short_timings();
      timings.heartbeat = 100ms;
      // Only the end order may end the session: the silence rule is not met.
      timings.silence_limit = std::chrono::minutes(10);
      SessionHarness h(timings);
      auto device = open_stuck_device(h, http2);
      ASSERT_TRUE(device);
      ASSERT_TRUE(
          h.eventually([&] { return h.connected_clients() == 1 && h.settings.device_events.receiver_count() == 1; }));
      // The device is heard, then reads nothing while the agent streams:
      // far more than the sockets (or the stream's window) hold.
      ASSERT_TRUE(device->send_text(R"({"id":"before","method":"thread/start","params":{}})"));
      ASSERT_TRUE(h.runtime_received(AgentKind::codex));
      const std::string filler(64 * 1024, 'x');
      for (int i = 0; i < 400; ++i) h.settings.device_events.send("\"" + filler + "\"");
      // Ticks fire while the pump's write is stuck.
      std::this_thread::sleep_for(400ms);

      if (removal) {
        auto removed = block_on(h.runtime, [&]() -> awaitable<Result<GatewayStatus>> {
          co_return co_await remove_gateway_device(h.ctx(), h.id);
        });
        ASSERT_TRUE(removed.ok()) << removed.error();
      } else {
        h.stop();
      }
      for (int i = 0; i < 10; ++i) {
        (void)device->send_text(R"({"id":"after-)" + std::to_string(i) + R"(","method":"thread/start","params":{}})");
      }
      const auto reached = h.runtime_received(AgentKind::codex, 1s);
      EXPECT_FALSE(reached) << *reached;
      // The session has ended: it follows the broadcasts no more.
      EXPECT_TRUE(h.eventually([&] { return h.settings.device_events.receiver_count() == 0; }));
    }
  }
}

TEST(ProviderPacket, UnwrapTable) {
  struct Case {
    std::string text;
    std::optional<AgentKind> kind;
    std::string inner;
  };
  const Case cases[] = {
      {R"({"__quellmarProvider":"codex","packet":{"id":1}})", AgentKind::codex, R"({"id":1})"},
      {R"({"__quellmarProvider":"Codex","packet":{"id":1}})", std::nullopt,
       R"({"__quellmarProvider":"Codex","packet":{"id":1}})"},
      {R"({"__quellmarProvider":"grok"})", AgentKind::grok, "null"},
      {"not json", std::nullopt, "not json"},
      {"[1, 2]", std::nullopt, "[1, 2]"},
      {R"({"extra":1,"packet":{"b":1, "a":2},"__quellmarProvider":"cursor"})", AgentKind::cursor, R"({"a":2,"b":1})"},
      // The packet's numeric id keeps its text; the envelope's own and
      // those deeper in are values.
      {R"({"__quellmarProvider":"codex","packet":{"id":123456789012345678901234,"m":1.50}})", AgentKind::codex,
       R"({"id":123456789012345678901234,"m":1.5})"},
      {R"({"id":2.50,"packet":{"id":1e2,"params":{"id":3.0}},"__quellmarProvider":"codex"})", AgentKind::codex,
       R"({"id":1e2,"params":{"id":3.0}})"},
      {R"({"packet":{"id":2.50},"packet":{"id":7},"__quellmarProvider":"codex"})", AgentKind::codex, R"({"id":7})"},
      {R"({"packet":{"id":2.50},"packet":[2.50],"__quellmarProvider":"codex"})", AgentKind::codex, "[2.5]"},
  };
  for (const auto& c : cases) {
    auto [kind, inner] = unwrap_provider_packet(c.text);
    EXPECT_EQ(kind, c.kind) << c.text;
    EXPECT_EQ(inner, c.inner) << c.text;
  }
}

TEST(RuntimeMessage, SizeLimitEmptySlotAndClosedChannel) {
  core::Runtime runtime(1);
  RuntimeSenderSlot slot;
  auto send = [&](const Json& message) {
    return block_on(runtime,
                    [&]() -> awaitable<Result<void>> { co_return co_await send_runtime_message(slot, message); });
  };
  // The JSON text of a string is its two quotes plus its characters.
  EXPECT_EQ(send(Json(std::string(kDeviceMessageMaxBytes - 1, 'x'))).error(), "消息超过 8 MB 限制");
  EXPECT_EQ(send(Json(std::string(kDeviceMessageMaxBytes - 2, 'x'))).error(), "Codex 尚未运行");
  auto [sender, receiver] = core::make_queue<std::string>();
  block_on(runtime, [&, sender = sender]() -> awaitable<bool> {
    auto held = co_await slot.lock();
    *held = sender;
    co_return true;
  });
  EXPECT_TRUE(send(Json(std::string(kDeviceMessageMaxBytes - 2, 'x'))).ok());
  receiver.close();
  EXPECT_EQ(send(Json(1)).error(), "Codex 连接已断开");
}

}  // namespace
}  // namespace quellmar::gateway::testing
