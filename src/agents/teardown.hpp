#pragma once
// Ending agent runtimes on the user's request: disconnecting one kind, or
// stopping all of them (after the LAN gateway, so that devices are gone
// before any agent is killed). Afterwards a kind looks as if it had never
// been connected; translators and the queue stay, and so do the stored agent
// requests of a link after a stop.

#include "agents/pump.hpp"
#include "agents/runtime.hpp"

namespace quellmar::agents {

/// Cursor and Grok: tear down, end the kind's work as the end of its runtime
/// does (waiting requests fail with "Provider 已断开", running turns end
/// failed with that text, approvals are resolved) and emit "disconnected". Codex: nothing (its runtime may be the
/// shared daemon link; a later connect replaces it and stop ends it).
awaitable<void> disconnect_provider(const AgentContext& ctx, ProviderRuntimes& runtimes, AgentKind kind);

/// Stops the gateway (through the hooks), tears down codex, cursor, grok, then
/// ends the work of each kind whose agent was this application's child as
/// the end of its runtime does, with "Provider 已停止" (waiting requests
/// failed, running turns ended failed, approvals resolved, conversations
/// idle). A kind behind a link (the Codex daemon, another desktop) keeps its
/// turns and approvals, which live on there; only its waiting requests fail.
/// A child that cannot be stopped ends the command with its error; later
/// kinds stay as they were and no work is ended.
awaitable<Result<void>> stop_providers(const AgentContext& ctx, ProviderRuntimes& runtimes);

}  // namespace quellmar::agents
