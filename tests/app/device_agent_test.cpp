// A paired device steering the agents of tests/peers through the gateway: its
// messages reach the agent it names, the real ACP SDK agents' streamed
// answers and permission requests reach it, and its approval reaches that
// agent and no other; its turns in a Codex conversation reach a Codex
// process that holds the conversation, also after Codex was relaunched.

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "../gateway/ws_client.hpp"
#include "agents/hub.hpp"
#include "agents/runtime.hpp"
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

  /// Starts the gateway on `kind`, pairs a device (the page approves it) and
  /// opens its session.
  WsClient paired_device(std::string_view kind) {
    auto started = h.call("start_gateway", {{"provider", kind}});
    EXPECT_TRUE(started.ok) << started.payload;
    const Json status = *json::parse(started.payload);
    const auto port = status["port"].get<unsigned short>();

    // Pair: the request reaches the page as an event, the page approves it.
    auto pairing = WsClient::open(
        port, "/pair", {{"Authorization", "Quellmar-Pairing " + status["pairingTicket"].get<std::string>()}});
    EXPECT_TRUE(pairing.client) << pairing.status;
    const std::string device_id(64, '7');
    pairing.client->send_text(
        json::to_text(Json{{"deviceId", device_id}, {"deviceName", "Phone"}, {"platform", "ios"}}));
    std::string request_id;
    for (int i = 0; i < 500 && request_id.empty(); ++i) {
      auto requests = h.shell.events_named(gateway::kPairingRequestedEvent);
      if (!requests.empty()) request_id = (*json::parse(requests[0].payload))["requestId"].get<std::string>();
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(request_id.empty());
    auto approved = h.call("respond_gateway_pairing", {{"requestId", request_id}, {"approved", true}});
    EXPECT_TRUE(approved.ok) << approved.payload;
    const Json reply = *json::parse(pairing.client->read().data);
    EXPECT_EQ(reply["error"], "");
    EXPECT_EQ(reply["provider"], kind);

    auto opened = WsClient::open(
        port, "/ws",
        {{"x-quellmar-device-id", device_id}, {"Authorization", "Bearer " + reply["token"].get<std::string>()}});
    EXPECT_TRUE(opened.client) << opened.status;
    return std::move(*opened.client);
  }

  fs::path data = fs::temp_directory_path() / ("quellmar-device-agents-" + uuid_v4_simple());
  DispatchHarness h;
};

