#include "agents/commands.hpp"

#include "agents/correlation.hpp"
#include "agents/teardown.hpp"

namespace quellmar::agents {

awaitable<Result<Json>> provider_request(const AgentContext& ctx, ProviderRuntimes& runtimes, AgentKind kind,
                                         std::string method, Json params, std::optional<RequestOrder> order) {
  // Cursor's model list comes from this side's cache; the agent never sees it.
  if (kind == AgentKind::cursor && method == "model/list" && ctx.hooks->cursor_model_list) {
    co_return co_await ctx.hooks->cursor_model_list();
  }
  // An agent that lists no sessions of its own lists the ones kept here.
  if (method == "thread/list") co_await restore_kept_sessions(*ctx.runtime, *ctx.hub, kind);
  co_return co_await send_provider_rpc(*ctx.hub, *runtimes[kind].sender, kind, std::move(method), std::move(params),
                                       std::move(order));
}

awaitable<Result<void>> provider_respond(const AgentContext& ctx, ProviderRuntimes& runtimes, AgentKind kind, Json id,
                                         Json result) {
  ProviderHub& hub = *ctx.hub;
  const std::string key = server_request_key(kind, id);
  protocol::ProviderProtocol& translator = hub.translator(kind);
  Json answer = Json::object();
  answer["id"] = id;
  if (kind != AgentKind::codex) answer["jsonrpc"] = "2.0";
  answer["result"] = translator.translate_answer(id, std::move(result));

  auto sent = co_await send_to_provider(*runtimes[kind].sender, answer);
  if (!sent) co_return sent;  // still listed, and answerable after a reconnect
  translator.forget_agent_request(id);
  {
    auto stored = co_await hub.server_requests.lock();
    stored->erase(key);
  }
  co_return Result<void>{};
}

}  // namespace quellmar::agents
