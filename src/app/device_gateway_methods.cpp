#include "app/device_gateway_methods.hpp"

#include <string_view>

#include "app/app_state.hpp"
#include "core/clock.hpp"
#include "core/files.hpp"
#include "gateway/sessions/device_methods.hpp"
#include "gateway/sessions/methods.hpp"
#include "gateway/sessions/provider_methods.hpp"
#include "shell/command_table.hpp"
#include "workspace/attachments.hpp"
#include "workspace/file_preview.hpp"

namespace quellmar::app {

namespace {

DeviceGatewayMethod workspace_method(AppState& state) {
  return [&state](const Json& request, const std::string&) -> awaitable<std::optional<Json>> {
    // A device never reads the agents' logins and settings either, whatever
    // working folder it names: they hold what the provider methods keep from it.
    workspace::PreviewScope scope;
    for (auto& dir : workspace::agent_config_dirs(state.provider_env.effective_lookup())) {
      scope.protected_dirs.push_back(std::move(dir));
    }
    const gateway::WorkspaceMethodContext ctx{state.runtime,
                                              state.shell,
                                              state.device_events,
                                              state.queue,
                                              workspace::attachment_staging_dir(core::process_env_lookup()),
                                              std::move(scope),
                                              workspace::GitRunner{}};
    auto reply = co_await gateway::serve_gateway_method(ctx, request);
    if (!reply) co_return std::nullopt;
    co_return Json::parse(reply->dump());
  };
}

DeviceGatewayMethod device_method(AppState& state) {
  return [&state](const Json& request, const std::string& device_id) -> awaitable<std::optional<Json>> {
    const gateway::DeviceMethodContext ctx{state.runtime,
                                           state.shell,
                                           state.gateway.devices,
                                           state.gateway.status,
                                           state.gateway_settings.data_dir,
                                           [] { return now_ms(); }};
    co_return co_await gateway::serve_device_method(ctx, request, device_id);
  };
}

DeviceGatewayMethod provider_method(AppState& state) {
  return [&state](const Json& request, const std::string&) -> awaitable<std::optional<Json>> {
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

}  // namespace

std::map<std::string, DeviceGatewayMethod, std::less<>> device_gateway_methods(AppState& state) {
  std::map<std::string, DeviceGatewayMethod, std::less<>> methods;
  // A page command's phone method, as declared beside the command, goes to the
  // gateway server that answers it. The share methods are not here: the device
  // session answers them on its own server's share pages.
  for (const shell::CommandSpec& command : shell::command_table()) {
    const std::string_view name = command.phone_method;
    if (gateway::is_gateway_method(name)) {
      methods.emplace(name, workspace_method(state));
    } else if (gateway::is_provider_method(name)) {
      methods.emplace(name, provider_method(state));
    }
  }
  // The methods only a phone calls, with no page command beside them.
  for (const char* name :
       {"quellmar/device/presence", "quellmar/device/pushRegistration", "quellmar/device/pushPreferences"}) {
    methods.emplace(name, device_method(state));
  }
  methods.emplace("quellmar/cursor/models/list", provider_method(state));
  return methods;
}

}  // namespace quellmar::app