TEST_F(DeviceAgents, APairedDeviceTalksToTheAgentItNamesAndApprovesOnlyThatAgentsRequest) {
  connect(AgentKind::cursor);
  connect(AgentKind::grok);
  WsClient device = paired_device("cursor");
  ASSERT_FALSE(HasFailure());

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

// Codex played by tests/peers/codex_agent.mjs, which holds a conversation
// only in the process that started, resumed or forked it, as the real one
// does. Its app server is killed and started again: a turn of the device or
// of the page in a conversation of the process before is preceded by a
// resume in the new one; one whose resume fails is answered with that
// failure; a conversation taken up in the new process needs no resume.
TEST_F(DeviceAgents, AfterCodexIsRelaunchedATurnFromTheDeviceOrThePageResumesItsConversationInTheNewProcessFirst) {
  const fs::path log = data / "codex.log";
  const Json env = {{"HOME", (data / "home").string()},
                    {"CODEX_HOME", (data / "codex-home").string()},
                    {"FAKE_CODEX_STORE", (data / "codex-threads").string()},
                    {"FAKE_CODEX_LOG", log.string()}};
  const Json config = {
      {"provider", "codex"}, {"codexBinary", (kPeers / "codex_agent.mjs").string()}, {"providerEnv", env}};
  auto connected = h.call("provider_connect", {{"config", config}});
  ASSERT_TRUE(connected.ok) << connected.payload;
  WsClient device = paired_device("codex");
  ASSERT_FALSE(HasFailure());

  auto page_request = [&](const char* method, Json params) {
    return h.call("provider_request", {{"provider", "codex"}, {"method", method}, {"params", std::move(params)}});
  };
  auto device_request = [&](const std::string& id, const char* method, Json params) {
    device.send_text(wrapped("codex", {{"id", id}, {"method", method}, {"params", std::move(params)}}));
    return read_until(device, from("codex", [id](const Json& p) { return p.value("id", "") == id; }))["packet"];
  };
  auto turn = [](const std::string& thread) {
    return Json{{"threadId", thread}, {"input", {{{"type", "text"}, {"text", "hi"}}}}};
  };
  // The requests each Codex process read: its pid, then method and thread.
  auto requests = [&] {
    std::vector<std::pair<int, std::string>> out;
    for (const Json& line : log_lines(log)) {
      if (line.value("event", "") != "request") continue;
      std::string what = line.value("method", "");
      if (line["threadId"].is_string()) what += " " + line["threadId"].get<std::string>();
      out.emplace_back(line.value("pid", 0), what);
    }
    return out;
  };

  // The page's conversation and the device's own, both in the first process.
  auto page_thread = page_request("thread/start", {{"cwd", data.string()}});
  ASSERT_TRUE(page_thread.ok) << page_thread.payload;
  const std::string a = (*json::parse(page_thread.payload))["thread"]["id"].get<std::string>();
  Json device_thread = device_request("start-b", "thread/start", {{"cwd", data.string()}});
  const std::string b = device_thread["result"]["thread"].value("id", "");
  ASSERT_FALSE(b.empty()) << device_thread;
  EXPECT_TRUE(device_request("turn-b1", "turn/start", turn(b)).contains("result"));

  // Codex ends as a crash ends it, and is started again as the page does.
  auto codex_status = [&] {
    std::promise<agents::RuntimeStatus> status;
    h.runtime.spawn(
        [&]() -> awaitable<void> { status.set_value(*co_await h.state.provider_runtimes.codex.status->lock()); });
    return status.get_future().get();
  };
  const std::optional<std::uint32_t> first_pid = codex_status().pid;
  ASSERT_TRUE(first_pid);
  ::kill(static_cast<pid_t>(*first_pid), SIGKILL);
  const auto deadline = std::chrono::steady_clock::now() + test_support::kPatience;
  while (codex_status().running && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(codex_status().running);
  connected = h.call("provider_connect", {{"config", config}});
  ASSERT_TRUE(connected.ok) << connected.payload;

  Json device_turn = device_request("turn-a", "turn/start", turn(a));
  EXPECT_EQ(device_turn["result"]["turn"]["status"], "inProgress") << device_turn;
  auto page_turn = page_request("turn/start", turn(b));
  EXPECT_TRUE(page_turn.ok) << page_turn.payload;
  // A conversation the new process cannot take up: the resume's refusal is
  // the answer, and the turn never reaches the agent.
  Json refused = device_request("turn-gone", "turn/start", turn("gone"));
  EXPECT_EQ(refused["error"]["code"], -32600) << refused;
  EXPECT_NE(refused["error"].value("message", "").find("no rollout found for thread id gone"), std::string::npos)
      << refused;
  // One the device makes in the new process is held by it.
  Json device_new = device_request("start-c", "thread/start", {{"cwd", data.string()}});
  const std::string c = device_new["result"]["thread"].value("id", "");
  EXPECT_TRUE(device_request("turn-c", "turn/start", turn(c)).contains("result"));

  const int first = static_cast<int>(*first_pid);
  const auto read = requests();
  std::vector<std::string> before;
  std::vector<std::string> after;
  for (const auto& [pid, what] : read) (pid == first ? before : after).push_back(what);
  EXPECT_EQ(before, (std::vector<std::string>{"initialize", "thread/start", "thread/start", "turn/start " + b}));
  EXPECT_EQ(after,
            (std::vector<std::string>{"initialize", "thread/resume " + a, "turn/start " + a, "thread/resume " + b,
                                      "turn/start " + b, "thread/resume gone", "thread/start", "turn/start " + c}));
}

}  // namespace
