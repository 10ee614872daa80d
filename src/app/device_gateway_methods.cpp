#include "app/device_gateway_methods.hpp"

#include "app/app_state.hpp"
#include "core/clock.hpp"
#include "core/files.hpp"
#include "gateway/sessions/device_methods.hpp"
#include "gateway/sessions/methods.hpp"
#include "gateway/sessions/provider_methods.hpp"
#include "workspace/attachments.hpp"

namespace quellmar::app {

std::map<std::string, DeviceGatewayMethod, std::less<>> device_gateway_methods(AppState& state) {
  std::map<std::string, DeviceGatewayMethod, std::less<>> methods;
  for (const char* name : {"quellmar/attachment/stage", "quellmar/file/read", "quellmar/git/list",
                           "quellmar/git/switch", "quellmar/queue/sync"}) {
    methods[name] = [&state](const Json& request, const std::string&) -> awaitable<std::optional<Json>> {
      const gateway::WorkspaceMethodContext ctx{state.runtime,
                                                state.shell,
                                                state.device_events,
                                                state.queue,
                                                workspace::attachment_staging_dir(core::process_env_lookup()),
                                                workspace::PreviewScope{},
                                                workspace::GitRunner{}};
      auto reply = co_await gateway::serve_gateway_method(ctx, request);
      if (!reply) co_return std::nullopt;
      co_return Json::parse(reply->dump());
    };
  }
  for (const char* name :
       {"quellmar/device/presence", "quellmar/device/pushRegistration", "quellmar/device/pushPreferences"}) {
    methods[name] = [&state](const Json& request, const std::string& device_id) -> awaitable<std::optional<Json>> {
      const gateway::DeviceMethodContext ctx{state.runtime,
                                             state.shell,
                                             state.gateway.devices,
                                             state.gateway.status,
                                             state.gateway_settings.data_dir,
                                             [] { return now_ms(); }};
      co_return co_await gateway::serve_device_method(ctx, request, device_id);
    };
  }
  for (const char* name :
       {"quellmar/provider/config/read", "quellmar/provider/config/write", "quellmar/provider/config/import",
        "quellmar/provider/env/apply", "quellmar/provider/models/fetch", "quellmar/cursor/models/list",
        "quellmar/provider/pending-requests"}) {
    methods[name] = [&state](const Json& request, const std::string&) -> awaitable<std::optional<Json>> {
      const gateway::ProviderMethodContext ctx{
          state.runtime,
          [] { return app_data_dir(); },
          state.provider_env.effective_lookup(),
          state.provider_hub,
          [&state](const agents::ProviderEnv& env) { return state.provider_env.apply(env); },
          [&state]() -> awaitable<Json> {
            Json models = co_await state.agent_hooks->cursor_model_list();
            co_return models;
          }};
      co_return co_await gateway::serve_provider_method(ctx, request);
    };
  }
  return methods;
}

}  // namespace quellmar::app
