#include "agents/commands.hpp"
#include "agents/connect.hpp"
#include "agents/hub.hpp"
#include "agents/models/model_lists.hpp"
#include "agents/settings/local_configs.hpp"
#include "agents/settings/provider_store.hpp"
#include "agents/teardown.hpp"
#include "app/commands.hpp"
#include "core/files.hpp"
#include "gateway/link/desktop_link.hpp"

namespace quellmar::app {

using shell::CommandArgs;

void register_agent_commands(shell::Dispatcher& d, AppState& state) {
  d.bind_async("provider_connect", [&state](CommandArgs args) -> awaitable<Result<OrderedJson>> {
    agents::ProviderConnectConfig config;
    if (!args.required("config", config)) co_return args.failure();
    agents::ConnectSources sources{app_data_dir(), core::process_env_lookup(), {}};
    sources.desktop_link = [&state](ProviderKind kind, std::string connection_id) {
      return gateway::connect_desktop_link(state.desktop_link_context(), state.provider_runtimes[kind],
                                           std::move(connection_id));
    };
    const agents::AgentContext ctx = state.agent_context();
    auto status = co_await agents::connect_provider(ctx, state.provider_runtimes, state.provider_env, std::move(config),
                                                    std::move(sources));
    if (!status) co_return std::move(status).take_error();
    co_return to_json(status.value());
  });

  d.bind_async("provider_request", [&state](CommandArgs args) -> awaitable<Result<OrderedJson>> {
    ProviderKind kind{};
    std::string method;
    std::optional<Json> params;
    if (!args.required("provider", kind) || !args.required("method", method) || !args.optional("params", params)) {
      co_return args.failure();
    }
    // Arguments are made before the co_await: g++ 12 mishandles temporaries
    // of a conditional expression inside one.
    Json sent_params = params ? std::move(*params) : Json::object();
    const agents::AgentContext ctx = state.agent_context();
    auto result = co_await agents::provider_request(ctx, state.provider_runtimes, kind, std::move(method),
                                                    std::move(sent_params));
    if (!result) co_return std::move(result).take_error();
    co_return json::to_ordered(result.value());
  });

  d.bind_async("provider_respond", [&state](CommandArgs args) -> awaitable<Result<OrderedJson>> {
    ProviderKind kind{};
    Json id;
    Json result;
    if (!args.required("provider", kind) || !args.required("id", id) || !args.required("result", result)) {
      co_return args.failure();
    }
    const agents::AgentContext ctx = state.agent_context();
    auto sent = co_await agents::provider_respond(ctx, state.provider_runtimes, kind, std::move(id), std::move(result));
    if (!sent) co_return std::move(sent).take_error();
    co_return null_result();
  });

  d.bind_async("provider_pending_requests", [&state](CommandArgs args) -> awaitable<Result<OrderedJson>> {
    ProviderKind kind{};
    if (!args.required("provider", kind)) co_return args.failure();
    auto messages = co_await agents::list_pending_server_requests(*state.provider_hub, kind);
    OrderedJson out = OrderedJson::array();
    for (auto& message : messages) out.push_back(json::to_ordered(message));
    co_return out;
  });

  d.bind_async("get_runtime_status", [&state](CommandArgs) -> awaitable<Result<OrderedJson>> {
    agents::RuntimeStatus status;
    {
      auto held = co_await state.provider_runtimes.codex.status->lock();
      status = *held;
    }
    co_return to_json(status);
  });

  d.bind_async("provider_disconnect", [&state](CommandArgs args) -> awaitable<Result<OrderedJson>> {
    ProviderKind kind{};
    if (!args.required("provider", kind)) co_return args.failure();
    const agents::AgentContext ctx = state.agent_context();
    co_await agents::disconnect_provider(ctx, state.provider_runtimes, kind);
    co_return null_result();
  });

  d.bind_async("provider_stop", [&state](CommandArgs) -> awaitable<Result<OrderedJson>> {
    const agents::AgentContext ctx = state.agent_context();
    auto stopped = co_await agents::stop_providers(ctx, state.provider_runtimes);
    if (!stopped) co_return std::move(stopped).take_error();
    co_return null_result();
  });
}

void register_provider_settings_commands(shell::Dispatcher& d, AppState& state) {
  d.bind_async("provider_config_read", [&state](CommandArgs) -> awaitable<Result<OrderedJson>> {
    co_return co_await agents::provider_config_read(state.runtime, app_data_dir());
  });
  d.bind_async("provider_config_write", [&state](CommandArgs args) -> awaitable<Result<OrderedJson>> {
    std::string payload;
    if (!args.required("payload", payload)) co_return args.failure();
    co_return co_await agents::provider_config_write(state.runtime, app_data_dir(), std::move(payload));
  });
  d.bind_async("provider_apply_env", [&state](CommandArgs args) -> awaitable<Result<OrderedJson>> {
    agents::ProviderEnv env;
    if (!args.required("providerEnv", env)) co_return args.failure();
    co_return agents::provider_apply_env(state.provider_env, env);
  });
  d.bind_async("provider_read_local_configs", [&state](CommandArgs args) -> awaitable<Result<OrderedJson>> {
    ProviderKind kind{};
    if (!args.required("provider", kind)) co_return args.failure();
    core::EnvLookup env = state.provider_env.effective_lookup();
    co_return co_await agents::provider_read_local_configs(state.runtime, kind, std::move(env));
  });
  d.bind_async("provider_fetch_models", [&state](CommandArgs args) -> awaitable<Result<OrderedJson>> {
    agents::ProviderModelsConfig config;
    if (!args.required("config", config)) co_return args.failure();
    core::EnvLookup proxy_env = core::process_env_lookup();
    co_return co_await agents::provider_fetch_models(state.runtime, std::move(config), std::move(proxy_env));
  });
}

}  // namespace quellmar::app
