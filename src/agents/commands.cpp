#include "agents/commands.hpp"

#include "agents/correlation.hpp"
#include "agents/teardown.hpp"
#include "lib/app_state.hpp"

namespace quellmar::agents {

AgentContext agent_context(AppState& state) {
  return AgentContext{&state.runtime, &state.shell, state.provider_hub, state.device_events, state.agent_hooks};
}

awaitable<Result<Json>> provider_request(AppState& state, ProviderKind kind, std::string method, Json params) {
  // Cursor's model list comes from this side's cache; the agent never sees it.
  if (kind == ProviderKind::cursor && method == "model/list" && state.agent_hooks->cursor_model_list) {
    co_return co_await state.agent_hooks->cursor_model_list();
  }
  co_return co_await send_provider_rpc(*state.provider_hub, *state.provider_runtimes[kind].sender, kind,
                                       std::move(method), std::move(params));
}

awaitable<Result<void>> provider_respond(AppState& state, ProviderKind kind, Json id, Json result) {
  ProviderHub& hub = *state.provider_hub;
  const std::string key = server_request_key(kind, id);
  ProviderProtocol& translator = hub.translator(kind);
  Json answer = Json::object();
  answer["id"] = id;
  if (kind != ProviderKind::codex) answer["jsonrpc"] = "2.0";
  answer["result"] = translator.translate_answer(id, std::move(result));

  auto sent = co_await send_to_provider(*state.provider_runtimes[kind].sender, answer);
  if (!sent) co_return sent;  // still listed, and answerable after a reconnect
  translator.forget_agent_request(id);
  {
    auto stored = co_await hub.server_requests.lock();
    stored->erase(key);
  }
  co_return Result<void>{};
}

namespace {

using shell::CommandArgs;

Result<OrderedJson> null_result() { return OrderedJson(nullptr); }

awaitable<Result<OrderedJson>> request_body(CommandArgs args, AppState& state) {
  ProviderKind kind{};
  std::string method;
  std::optional<Json> params;
  if (!args.required("provider", kind) || !args.required("method", method) || !args.optional("params", params)) {
    co_return args.failure();
  }
  // Arguments are made before the co_await: g++ 12 mishandles temporaries
  // of a conditional expression inside one.
  Json sent_params = params ? std::move(*params) : Json::object();
  auto result = co_await provider_request(state, kind, std::move(method), std::move(sent_params));
  if (!result) co_return std::move(result).take_error();
  co_return json::to_ordered(result.value());
}

awaitable<Result<OrderedJson>> respond_body(CommandArgs args, AppState& state) {
  ProviderKind kind{};
  Json id;
  Json result;
  if (!args.required("provider", kind) || !args.required("id", id) || !args.required("result", result)) {
    co_return args.failure();
  }
  auto sent = co_await provider_respond(state, kind, std::move(id), std::move(result));
  if (!sent) co_return std::move(sent).take_error();
  co_return null_result();
}

awaitable<Result<OrderedJson>> pending_body(CommandArgs args, AppState& state) {
  ProviderKind kind{};
  if (!args.required("provider", kind)) co_return args.failure();
  auto messages = co_await list_pending_server_requests(*state.provider_hub, kind);
  OrderedJson out = OrderedJson::array();
  for (auto& message : messages) out.push_back(json::to_ordered(message));
  co_return out;
}

awaitable<Result<OrderedJson>> status_body(CommandArgs, AppState& state) {
  RuntimeStatus status;
  {
    auto held = co_await state.provider_runtimes.codex.status->lock();
    status = *held;
  }
  co_return to_json(status);
}

awaitable<Result<OrderedJson>> disconnect_body(CommandArgs args, AppState& state) {
  ProviderKind kind{};
  if (!args.required("provider", kind)) co_return args.failure();
  const AgentContext ctx = agent_context(state);
  co_await disconnect_provider(ctx, state.provider_runtimes, kind);
  co_return null_result();
}

awaitable<Result<OrderedJson>> stop_body(CommandArgs, AppState& state) {
  const AgentContext ctx = agent_context(state);
  auto stopped = co_await stop_providers(ctx, state.provider_runtimes);
  if (!stopped) co_return std::move(stopped).take_error();
  co_return null_result();
}

}  // namespace

void register_commands(shell::Dispatcher& d) {
  d.bind_async("provider_request", request_body);
  d.bind_async("provider_respond", respond_body);
  d.bind_async("provider_pending_requests", pending_body);
  d.bind_async("get_runtime_status", status_body);
  d.bind_async("provider_disconnect", disconnect_body);
  d.bind_async("provider_stop", stop_body);
}

}  // namespace quellmar::agents
