#include "agents/teardown.hpp"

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

awaitable<Result<void>> stop_providers(const AgentContext& ctx, ProviderRuntimes& runtimes) {
  if (ctx.hooks && ctx.hooks->stop_gateway) co_await ctx.hooks->stop_gateway();
  for (AgentKind kind : kAllAgentKinds) {
    auto stopped = co_await tear_down_runtime(runtimes[kind]);
    if (!stopped) co_return stopped;
  }
  for (AgentKind kind : kAllAgentKinds) {
    co_await fail_pending_provider_requests(*ctx.hub, kind, "Provider 已停止");
  }
  co_return Result<void>{};
}

}  // namespace quellmar::agents
