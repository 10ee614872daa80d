#pragma once
// The gateway as the benchmarks run it: on 127.0.0.1, on a free port, with a
// data folder of its own; and a device paired with it as a phone pairs.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/env_lookup.hpp"
#include "core/json.hpp"
#include "core/random.hpp"
#include "core/runtime.hpp"
#include "gateway/lifecycle.hpp"
#include "gateway/pairing/pairing.hpp"
#include "support/recording_shell.hpp"
#include "tls_client.hpp"

namespace quellmar::bench {

/// Settings that keep the gateway's files in `dir` and its socket on loopback.
inline gateway::GatewaySettings loopback_gateway_settings(const std::filesystem::path& dir) {
  gateway::GatewaySettings settings;
  settings.data_dir = [dir]() -> Result<std::filesystem::path> { return dir; };
  settings.bind_address = "127.0.0.1";
  settings.env = core::map_env_lookup({});
  // Every client of a bench comes from 127.0.0.1, as many at once as it asks.
  settings.limits.unauthenticated_connections = 4096;
  settings.limits.unauthenticated_per_peer = 4096;
  return settings;
}

/// Starts the gateway of `ctx` for Codex and waits for its status.
inline Result<gateway::GatewayStatus> start_loopback_gateway(core::Runtime& runtime, gateway::GatewayContext& ctx) {
  std::promise<Result<gateway::GatewayStatus>> started;
  runtime.spawn([&]() -> awaitable<void> {
    gateway::StartOptions options;
    options.port = 0;
    std::vector<AgentKind> running = {AgentKind::codex};
    started.set_value(co_await gateway::start_gateway(ctx, std::move(running), options));
  });
  return started.get_future().get();
}

/// A loopback gateway with what it runs on: a data folder of its own (removed
/// at the end), the runtime, the events it emits, its slots and settings.
/// `start` runs it; going out of scope stops it before anything else goes.
struct LoopbackGateway {
  LoopbackGateway(std::string_view name, unsigned workers)
      : dir(std::filesystem::temp_directory_path() / ("quellmar-bench-" + std::string(name) + "-" + uuid_v4_simple())),
        runtime(workers),
        settings(loopback_gateway_settings(dir)) {
    std::filesystem::create_directories(dir);
  }
  LoopbackGateway(const LoopbackGateway&) = delete;
  LoopbackGateway& operator=(const LoopbackGateway&) = delete;
  ~LoopbackGateway() {
    std::promise<void> stopped;
    runtime.spawn([&]() -> awaitable<void> {
      co_await gateway::stop_gateway_server(ctx);
      stopped.set_value();
    });
    stopped.get_future().wait();
    runtime.stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  Result<gateway::GatewayStatus> start() { return start_loopback_gateway(runtime, ctx); }

  std::filesystem::path dir;
  core::Runtime runtime;
  shell::RecordingShell events;
  gateway::GatewaySlots slots;
  gateway::GatewaySettings settings;
  gateway::GatewayContext ctx{runtime, events, slots, settings};
};

/// Runs the coroutine `make` returns on `runtime` and waits for its value.
template <class Make>
auto run_on(core::Runtime& runtime, Make make) {
  using T = typename decltype(make())::value_type;
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  runtime.spawn([promise, make]() -> awaitable<void> { promise->set_value(co_await make()); });
  return future.get();
}

/// A new device paired on "/pair" with the running gateway, the pairing
/// approved as the page would: its id and session credential, both empty
/// when the pairing failed.
inline std::pair<std::string, std::string> pair_device(LoopbackGateway& g, SSL_CTX* tls, unsigned short port) {
  const auto status = run_on(g.runtime, [&]() -> awaitable<gateway::GatewayStatus> {
    co_return co_await gateway::get_gateway_status(g.slots);
  });
  const std::string device_id = random_token();
  WsClient phone;
  if (!phone.open(tls, port, "/pair", {{"Authorization", "Quellmar-Pairing " + status.pairing_ticket.value_or("")}})) {
    return {};
  }
  const std::size_t seen = g.events.count_named(gateway::kPairingRequestedEvent);
  const Json device = {{"deviceId", device_id}, {"deviceName", "bench"}, {"platform", "linux"}};
  phone.send_text(json::to_text(device));
  while (g.events.count_named(gateway::kPairingRequestedEvent) <= seen) std::this_thread::yield();
  const auto request = *json::parse(g.events.events_named(gateway::kPairingRequestedEvent)[seen].payload);
  const std::string request_id = request["requestId"].get<std::string>();
  (void)run_on(g.runtime, [&]() -> awaitable<Result<void>> {
    co_return co_await gateway::respond_gateway_pairing(g.slots, request_id, true);
  });
  const auto reply = json::parse(phone.read().data);
  if (!reply || (*reply)["error"] != "") return {};
  return {device_id, (*reply)["token"].get<std::string>()};
}

/// The process's resident memory in MB.
inline double resident_mb() {
  long total = 0, pages = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &total, &pages) != 2) pages = 0;
    std::fclose(statm);
  }
  return static_cast<double>(pages) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

}  // namespace quellmar::bench
