// A paired device steering the real ACP SDK agents of tests/peers through the
// gateway: its messages reach the agent it names, the agents' streamed
// answers and permission requests reach it, and its approval reaches that
// agent and no other.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "../gateway/ws_client.hpp"
#include "agents/hub.hpp"
#include "core/json.hpp"
#include "core/random.hpp"
#include "gateway/pairing/pairing.hpp"
#include "support/dispatch_harness.hpp"

using namespace quellmar;
using namespace std::chrono_literals;
using quellmar::gateway::testing::WsClient;
using quellmar::gateway::testing::WsFrame;
using quellmar::testing::DispatchHarness;
namespace fs = std::filesystem;

namespace {

const fs::path kPeers = fs::path(QUELLMAR_TEST_DIR).parent_path() / "peers";

std::vector<Json> log_lines(const fs::path& file) {
  std::vector<Json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (auto parsed = json::parse(line)) out.push_back(*parsed);
  }
  return out;
}

bool logged_permission(const fs::path& file) {
  for (const auto& line : log_lines(file)) {
    if (line.value("event", "") == "permission") return true;
  }
  return false;
}

class DeviceAgents : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kPeers / "node_modules" / "@agentclientprotocol")) {
      GTEST_SKIP() << "the peers are not installed (npm ci in tests/peers)";
    }
    fs::create_directories(data);
    h.state.gateway_settings.data_dir = [dir = data]() -> Result<fs::path> { return dir; };
    h.state.gateway_settings.bind_address = "127.0.0.1";
  }
  void TearDown() override {
    h.call("stop_gateway");
    h.call("provider_stop");
    fs::remove_all(data);
  }

  void connect(AgentKind kind) {
    const fs::path log = data / (std::string(agent_kind_id(kind)) + ".log");
    Json env = {{"HOME", (data / "home").string()},
                {"FAKE_ACP_LOG", log.string()},
                {"CURSOR_AGENT_BINARY", (kPeers / "acp_agent.mjs").string()},
                {"GROK_BINARY", (kPeers / "acp_agent.mjs").string()},
                {"XAI_API_KEY", "test-key"}};
    auto answer = h.call("provider_connect", {{"config", {{"provider", agent_kind_id(kind)}, {"providerEnv", env}}}});
    ASSERT_TRUE(answer.ok) << answer.payload;
  }

  /// The first frame of the device's session that satisfies `wanted` and was
  /// not taken before; frames read meanwhile are kept for later calls.
  Json read_until(WsClient& device, const std::function<bool(const Json&)>& wanted) {
    const auto deadline = std::chrono::steady_clock::now() + test_support::kPatience;
    for (std::size_t i = 0;;) {
      for (; i < received.size(); ++i) {
        if (!received[i].is_null() && wanted(received[i])) return std::exchange(received[i], nullptr);
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      WsFrame frame = device.read(1s);
      if (frame.kind == WsFrame::Kind::timeout) continue;
      EXPECT_EQ(frame.kind, WsFrame::Kind::text) << frame.data;
      if (frame.kind != WsFrame::Kind::text) break;
      auto parsed = json::parse(frame.data);
      if (parsed) received.push_back(*parsed);
    }
    ADD_FAILURE() << "the awaited frame did not come";
    return nullptr;
  }
  std::vector<Json> received;

  static std::function<bool(const Json&)> from(std::string kind, std::function<bool(const Json&)> packet) {
    return [kind, packet](const Json& envelope) {
      return envelope.value("__quellmarProvider", "") == kind && packet(envelope["packet"]);
    };
  }

  std::string wrapped(std::string_view kind, Json packet) {
    return json::to_text(Json{{"__quellmarProvider", kind}, {"packet", std::move(packet)}});
  }

  fs::path data = fs::temp_directory_path() / ("quellmar-device-agents-" + uuid_v4_simple());
  DispatchHarness h;
};

