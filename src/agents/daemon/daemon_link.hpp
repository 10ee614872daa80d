#pragma once
// The shared Codex daemon as this application uses it: starting it with a
// Codex executable, checking that its control socket accepts connections,
// and the link over that socket: a WebSocket whose writer task sends the
// Codex kind's outgoing texts and the heartbeat pings, and whose reader task
// hands every text frame to the incoming-message pump and ends the runtime
// when the connection ends.
//
// The daemon outlives every link: the end of a link never stops it. Only
// the daemon commands stop it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agents/daemon/daemon_socket.hpp"
#include "agents/daemon/link_timings.hpp"
#include "agents/launch/acp_launch.hpp"
#include "agents/pump.hpp"
#include "agents/runtime.hpp"
#include "core/env_lookup.hpp"

namespace quellmar::agents {

/// Runs `executable` with "app-server daemon start" (and the two browser
/// features), the connection environment on top of ours, for at most 10 s,
/// then waits up to about 5 s for the control socket. Error output in the
/// failure text has every non-empty value of `env.connection` masked.
awaitable<Result<void>> start_codex_daemon_process(const std::string& executable, const LaunchEnvironment& env);

/// True when the control socket (found through `env`) accepts a connection;
/// the connection is closed at once. False also when no Codex home is known.
awaitable<bool> connect_codex_daemon_socket(const core::EnvLookup& env);

/// Up to `attempts` checks of the socket, `pause` apart; true at the first
/// one that `accepted` answers as wanted.
awaitable<bool> wait_for_codex_socket(const core::EnvLookup& env, bool accepted, int attempts = 50,
                                      std::chrono::milliseconds pause = std::chrono::milliseconds(100));

/// Installs a handshaken WebSocket as the Codex kind's runtime: a new
/// outgoing queue, the next generation, the sender, the status {running,
/// `executable`, no pid, no error}; then starts the writer and the reader.
/// Answers with a copy of the status recorded.
awaitable<RuntimeStatus> install_daemon_link(const AgentContext& ctx, ProviderRuntime& runtime,
                                             std::shared_ptr<DaemonWebSocket> ws,
                                             std::shared_ptr<std::atomic<std::uint64_t>> last_activity,
                                             std::optional<std::string> executable);

}  // namespace quellmar::agents
