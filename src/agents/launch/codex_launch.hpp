#pragma once
// Connecting Codex: first the shared daemon that the Codex desktop
// application may run (its control socket in the Codex home), and when no
// daemon can be reached a private app-server child of our own, spoken to
// over its standard streams.
//
// A daemon already listening is attached at once; otherwise each candidate
// in turn is asked to start one. Only when no daemon can be reached is the
// private child started, and its failure text then begins with every reason
// the daemon could not be reached.

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agents/launch/acp_launch.hpp"
#include "agents/pump.hpp"
#include "agents/runtime.hpp"

namespace quellmar::agents {

/// The first candidate, in order, whose run with "--version" exits with 0
/// within `limit` (a run past it is killed); nothing when none does.
awaitable<std::optional<std::string>> probe_codex_version(std::vector<std::string> candidates,
                                                          std::map<std::string, std::optional<std::string>> env_overlay,
                                                          std::chrono::seconds limit = std::chrono::seconds(3));

/// The Codex handshake, queued on the Codex sender: the "initialize" request
/// with the id "quellmar:initialize", then the "initialized" notification.
/// Does not wait for Codex's answer (the reader delivers it).
awaitable<Result<void>> send_codex_initialize(SenderSlot& sender);

/// No daemon could be reached: why, as the first part of a failure text.
struct DaemonUnreachable {
  std::string text;
};
/// The daemon attempt: a link installed (its status), a failure that ends the
/// connect, or the reason to fall back to the private child.
using DaemonAttempt = std::variant<RuntimeStatus, Error, DaemonUnreachable>;

/// Attaches to the shared daemon of the Codex home, starting it with each
/// candidate in turn when its socket refuses. A failed WebSocket handshake
/// ends the connect (no fallback).
awaitable<DaemonAttempt> attach_codex_daemon(const AgentContext& ctx, ProviderRuntime& runtime,
                                             const std::vector<std::string>& candidates, const LaunchEnvironment& env);

/// Starts the first candidate that can be started as a private app server,
/// installs it and queues the handshake. Failure texts begin with
/// `daemon_text`; the status then records the failure.
awaitable<Result<RuntimeStatus>> launch_codex_standalone(const AgentContext& ctx, ProviderRuntime& runtime,
                                                         const std::vector<std::string>& candidates,
                                                         std::string daemon_text, const LaunchEnvironment& env);

/// The whole Codex launch: daemon first, then the private child.
awaitable<Result<RuntimeStatus>> launch_codex(const AgentContext& ctx, ProviderRuntime& runtime,
                                              const std::optional<std::string>& codex_binary,
                                              const LaunchEnvironment& env);

}  // namespace quellmar::agents