TEST_F(DeviceAgents, APairedDeviceTalksToTheAgentItNamesAndApprovesOnlyThatAgentsRequest) {
  connect(AgentKind::cursor);
  connect(AgentKind::grok);
  auto started = h.call("start_gateway", {{"provider", "cursor"}});
  ASSERT_TRUE(started.ok) << started.payload;
  const Json status = *json::parse(started.payload);
  const auto port = status["port"].get<unsigned short>();

  // Pair: the request reaches the page as an event, the page approves it.
  auto pairing = WsClient::open(port, "/pair",
                                {{"Authorization", "Quellmar-Pairing " + status["pairingTicket"].get<std::string>()}});
  ASSERT_TRUE(pairing.client) << pairing.status;
  const std::string device_id(64, '7');
  pairing.client->send_text(json::to_text(Json{{"deviceId", device_id}, {"deviceName", "Phone"}, {"platform", "ios"}}));
  std::string request_id;
  for (int i = 0; i < 500 && request_id.empty(); ++i) {
    auto requests = h.shell.events_named(gateway::kPairingRequestedEvent);
    if (!requests.empty()) request_id = (*json::parse(requests[0].payload))["requestId"].get<std::string>();
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(request_id.empty());
  auto approved = h.call("respond_gateway_pairing", {{"requestId", request_id}, {"approved", true}});
  ASSERT_TRUE(approved.ok) << approved.payload;
  const Json reply = *json::parse(pairing.client->read().data);
  ASSERT_EQ(reply["error"], "");
  EXPECT_EQ(reply["provider"], "cursor");

  auto opened = WsClient::open(
      port, "/ws",
      {{"x-quellmar-device-id", device_id}, {"Authorization", "Bearer " + reply["token"].get<std::string>()}});
  ASSERT_TRUE(opened.client) << opened.status;
  WsClient& device = *opened.client;

  // The desktop opens a conversation with each agent; the device starts a
  // turn in each that asks for permission.
  for (const char* kind : {"cursor", "grok"}) {
    auto opened_thread = h.call("provider_request",
                                {{"provider", kind}, {"method", "thread/start"}, {"params", {{"cwd", data.string()}}}});
    ASSERT_TRUE(opened_thread.ok) << opened_thread.payload;
    const std::string session = (*json::parse(opened_thread.payload))["thread"]["id"].get<std::string>();
    device.send_text(wrapped(
        kind, {{"jsonrpc", "2.0"},
               {"id", std::string("turn-") + kind},
               {"method", "session/prompt"},
               {"params", {{"sessionId", session}, {"prompt", {{{"type", "text"}, {"text", "[permission]"}}}}}}}));
    read_until(device, from(kind, [](const Json& p) {
                 return p.value("method", "") == "session/update" &&
                        p["params"]["update"].value("sessionUpdate", "") == "tool_call";
               }));
  }
  // The permission requests come after their tool calls; collect both.
  Json cursor_request;
  Json grok_request;
  for (int seen = 0; seen < 2;) {
    Json frame = read_until(device, [](const Json& e) {
      return e.contains("packet") && e["packet"].value("method", "") == "session/request_permission";
    });
    if (frame.is_null()) break;
    (frame["__quellmarProvider"] == "cursor" ? cursor_request : grok_request) = frame["packet"];
    ++seen;
  }
  ASSERT_FALSE(cursor_request.is_null());
  ASSERT_FALSE(grok_request.is_null());

  // The device approves the Cursor request only.
  device.send_text(
      wrapped("cursor", {{"jsonrpc", "2.0"},
                         {"id", cursor_request["id"]},
                         {"result", {{"outcome", {{"outcome", "selected"}, {"optionId", "allow-once"}}}}}}));
  Json chunk = read_until(device, from("cursor", [](const Json& p) {
                            return p.value("method", "") == "session/update" &&
                                   p["params"]["update"].value("sessionUpdate", "") == "agent_message_chunk";
                          }));
  EXPECT_EQ(chunk["packet"]["params"]["update"]["content"]["text"], "permission: allow-once");
  read_until(device, from("cursor", [](const Json& p) { return p.value("id", "") == "turn-cursor"; }));

  EXPECT_TRUE(logged_permission(data / "cursor.log"));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(logged_permission(data / "grok.log"));
  // The answered request is gone from the page's list of Cursor's requests;
  // Grok's request, which may carry the same id, still waits.
  auto pending = [&](AgentKind kind) {
    std::promise<std::size_t> count;
    h.runtime.spawn([&]() -> awaitable<void> {
      count.set_value((co_await agents::list_pending_server_requests(*h.state.provider_hub, kind)).size());
    });
    return count.get_future().get();
  };
  EXPECT_EQ(pending(AgentKind::cursor), 0u);
  EXPECT_EQ(pending(AgentKind::grok), 1u);
}

}  // namespace
