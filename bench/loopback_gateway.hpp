#pragma once
// The gateway as the benchmarks run it: on 127.0.0.1, on a free port, with a
// data folder of its own.

#include <filesystem>
#include <future>
#include <vector>

#include "core/env_lookup.hpp"
#include "core/runtime.hpp"
#include "gateway/lifecycle.hpp"

namespace quellmar::bench {

/// Settings that keep the gateway's files in `dir` and its socket on loopback.
inline gateway::GatewaySettings loopback_gateway_settings(const std::filesystem::path& dir) {
  gateway::GatewaySettings settings;
  settings.data_dir = [dir]() -> Result<std::filesystem::path> { return dir; };
  settings.bind_address = "127.0.0.1";
  settings.env = core::map_env_lookup({});
  return settings;
}

/// Starts the gateway of `ctx` for Codex and waits for its status.
inline Result<gateway::GatewayStatus> start_loopback_gateway(core::Runtime& runtime, gateway::GatewayContext& ctx) {
  std::promise<Result<gateway::GatewayStatus>> started;
  runtime.spawn([&]() -> awaitable<void> {
    gateway::StartOptions options;
    options.port = 0;
    std::vector<ProviderKind> running = {ProviderKind::codex};
    started.set_value(co_await gateway::start_gateway(ctx, std::move(running), options));
  });
  return started.get_future().get();
}

}  // namespace quellmar::bench
