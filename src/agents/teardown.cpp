#include "agents/teardown.hpp"

#include <algorithm>
#include <vector>

#include "agents/runtime_tasks.hpp"

namespace quellmar::agents {

awaitable<void> disconnect_provider(const AgentContext& ctx, ProviderRuntimes& runtimes, AgentKind kind) {
  if (kind == AgentKind::codex) co_return;
  (void)co_await tear_down_runtime(runtimes[kind]);  // a refused kill changes nothing here
  // The agent is gone as if it had crashed: its work ends on the page too
  // (running turns failed, approvals resolved, conversations idle).
  std::string text = "Provider 已断开";
  co_await end_kind_work(ctx, kind, text, text);
  {
    // A connect still under way (its handshake has just failed) may have
    // installed its agent after the teardown above: it goes too.
    core::LockGuard connecting = co_await runtimes[kind].connecting.lock();
    (void)co_await tear_down_runtime(runtimes[kind]);
  }
  emit_text_event(*ctx.events, provider_status_event(kind), "disconnected");
}

namespace {

// Whether the kind's runtime is an agent process of this application (not a
// link to the Codex daemon or to another desktop, whose agent lives on).
awaitable<bool> runs_own_child(ProviderRuntime& runtime) {
  auto child = co_await runtime.child.lock();
  co_return *child != nullptr;
}

}  // namespace

awaitable<Result<void>> stop_providers(const AgentContext& ctx, ProviderRuntimes& runtimes) {
  if (ctx.hooks && ctx.hooks->stop_gateway) co_await ctx.hooks->stop_gateway();
  std::vector<AgentKind> ended_agents;
  for (AgentKind kind : kAllAgentKinds) {
    const bool own_child = co_await runs_own_child(runtimes[kind]);
    auto stopped = co_await tear_down_runtime(runtimes[kind]);
    if (!stopped) co_return stopped;
    if (own_child) ended_agents.push_back(kind);
  }
  for (AgentKind kind : kAllAgentKinds) {
    std::string text = "Provider 已停止";
    if (std::find(ended_agents.begin(), ended_agents.end(), kind) != ended_agents.end()) {
      // Its agent went with it, as if it had crashed: its running turns end
      // failed on the page, its approvals are resolved, its conversations
      // are idle and their queues go on.
      co_await end_kind_work(ctx, kind, text, text);
    } else {
      // Behind a link the agent lives on (the daemon's turn streams on to
      // the next link): only what waited on this link fails.
      co_await fail_pending_provider_requests(*ctx.hub, kind, std::move(text));
    }
  }
  co_return Result<void>{};
}

}  // namespace quellmar::agents
