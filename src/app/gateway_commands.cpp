/*
 * Binds the page commands that start, stop and refresh the gateway, answer pairing requests,
 * manage paired devices and set up push. The handlers are coroutines that hand the gateway's
 * context or slots to a gateway function, turn a failed result into the command's error, and
 * answer with a status, a pairing code or null. Starting first reads which agents run. The phone's
 * push registration takes another path: it goes out through the agent runtimes' senders.
 */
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
awaitable<std::vector<AgentKind>> running_kinds(agents::ProviderRuntimes& runtimes) {
  std::vector<AgentKind> running;
  for (AgentKind kind : kAllAgentKinds) {
    // The lock is held for one pass of the loop, so no two status locks are held together. The
    // list is therefore no snapshot of one moment: a kind already read may start or stop while the
    // next is awaited.
    auto status = co_await runtimes[kind].status->lock();
    if (status->running) running.push_back(kind);
  }
  co_return running;
}

}  // namespace

void register_gateway_commands(shell::Dispatcher& d, AppState& state) {
  d.bind<StartGatewayArgs>([&state](StartGatewayArgs args) -> awaitable<Result<OrderedJson>> {
    gateway::StartOptions options;
    options.provider = args.provider;
    options.port = args.port;
    // A page that leaves the option out gets no sleep hold.
    options.prevent_system_sleep = args.prevent_system_sleep.value_or(false);
    std::vector<AgentKind> running = co_await running_kinds(state.provider_runtimes);
    // A local of the coroutine, so it stays alive while the start is suspended.
    const gateway::GatewayContext ctx = state.gateway_context();
    auto status = co_await gateway::start_gateway(ctx, std::move(running), options);
    if (!status) co_return std::move(status).take_error();
    co_return gateway::gateway_status_json(*status);
  });
  d.bind<StopGatewayArgs>([&state](StopGatewayArgs) -> awaitable<Result<OrderedJson>> {
    const gateway::GatewayContext ctx = state.gateway_context();
    // The stop yields nothing that is checked here; null is answered once it has finished.
    co_await gateway::stop_gateway_server(ctx);
    co_return null_result();
  });
  d.bind<RefreshGatewayArgs>([&state](RefreshGatewayArgs) -> awaitable<Result<OrderedJson>> {
    const gateway::GatewayContext ctx = state.gateway_context();
    auto status = co_await gateway::refresh_gateway(ctx);
    if (!status) co_return std::move(status).take_error();
    co_return gateway::gateway_status_json(*status);
  });
  d.bind<RefreshPairingTicketArgs>([&state](RefreshPairingTicketArgs) -> awaitable<Result<OrderedJson>> {
    auto status = co_await gateway::refresh_pairing_ticket(state.gateway);
    if (!status) co_return std::move(status).take_error();
    co_return gateway::gateway_status_json(*status);
  });
  d.bind<CreatePairingCodeArgs>([&state](CreatePairingCodeArgs) -> awaitable<Result<OrderedJson>> {
    // The code is made from a status fetched for this call, so a later change of the gateway is
    // not reflected in a code already handed out.
    gateway::GatewayStatus status = co_await gateway::get_gateway_status(state.gateway);
    auto code = gateway::create_pairing_code(status);
    if (!code) co_return std::move(code).take_error();
    co_return OrderedJson(*code);
  });
  d.bind<RespondGatewayPairingArgs>([&state](RespondGatewayPairingArgs args) -> awaitable<Result<OrderedJson>> {
    // A refusal takes the same path as an approval, with `approved` false, and also answers null
    // when the call succeeds.
    auto answered = co_await gateway::respond_gateway_pairing(state.gateway, std::move(args.request_id), args.approved);
    if (!answered) co_return std::move(answered).take_error();
    co_return null_result();
  });
  d.bind<RemoveGatewayDeviceArgs>([&state](RemoveGatewayDeviceArgs args) -> awaitable<Result<OrderedJson>> {
    const gateway::GatewayContext ctx = state.gateway_context();
    auto status = co_await gateway::remove_gateway_device(ctx, std::move(args.device_id));
    if (!status) co_return std::move(status).take_error();
    co_return gateway::gateway_status_json(*status);
  });
  d.bind<RenameGatewayDeviceArgs>([&state](RenameGatewayDeviceArgs args) -> awaitable<Result<OrderedJson>> {
    const gateway::GatewayContext ctx = state.gateway_context();
    auto status = co_await gateway::rename_gateway_device(ctx, std::move(args.device_id), std::move(args.name));
    if (!status) co_return std::move(status).take_error();
    co_return gateway::gateway_status_json(*status);
  });
  d.bind<ConfigureAppPushArgs>([&state](ConfigureAppPushArgs args) -> awaitable<Result<OrderedJson>> {
    const gateway::GatewayContext ctx = state.gateway_context();
    // `push` is set by the AppState constructor, also when no service URL is configured, so it can
    // be dereferenced here.
    auto done = co_await gateway::configure_app_push(ctx, *state.push, args.enabled, std::move(args.devices));
    if (!done) co_return std::move(done).take_error();
    co_return null_result();
  });
  // On a phone, each connected runtime slot is the link to a paired desktop.
  d.bind<SyncMobilePushRegistrationArgs>(
      [&state](SyncMobilePushRegistrationArgs args) -> awaitable<Result<OrderedJson>> {
        // Built once and before any sending: if no message can be made from the token and
        // authorization, the command ends with nothing sent.
        auto message = gateway::push_registration_message(args.token, args.authorization);
        if (!message) co_return std::move(message).take_error();
        bool delivered = false;
        for (AgentKind kind : kAllAgentKinds) {
          // The send comes before the `||`, so a success does not skip the remaining kinds. If
          // Codex fails, Cursor accepts and Grok fails, `delivered` goes false, true, true and the
          // command succeeds; the single failures are dropped.
          auto sent = co_await agents::send_to_provider(*state.provider_runtimes[kind].sender, *message);
          delivered = delivered || sent.ok();
        }
        // Reached only when the send failed for every kind; the text tells the user that no
        // desktop is connected yet.
        if (!delivered) co_return Error{"尚未连接桌面端"};
        co_return null_result();
      });
  d.bind<GetGatewayStatusArgs>([&state](GetGatewayStatusArgs) -> awaitable<Result<OrderedJson>> {
    // Reading the status gives a plain value and not a result, so there is no error to pass on.
    gateway::GatewayStatus status = co_await gateway::get_gateway_status(state.gateway);
    co_return gateway::gateway_status_json(status);
  });
}

}  // namespace quellmar::app
