#include "agents/correlation.hpp"
#include "app/commands.hpp"
#include "gateway/lifecycle.hpp"
#include "gateway/pairing/pairing.hpp"
#include "gateway/push/push.hpp"
#include "gateway/sessions/device_commands.hpp"

namespace quellmar::app {

namespace {

// Which agent kinds run, read one after the other in the order Codex,
// Cursor, Grok.
awaitable<std::vector<ProviderKind>> running_kinds(agents::ProviderRuntimes& runtimes) {
  std::vector<ProviderKind> running;
  for (ProviderKind kind : kAllProviderKinds) {
    auto status = co_await runtimes[kind].status->lock();
    if (status->running) running.push_back(kind);
  }
  co_return running;
}

}  // namespace

void register_gateway_commands(shell::Dispatcher& d, AppState& state) {
  using shell::CommandArgs;
  d.bind_async("start_gateway", [&state](CommandArgs args) -> awaitable<Result<OrderedJson>> {
    gateway::StartOptions options;
    std::optional<bool> prevent_sleep;
    if (!args.optional("provider", options.provider) || !args.optional("port", options.port) ||
        !args.optional("preventSystemSleep", prevent_sleep)) {
      co_return args.failure();
    }
    options.prevent_system_sleep = prevent_sleep.value_or(false);
    std::vector<ProviderKind> running = co_await running_kinds(state.provider_runtimes);
    const gateway::GatewayContext ctx = state.gateway_context();
    auto status = co_await gateway::start_gateway(ctx, std::move(running), options);
    if (!status) co_return std::move(status).take_error();
    co_return gateway::gateway_status_json(*status);
  });
  d.bind_async("stop_gateway", [&state](CommandArgs) -> awaitable<Result<OrderedJson>> {
    const gateway::GatewayContext ctx = state.gateway_context();
    co_await gateway::stop_gateway_server(ctx);
    co_return null_result();
  });
  d.bind_async("refresh_gateway", [&state](CommandArgs) -> awaitable<Result<OrderedJson>> {
    const gateway::GatewayContext ctx = state.gateway_context();
    auto status = co_await gateway::refresh_gateway(ctx);
    if (!status) co_return std::move(status).take_error();
    co_return gateway::gateway_status_json(*status);
  });
  d.bind_async("refresh_pairing_ticket", [&state](CommandArgs) -> awaitable<Result<OrderedJson>> {
    auto status = co_await gateway::refresh_pairing_ticket(state.gateway);
    if (!status) co_return std::move(status).take_error();
    co_return gateway::gateway_status_json(*status);
  });
  d.bind_async("create_pairing_code", [&state](CommandArgs) -> awaitable<Result<OrderedJson>> {
    gateway::GatewayStatus status = co_await gateway::get_gateway_status(state.gateway);
    auto code = gateway::create_pairing_code(status);
    if (!code) co_return std::move(code).take_error();
    co_return OrderedJson(*code);
  });
  d.bind_async("respond_gateway_pairing", [&state](CommandArgs args) -> awaitable<Result<OrderedJson>> {
    std::string request_id;
    bool approved = false;
    if (!args.required("requestId", request_id) || !args.required("approved", approved)) co_return args.failure();
    auto answered = co_await gateway::respond_gateway_pairing(state.gateway, std::move(request_id), approved);
    if (!answered) co_return std::move(answered).take_error();
    co_return null_result();
  });
  d.bind_async("remove_gateway_device", [&state](CommandArgs args) -> awaitable<Result<OrderedJson>> {
    std::string device_id;
    if (!args.required("deviceId", device_id)) co_return args.failure();
    const gateway::GatewayContext ctx = state.gateway_context();
    auto status = co_await gateway::remove_gateway_device(ctx, std::move(device_id));
    if (!status) co_return std::move(status).take_error();
    co_return gateway::gateway_status_json(*status);
  });
  d.bind_async("rename_gateway_device", [&state](CommandArgs args) -> awaitable<Result<OrderedJson>> {
    std::string device_id;
    std::string name;
    if (!args.required("deviceId", device_id) || !args.required("name", name)) co_return args.failure();
    const gateway::GatewayContext ctx = state.gateway_context();
    auto status = co_await gateway::rename_gateway_device(ctx, std::move(device_id), std::move(name));
    if (!status) co_return std::move(status).take_error();
    co_return gateway::gateway_status_json(*status);
  });
  d.bind_async("configure_app_push", [&state](CommandArgs args) -> awaitable<Result<OrderedJson>> {
    bool enabled = false;
    std::vector<gateway::AppPushDeviceConfig> devices;
    if (!args.required("enabled", enabled) || !args.required("devices", devices)) co_return args.failure();
    const gateway::GatewayContext ctx = state.gateway_context();
    auto done = co_await gateway::configure_app_push(ctx, *state.push, enabled, std::move(devices));
    if (!done) co_return std::move(done).take_error();
    co_return null_result();
  });
  // On a phone, each connected runtime slot is the link to a paired desktop.
  d.bind_async("sync_mobile_push_registration", [&state](CommandArgs args) -> awaitable<Result<OrderedJson>> {
    std::string token;
    std::string authorization;
    if (!args.required("token", token) || !args.required("authorization", authorization)) co_return args.failure();
    auto message = gateway::push_registration_message(token, authorization);
    if (!message) co_return std::move(message).take_error();
    bool delivered = false;
    for (ProviderKind kind : kAllProviderKinds) {
      auto sent = co_await agents::send_to_provider(*state.provider_runtimes[kind].sender, *message);
      delivered = delivered || sent.ok();
    }
    if (!delivered) co_return Error{"尚未连接桌面端"};
    co_return null_result();
  });
  d.bind_async("get_gateway_status", [&state](CommandArgs) -> awaitable<Result<OrderedJson>> {
    gateway::GatewayStatus status = co_await gateway::get_gateway_status(state.gateway);
    co_return gateway::gateway_status_json(status);
  });
}

}  // namespace quellmar::app
