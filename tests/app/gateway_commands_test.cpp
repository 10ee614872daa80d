/*
 * Sends the gateway, pairing and push commands through a DispatchHarness and checks the answer
 * text, the events the shell recorded and the state left in h.state. Every test starts from a new
 * folder and harness, so nothing carries over between them. Push tests write the
 * authorised-devices file before configure_app_push, because that call loads it. State behind an
 * async lock is changed by a coroutine on h.runtime while the test thread waits on a promise.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "core/channel.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/random.hpp"
#include "gateway/devices.hpp"
#include "gateway/pairing/pairing.hpp"
#include "gateway/push/push.hpp"
#include "gateway/status.hpp"
#include "support/dispatch_harness.hpp"
#include "support/recording_http_server.hpp"
#include "support/test_time.hpp"

using namespace quellmar;
using quellmar::testing::DispatchHarness;
namespace fs = std::filesystem;

namespace {

// The gateway commands as the page calls them: a private data folder, the
// listener on 127.0.0.1 and Codex marked running.
class GatewayCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data);
    // The path is captured by copy, so the hook does not depend on the fixture's own member.
    h.state.gateway_settings.data_dir = [dir = data]() -> Result<fs::path> { return dir; };
    h.state.gateway_settings.bind_address = "127.0.0.1";
    set_codex_running(true);
  }
  void TearDown() override {
    // Stopping comes before the folder is deleted, so a running gateway does not lose its data
    // folder. It is called even when the test never started a gateway, so the answer is ignored.
    h.call("stop_gateway");
    fs::remove_all(data);
  }

  // The status lock is taken with co_await, so the write happens in a coroutine. The wait at the
  // end makes the by-reference captures valid and guarantees the flag is set before the caller's
  // next command.
  void set_codex_running(bool running) {
    std::promise<void> done;
    h.runtime.spawn([&]() -> awaitable<void> {
      auto status = co_await h.state.provider_runtimes.codex.status->lock();
      status->running = running;
      done.set_value();
    });
    done.get_future().wait();
  }

  fs::path data = fs::temp_directory_path() / ("quellmar-gateway-app-" + uuid_v4_simple());
  DispatchHarness h;
};

}  // namespace

// The same status text must come from three places: the answer to start, the event payload and a
// later get_gateway_status. Port 0 lets the system pick a free port, so runs do not collide.
TEST_F(GatewayCommands, StartAnswersTheStatusThatItsEventCarries) {
  auto started = h.call("start_gateway", {{"port", 0u}, {"provider", "grok"}});
  ASSERT_TRUE(started.ok) << started.payload;
  auto status = json::parse(started.payload);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ((*status)["running"], true);
  EXPECT_EQ((*status)["sleepPreventionActive"], false);
  const auto events = h.shell.events_named(gateway::kGatewayStatusEvent);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, started.payload);
  EXPECT_EQ(h.call("get_gateway_status").payload, started.payload);
  EXPECT_EQ(h.call("refresh_gateway").ok, true);
  // Start emitted one event and refresh a second; the get_gateway_status between them emitted
  // none.
  EXPECT_EQ(h.shell.count_named(gateway::kGatewayStatusEvent), 2u);
}

TEST_F(GatewayCommands, StopAnswersNullAndLeavesTheStoppedStatus) {
  ASSERT_TRUE(h.call("start_gateway", {{"port", 0u}}).ok);
  auto stopped = h.call("stop_gateway");
  EXPECT_TRUE(stopped.ok);
  EXPECT_EQ(stopped.payload, "null");
  // The whole text is compared, so key order and the explicit nulls matter: a stopped gateway
  // keeps every key instead of dropping it.
  EXPECT_EQ(
      h.call("get_gateway_status").payload,
      R"({"running":false,"sleepPreventionActive":false,"connectedClients":0,"port":null,"address":null,)"
      R"("pairingAddress":null,"pairingTicket":null,"pairingExpiresAt":null,"certificateSha256":null,"devices":[]})");
  auto refreshed = h.call("refresh_gateway");
  EXPECT_FALSE(refreshed.ok);
  EXPECT_EQ(refreshed.payload, "请先开启手机连接");
}

TEST_F(GatewayCommands, ArgumentsOfTheWrongShapeAreRefusedBeforeTheBody) {
  // 70000 is above 65535, the largest TCP port, so it fails while the argument is converted.
  auto port = h.call("start_gateway", {{"port", 70000}});
  EXPECT_FALSE(port.ok);
  EXPECT_NE(port.payload.find("invalid args `port` for command `start_gateway`"), std::string::npos) << port.payload;
  auto sleep = h.call("start_gateway", {{"preventSystemSleep", "yes"}});
  EXPECT_FALSE(sleep.ok);
  EXPECT_NE(sleep.payload.find("preventSystemSleep"), std::string::npos);
  // A successful start emits one status event, so a count of zero shows that neither refused call
  // got that far.
  EXPECT_EQ(h.shell.count_named(gateway::kGatewayStatusEvent), 0u);
}

TEST_F(GatewayCommands, StoppingEveryAgentStopsTheGatewayFirst) {
  ASSERT_TRUE(h.call("start_gateway", {{"port", 0u}}).ok);
  ASSERT_TRUE(h.call("provider_stop").ok);
  auto status = json::parse(h.call("get_gateway_status").payload);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ((*status)["running"], false);
}

// The order of calls matters: the first two must run while the gateway is stopped to get their
// refusals, and the same two commands succeed once it is started.
TEST_F(GatewayCommands, PairingCodeTicketAndDeviceCommandsGoThroughTheDispatcher) {
  EXPECT_EQ(h.call("create_pairing_code").payload, "网关尚未生成配对地址");
  EXPECT_EQ(h.call("refresh_pairing_ticket").payload, "请先开启手机连接");
  ASSERT_TRUE(h.call("start_gateway", {{"port", 0u}}).ok);
  auto code = h.call("create_pairing_code");
  ASSERT_TRUE(code.ok) << code.payload;
  // The answer is a JSON string, so it is unwrapped once before parse_pairing_code reads the code
  // inside it.
  auto payload = gateway::parse_pairing_code(json::parse(code.payload)->get<std::string>(), now_ms());
  ASSERT_TRUE(payload.ok()) << payload.error();
  auto renewed = h.call("refresh_pairing_ticket");
  ASSERT_TRUE(renewed.ok);
  // Renewing must replace the ticket: the one in the new status has to differ from the one in the
  // code made just before.
  EXPECT_NE((*json::parse(renewed.payload))["pairingTicket"], payload->ticket);
  // "abc" fails the check on the id's form, while 64 letters pass it and fail only at the lookup,
  // hence the two different messages.
  EXPECT_EQ(h.call("remove_gateway_device", {{"deviceId", "abc"}}).payload, "设备号无效");
  EXPECT_EQ(h.call("rename_gateway_device", {{"deviceId", std::string(64, 'a')}, {"name", "x"}}).payload,
            "找不到要重命名的手机设备");
  EXPECT_EQ(h.call("respond_gateway_pairing", {{"requestId", "r"}, {"approved", true}}).payload, "该配对请求已失效");
}

namespace {

const std::string kPushId(64, 'c');
const std::string kToken = "a1b2c3d4";
// Three parts joined by dots, the outline of a JWT, 142 characters in all; a value without that
// outline is refused in the registration test below.
const std::string kAuthorization = std::string(60, 'x') + "." + std::string(60, 'y') + "." + std::string(20, 'z');

// Only the device id and last-seen time vary. The push identifier is separate from the device id,
// and it is the key that configure_app_push entries are matched on.
gateway::GatewayDevice stored_phone(std::string id, std::uint64_t seen) {
  gateway::GatewayDevice device;
  device.id = std::move(id);
  device.name = "Phone";
  device.platform = "ios";
  device.last_seen_at = seen;
  device.push_token = kToken;
  device.push_identifier = kPushId;
  device.push_authorization = kAuthorization;
  return device;
}

}  // namespace

TEST_F(GatewayCommands, ConfigureAppPushTicksDevicesByPushIdentifierAndLoadsTheStoredDevicesOnce) {
  const std::string upper(64, 'D');
  const std::string d_id(64, 'd');
  const std::string devices_file = (data / gateway::kAuthorizedDevicesFile).string();
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the command reads it.
  std::ofstream(devices_file) << gateway::authorized_devices_text({stored_phone(std::string(64, '1'), 5)});

  // Four entries become two. The first is trimmed, including the ideographic space U+3000, and
  // lowercased to 64 "d"; the 63-character id is dropped without failing the call; the repeated
  // kPushId keeps its last switches, true and true.
  auto done =
      h.call("configure_app_push", {{"enabled", true},
                                    {"devices",
                                     {{{"id", "  " + upper + "\u3000"}, {"showTitle", true}, {"showContent", false}},
                                      {{"id", std::string(63, 'e')}, {"showTitle", true}, {"showContent", true}},
                                      {{"id", kPushId}, {"showTitle", false}, {"showContent", false}},
                                      {{"id", kPushId}, {"showTitle", true}, {"showContent", true}}}}});
  ASSERT_TRUE(done.ok) << done.payload;
  EXPECT_EQ(done.payload, "null");
  const auto& settings = h.state.push->settings;
  EXPECT_TRUE(settings.enabled);
  EXPECT_EQ(settings.displays,
            (std::map<std::string, gateway::PushDisplay>{{kPushId, {true, true}}, {d_id, {true, false}}}));
  // The stopped gateway's table and status now hold the stored device.
  ASSERT_EQ(h.state.gateway.devices->devices.size(), 1u);
  // Push and the gateway must share one table, so devices loaded for push also show up in the
  // gateway status.
  EXPECT_EQ(h.state.push->devices, h.state.gateway.devices);
  auto status = json::parse(h.call("get_gateway_status").payload);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ((*status)["devices"].size(), 1u);
  // Loading the devices changes what get_gateway_status answers but emits no status event.
  EXPECT_EQ(h.shell.count_named(gateway::kGatewayStatusEvent), 0u);

  // With a filled table the file is not read again, even when damaged.
  std::ofstream(devices_file) << "{broken";
  EXPECT_TRUE(h.call("configure_app_push", {{"enabled", false}, {"devices", Json::array()}}).ok);
  EXPECT_FALSE(h.state.push->settings.enabled);
}

// The table is still empty here, so the damaged file is read and the call fails. The settings are
// applied all the same: a caller that gets this error must not assume the old ones are still in
// force.
TEST_F(GatewayCommands, ConfigureAppPushReportsADamagedStoreWithTheNewSettingsInForce) {
  std::ofstream((data / gateway::kAuthorizedDevicesFile).string()) << "{broken";
  auto done = h.call("configure_app_push",
                     {{"enabled", true}, {"devices", {{{"id", kPushId}, {"showTitle", true}, {"showContent", true}}}}});
  EXPECT_FALSE(done.ok);
  EXPECT_EQ(done.payload, "授权设备存储格式无效");
  EXPECT_TRUE(h.state.push->settings.enabled);
  EXPECT_EQ(h.state.push->settings.displays.size(), 1u);
  // A device entry without its switches is refused before the body runs.
  auto refused = h.call("configure_app_push", {{"enabled", true}, {"devices", {{{"id", kPushId}}}}});
  EXPECT_FALSE(refused.ok);
}

TEST_F(GatewayCommands, APushEventOfTheAgentPumpReachesThePushService) {
  quellmar::testing::RecordingHttpServer server([](const quellmar::testing::RecordedRequest&) {
    quellmar::testing::RecordedReply reply;
    reply.status = 200;
    return reply;
  });
  // The service address is pointed at the local recording server before anything is triggered, so
  // the push lands there.
  h.state.push->service_url = server.base();
  std::ofstream((data / gateway::kAuthorizedDevicesFile).string())
      << gateway::authorized_devices_text({stored_phone(std::string(64, '1'), 5)});
  // This call both switches push on and loads the stored phone, whose push identifier matches the
  // entry; the trigger below relies on both.
  ASSERT_TRUE(h.call("configure_app_push",
                     {{"enabled", true}, {"devices", {{{"id", kPushId}, {"showTitle", true}, {"showContent", true}}}}})
                  .ok);

  agents::PushEvent event;
  event.key = "completed:Grok:turn-1";
  event.title = "任务已完成";
  event.body = "Grok 已完成当前任务";
  event.turn_id = "turn-1";
  event.category = "completed";
  event.kind = AgentKind::grok;
  h.state.agent_hooks->push->trigger(event);
  h.state.agent_hooks->push->trigger(event);  // the same key again: one push

  // Delivery is asynchronous, so the loop polls every 10 ms until a request arrives or the
  // patience runs out.
  const auto deadline = std::chrono::steady_clock::now() + test_support::kPatience;
  while (server.requests().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The loop ends at the first request. This extra pause gives a wrongly sent second push time to
  // arrive, so that the count of one means something.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The credential and the device token both come from the stored phone, not from the event.
  EXPECT_EQ(requests[0].header("authorization"), "Bearer " + kAuthorization);
  auto body = json::parse(requests[0].body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ((*body)["deviceToken"], kToken);
  EXPECT_EQ((*body)["data"]["provider"], "grok");
  EXPECT_EQ((*body)["data"]["turnId"], "turn-1");
}

TEST_F(GatewayCommands, SyncMobilePushRegistrationReachesEveryConnectedDesktop) {
  struct Case {
    std::string token;
    std::string authorization;
    const char* error;
  };
  // The first two rows are refused for their format although no desktop is connected either, so
  // the format check comes first. Only the third row gets as far as the connection check.
  const Case refused[] = {
      {kToken, "not-a-jwt", "推送凭证格式无效"},
      {"xyz", kAuthorization, "推送凭证格式无效"},
      {kToken, kAuthorization, "尚未连接桌面端"},  // no desktop connected
  };
  for (const Case& c : refused) {
    auto answer = h.call("sync_mobile_push_registration", {{"token", c.token}, {"authorization", c.authorization}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.payload, c.error);
  }

  // The queue plays the connected desktop: its sending end goes into the cursor runtime's slot,
  // and the test reads what was sent from the other end.
  auto [sender, receiver] = core::make_queue<std::string>();
  std::promise<void> connected;
  // The sender is moved into the coroutine and from there into the slot, so the lambda has to be
  // mutable.
  h.runtime.spawn([&, s = std::move(sender)]() mutable -> awaitable<void> {
    auto slot = co_await h.state.provider_runtimes.cursor.sender->lock();
    *slot = std::move(s);
    connected.set_value();
  });
  connected.get_future().wait();
  // Sent exactly as passed (untrimmed); the desktop checks it again.
  auto answer = h.call("sync_mobile_push_registration", {{"token", " " + kToken}, {"authorization", kAuthorization}});
  ASSERT_TRUE(answer.ok) << answer.payload;
  std::promise<std::optional<std::string>> text;
  h.runtime.spawn([&, &receiver = receiver]() -> awaitable<void> { text.set_value(co_await receiver.receive()); });
  // The format check accepts the leading space, and the message still carries it: the token goes
  // out as " a1b2c3d4".
  EXPECT_EQ(text.get_future().get(), R"({"method":"quellmar/device/pushRegistration","params":{"pushAuthorization":")" +
                                         kAuthorization + R"(","pushToken":" )" + kToken + R"("}})");
}
