#include <gtest/gtest.h>

#include <filesystem>

#include "core/json.hpp"
#include "core/random.hpp"
#include "core/clock.hpp"
#include "gateway/pairing.hpp"
#include "gateway/status.hpp"
#include "support/dispatch_harness.hpp"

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
    h.state.gateway_settings.data_dir = [dir = data]() -> Result<fs::path> { return dir; };
    h.state.gateway_settings.bind_address = "127.0.0.1";
    set_codex_running(true);
  }
  void TearDown() override {
    h.call("stop_gateway");
    fs::remove_all(data);
  }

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
  EXPECT_EQ(h.shell.count_named(gateway::kGatewayStatusEvent), 2u);
}

TEST_F(GatewayCommands, StopAnswersNullAndLeavesTheStoppedStatus) {
  ASSERT_TRUE(h.call("start_gateway", {{"port", 0u}}).ok);
  auto stopped = h.call("stop_gateway");
  EXPECT_TRUE(stopped.ok);
  EXPECT_EQ(stopped.payload, "null");
  EXPECT_EQ(h.call("get_gateway_status").payload,
            R"({"running":false,"sleepPreventionActive":false,"connectedClients":0,"port":null,"address":null,)"
            R"("pairingAddress":null,"pairingTicket":null,"pairingExpiresAt":null,"certificateSha256":null,"devices":[]})");
  auto refreshed = h.call("refresh_gateway");
  EXPECT_FALSE(refreshed.ok);
  EXPECT_EQ(refreshed.payload, "请先开启手机连接");
}

TEST_F(GatewayCommands, ArgumentsOfTheWrongShapeAreRefusedBeforeTheBody) {
  auto port = h.call("start_gateway", {{"port", 70000}});
  EXPECT_FALSE(port.ok);
  EXPECT_NE(port.payload.find("invalid args `port` for command `start_gateway`"), std::string::npos) << port.payload;
  auto sleep = h.call("start_gateway", {{"preventSystemSleep", "yes"}});
  EXPECT_FALSE(sleep.ok);
  EXPECT_NE(sleep.payload.find("preventSystemSleep"), std::string::npos);
  EXPECT_EQ(h.shell.count_named(gateway::kGatewayStatusEvent), 0u);
}

TEST_F(GatewayCommands, StoppingEveryAgentStopsTheGatewayFirst) {
  ASSERT_TRUE(h.call("start_gateway", {{"port", 0u}}).ok);
  ASSERT_TRUE(h.call("provider_stop").ok);
  auto status = json::parse(h.call("get_gateway_status").payload);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ((*status)["running"], false);
}

TEST_F(GatewayCommands, PairingCodeTicketAndDeviceCommandsGoThroughTheDispatcher) {
  EXPECT_EQ(h.call("create_pairing_code").payload, "网关尚未生成配对地址");
  EXPECT_EQ(h.call("refresh_pairing_ticket").payload, "请先开启手机连接");
  ASSERT_TRUE(h.call("start_gateway", {{"port", 0u}}).ok);
  auto code = h.call("create_pairing_code");
  ASSERT_TRUE(code.ok) << code.payload;
  auto payload = gateway::parse_pairing_code(json::parse(code.payload)->get<std::string>(), now_ms());
  ASSERT_TRUE(payload.ok()) << payload.error();
  auto renewed = h.call("refresh_pairing_ticket");
  ASSERT_TRUE(renewed.ok);
  EXPECT_NE((*json::parse(renewed.payload))["pairingTicket"], payload->ticket);
  EXPECT_EQ(h.call("remove_gateway_device", {{"deviceId", "abc"}}).payload, "设备号无效");
  EXPECT_EQ(h.call("rename_gateway_device", {{"deviceId", std::string(64, 'a')}, {"name", "x"}}).payload,
            "找不到要重命名的手机设备");
  EXPECT_EQ(h.call("respond_gateway_pairing", {{"requestId", "r"}, {"approved", true}}).payload, "该配对请求已失效");
}
