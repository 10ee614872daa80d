#pragma once
// What the gateway tests share: a private data folder, a fake sleep
// inhibitor, a context bound to 127.0.0.1 and a way to wait for a coroutine.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>

#include "core/random.hpp"
#include "core/runtime.hpp"
#include "gateway/gateway_server.hpp"
#include "gateway/lifecycle.hpp"
#include "support/recording_shell.hpp"

namespace quellmar::gateway::testing {

/// Runs the coroutine made by `make` on the runtime and waits for its value.
template <class Make>
auto block_on(core::Runtime& runtime, Make make) {
  using T = typename decltype(make())::value_type;
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  runtime.spawn([promise, make]() -> awaitable<void> {
    try {
      promise->set_value(co_await make());
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the coroutine did not finish";
    std::abort();
  }
  return future.get();
}

/// A folder under the system's temporary directory, removed at the end.
struct TempDir {
  TempDir() : path(std::filesystem::temp_directory_path() / ("quellmar-gateway-" + uuid_v4_simple())) {
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

/// Counts the holds it gave out that are still held.
class FakeSleepInhibitor final : public SleepInhibitor {
 public:
  std::atomic<int> held{0};
  std::atomic<int> acquired{0};
  std::optional<std::string> refusal;

  Result<std::unique_ptr<SleepHold>> acquire() override {
    if (refusal) return Error{*refusal};
    ++acquired;
    return std::unique_ptr<SleepHold>(std::make_unique<Hold>(held));
  }

 private:
  struct Hold final : SleepHold {
    explicit Hold(std::atomic<int>& c) : count(c) { ++count; }
    ~Hold() override { --count; }
    std::atomic<int>& count;
  };
};

/// One gateway with its own runtime, events, data folder and slots.
struct GatewayFixture {
  GatewayFixture() : runtime(4) {
    settings.data_dir = [dir = data.path]() -> Result<std::filesystem::path> { return dir; };
    settings.bind_address = "127.0.0.1";
    settings.interfaces = [] {
      return std::vector<InterfaceAddress>{{"en0", true, 0xC0A80114u, false}};  // 192.168.1.20
    };
    settings.sleep_inhibitor = inhibitor;
    settings.env = core::map_env_lookup({{"HOSTNAME", "test-desk"}});
  }
  ~GatewayFixture() { shut_down(); }

  /// Stops the gateway, then the runtime: no handler runs after this. A
  /// harness whose own members the gateway's callbacks reach calls it in
  /// its destructor, before they go; later calls do nothing.
  void shut_down() {
    if (shut_down_) return;
    shut_down_ = true;
    block_on(runtime, [this]() -> awaitable<bool> {
      co_await stop_gateway_server(ctx());
      co_return true;
    });
    // Sessions that are still ending report to `events`, which goes before
    // the runtime does: nothing may run once the members start going.
    runtime.stop();
  }

  GatewayContext ctx() { return GatewayContext{runtime, events, slots, settings}; }

  Result<GatewayStatus> start(StartOptions options = {}, std::vector<AgentKind> running = {AgentKind::codex}) {
    return block_on(runtime, [this, options, running]() -> awaitable<Result<GatewayStatus>> {
      const GatewayContext c = ctx();
      co_return co_await start_gateway(c, running, options);
    });
  }
  void stop() {
    block_on(runtime, [this]() -> awaitable<bool> {
      const GatewayContext c = ctx();
      co_await stop_gateway_server(c);
      co_return true;
    });
  }
  Result<GatewayStatus> refresh() {
    return block_on(runtime, [this]() -> awaitable<Result<GatewayStatus>> {
      const GatewayContext c = ctx();
      co_return co_await refresh_gateway(c);
    });
  }
  GatewayStatus status() {
    return block_on(runtime, [this]() -> awaitable<GatewayStatus> { co_return co_await get_gateway_status(slots); });
  }

  std::filesystem::path file(std::string_view name) const { return data.path / std::string(name); }

  TempDir data;
  core::Runtime runtime;
  shell::RecordingShell events;
  std::shared_ptr<FakeSleepInhibitor> inhibitor = std::make_shared<FakeSleepInhibitor>();
  GatewaySettings settings;
  GatewaySlots slots;
  bool shut_down_ = false;
};

}  // namespace quellmar::gateway::testing
