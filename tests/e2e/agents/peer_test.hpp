#pragma once
// The fixture of the end-to-end agent tests: the application's commands
// through the dispatcher (as the page calls them), the events the page would
// get, and a scratch folder whose path every agent inherits, so that the
// test can tell afterwards that none of its processes is left.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peers.hpp"
#include "support/dispatch_harness.hpp"

namespace quellmar::testing {

using namespace std::chrono_literals;

inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = test_support::kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peers::installed()) GTEST_SKIP() << peers::kNotInstalled;
    // What the application keeps in its data folder stays in the scratch.
    h.state.gateway_settings.data_dir = [data = data_dir()]() -> Result<peers::fs::path> { return data; };
  }

  peers::fs::path data_dir() const { return scratch.root() / "data"; }

  void TearDown() override {
    if (!peers::installed()) return;
    // Stop ends every agent and waits for it; nothing of ours may remain,
    // not even a child an agent started itself.
    auto stopped = h.call("provider_stop");
    EXPECT_TRUE(stopped.ok) << stopped.payload;
    for (int pid : pids_) EXPECT_FALSE(peers::process_exists(pid)) << "agent process " << pid << " is left";
    EXPECT_TRUE(
        eventually([&] { return peers::processes_marked(scratch.root().string()).empty(); }, test_support::kPatience))
        << "processes started for this test are left";
    h.runtime.stop();
  }

  /// Connects `kind` with `env` as its providerEnv; remembers the agent's
  /// process to check it is gone at the end.
  Answer connect(AgentKind kind, const agents::ProviderEnv& env, Json extra = Json::object(),
                 std::chrono::milliseconds limit = test_support::kPatience) {
    Json config = std::move(extra);
    config["provider"] = agent_kind_id(kind);
    config["providerEnv"] = env;
    auto answer = h.call("provider_connect", {{"config", config}}, limit);
    if (answer.ok) {
      const Json status = Json::parse(answer.payload);
      if (status["pid"].is_number()) pids_.push_back(status["pid"].get<int>());
    }
    return answer;
  }

  Answer request(AgentKind kind, std::string method, Json params,
                 std::chrono::milliseconds limit = test_support::kPatience) {
    return h.call("provider_request", {{"provider", agent_kind_id(kind)}, {"method", method}, {"params", params}},
                  limit);
  }
  Json request_ok(AgentKind kind, std::string method, Json params) {
    auto answer = request(kind, method, std::move(params));
    EXPECT_TRUE(answer.ok) << method << ": " << answer.payload;
    return answer.ok ? Json::parse(answer.payload) : Json();
  }

  /// Every message event of `kind` so far, in the order emitted.
  std::vector<Json> messages(AgentKind kind) {
    std::vector<Json> out;
    for (const auto& e : h.shell.events_named(provider_message_event(kind))) out.push_back(Json::parse(e.payload));
    return out;
  }
  std::vector<std::string> event_texts(std::string_view name) {
    std::vector<std::string> out;
    for (const auto& e : h.shell.events_named(name)) out.push_back(Json::parse(e.payload).dump());
    return out;
  }

  /// The first message of `kind` that satisfies `match`, waiting for it.
  std::optional<Json> wait_message(AgentKind kind, const std::function<bool(const Json&)>& match,
                                   std::chrono::milliseconds limit = test_support::kPatience) {
    std::optional<Json> found;
    eventually(
        [&] {
          for (auto& m : messages(kind)) {
            if (match(m)) {
              found = std::move(m);
              return true;
            }
          }
          return false;
        },
        limit);
    return found;
  }
  static std::function<bool(const Json&)> method_is(std::string method) {
    return [method = std::move(method)](const Json& m) { return m.value("method", "") == method; };
  }
  /// A "turn/completed" of the turn `turn_id`.
  static std::function<bool(const Json&)> turn_completed(std::string turn_id) {
    return [turn_id = std::move(turn_id)](const Json& m) {
      return m.value("method", "") == "turn/completed" && m["params"]["turn"].value("id", "") == turn_id;
    };
  }

  /// The deltas of `method` ("item/agentMessage/delta") of one turn, in order.
  std::vector<std::string> deltas(AgentKind kind, const std::string& turn_id,
                                  const std::string& method = "item/agentMessage/delta") {
    std::vector<std::string> out;
    for (const auto& m : messages(kind)) {
      if (m.value("method", "") == method && m["params"].value("turnId", "") == turn_id) {
        out.push_back(m["params"].value("delta", ""));
      }
    }
    return out;
  }

  agents::RuntimeStatus status(AgentKind kind) {
    auto slot = boost::asio::co_spawn(
        h.runtime.executor(),
        [&]() -> awaitable<agents::RuntimeStatus> {
          co_return *co_await h.state.provider_runtimes[kind].status->lock();
        },
        boost::asio::use_future);
    return slot.get();
  }

  void remember_pid(int pid) { pids_.push_back(pid); }

  DispatchHarness h;
  peers::Scratch scratch;

 private:
  std::vector<int> pids_;
};

}  // namespace quellmar::testing
