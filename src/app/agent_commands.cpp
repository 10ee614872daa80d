/*
 * Binds the agent commands and the provider settings commands to the dispatcher. Each handler is a
 * coroutine that passes its decoded arguments and parts of the shared AppState to the agents code,
 * then answers with ordered JSON or the error it got back. The handlers hold AppState by
 * reference, so it must outlive the dispatcher's use of them. The settings commands maintain the
 * environment overlay that connecting an agent and reading local configurations also use.
 */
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

void register_agent_commands(shell::Dispatcher& d, AppState& state) {
  d.bind<ProviderConnectArgs>([&state](ProviderConnectArgs args) -> awaitable<Result<OrderedJson>> {
    // This lookup covers the process environment alone; the overlay travels separately as
    // state.provider_env.
    agents::ConnectSources sources{app_data_dir(), core::process_env_lookup(), {}};
    // The sources are moved into the connect call, so this callback captures only the long-lived
    // state and nothing from the handler's own frame.
    sources.desktop_link = [&state](AgentKind kind, std::string connection_id) {
      return gateway::connect_desktop_link(state.desktop_link_context(), state.provider_runtimes, kind,
                                           std::move(connection_id));
    };
    const agents::AgentContext ctx = state.agent_context();
    auto status = co_await agents::connect_provider(ctx, state.provider_runtimes, state.provider_env,
                                                    std::move(args.config), std::move(sources));
    if (!status) co_return std::move(status).take_error();
    co_return to_json(status.value());
  });

  d.bind<ProviderRequestArgs>([&state](ProviderRequestArgs args) -> awaitable<Result<OrderedJson>> {
    // Arguments are made before the co_await: g++ 12 mishandles temporaries
    // of a conditional expression inside one. Null params go as an empty object.
    Json sent_params = args.params.is_null() ? Json::object() : std::move(args.params);
    const agents::AgentContext ctx = state.agent_context();
    auto result = co_await agents::provider_request(ctx, state.provider_runtimes, args.provider, std::move(args.method),
                                                    std::move(sent_params), std::move(args.order));
    if (!result) co_return std::move(result).take_error();
    co_return json::to_ordered(result.value());
  });

  d.bind<ProviderRespondArgs>([&state](ProviderRespondArgs args) -> awaitable<Result<OrderedJson>> {
    const agents::AgentContext ctx = state.agent_context();
    auto sent = co_await agents::provider_respond(ctx, state.provider_runtimes, args.provider, std::move(args.id),
                                                  std::move(args.result));
    if (!sent) co_return std::move(sent).take_error();
    co_return null_result();
  });

  d.bind<ProviderPendingRequestsArgs>([&state](ProviderPendingRequestsArgs args) -> awaitable<Result<OrderedJson>> {
    // There is no error path here: when nothing is waiting, the answer is an empty array rather
    // than null.
    auto messages = co_await agents::list_pending_server_requests(*state.provider_hub, args.provider);
    OrderedJson out = OrderedJson::array();
    for (auto& message : messages) out.push_back(json::to_ordered(message));
    co_return out;
  });

  d.bind<GetRuntimeStatusArgs>([&state](GetRuntimeStatusArgs) -> awaitable<Result<OrderedJson>> {
    // Takes no provider argument and reports the codex runtime only. The status is copied inside
    // the inner scope, so the lock is released before the JSON is built.
    agents::RuntimeStatus status;
    {
      auto held = co_await state.provider_runtimes.codex.status->lock();
      status = *held;
    }
    co_return to_json(status);
  });

  d.bind<ProviderDisconnectArgs>([&state](ProviderDisconnectArgs args) -> awaitable<Result<OrderedJson>> {
    const agents::AgentContext ctx = state.agent_context();
    // Answers null whatever happened, since the call returns no result. For codex it does nothing,
    // so null does not prove that a runtime ended.
    co_await agents::disconnect_provider(ctx, state.provider_runtimes, args.provider);
    co_return null_result();
  });

  d.bind<ProviderStopArgs>([&state](ProviderStopArgs) -> awaitable<Result<OrderedJson>> {
    const agents::AgentContext ctx = state.agent_context();
    // An error means a child could not be stopped: kinds earlier in the order are already torn
    // down, later ones still run, and the gateway has been stopped if its hook is set.
    auto stopped = co_await agents::stop_providers(ctx, state.provider_runtimes);
    if (!stopped) co_return std::move(stopped).take_error();
    co_return null_result();
  });
}

void register_provider_settings_commands(shell::Dispatcher& d, AppState& state) {
  d.bind<ProviderConfigReadArgs>([&state](ProviderConfigReadArgs) -> awaitable<Result<OrderedJson>> {
    // The directory result is handed over unchecked; a failure to resolve it comes back as the
    // store's own error.
    co_return co_await agents::provider_config_read(state.runtime, app_data_dir());
  });
  d.bind<ProviderConfigWriteArgs>([&state](ProviderConfigWriteArgs args) -> awaitable<Result<OrderedJson>> {
    // The payload is sealed as opaque text, so malformed JSON is stored without complaint and
    // returned as it was by a later read.
    co_return co_await agents::provider_config_write(state.runtime, app_data_dir(), std::move(args.payload));
  });
  d.bind<ProviderApplyEnvArgs>([&state](ProviderApplyEnvArgs args) -> awaitable<Result<OrderedJson>> {
    // Replaces the overlay whole, so a name left out of the new map is gone from it. Agents
    // already running keep the environment they started with; only children started later see the
    // change.
    co_return agents::provider_apply_env(state.provider_env, args.provider_env);
  });
  d.bind<ProviderReadLocalConfigsArgs>([&state](ProviderReadLocalConfigsArgs args) -> awaitable<Result<OrderedJson>> {
    // The lookup consults the overlay at each call instead of copying it, so an overlay applied
    // while the read is under way can show up in it. It relies on state.provider_env outliving the
    // work.
    core::EnvLookup env = state.provider_env.effective_lookup();
    co_return co_await agents::provider_read_local_configs(state.runtime, args.provider, std::move(env));
  });
  d.bind<ProviderFetchModelsArgs>([&state](ProviderFetchModelsArgs args) -> awaitable<Result<OrderedJson>> {
    // Uses the process environment without the overlay, unlike the local configuration read above:
    // a proxy variable set only through the provider settings is not in this lookup.
    core::EnvLookup proxy_env = core::process_env_lookup();
    co_return co_await agents::provider_fetch_models(state.runtime, std::move(args.config), std::move(proxy_env));
  });
}

}  // namespace quellmar::app
