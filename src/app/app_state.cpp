#include "app/app_state.hpp"

#include "app/device_gateway_methods.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include "agents/correlation.hpp"
#include "agents/launch/discovery.hpp"
#include "core/env_lookup.hpp"
#include "core/files.hpp"
#include "gateway/lifecycle.hpp"
#include "gateway/shares/shares.hpp"
#include "workspace/queue_command.hpp"

namespace quellmar::app {

namespace {

// Each event the agent pump decides on becomes its own push task.
class PushServiceTriggers final : public agents::PushTriggers {
 public:
  PushServiceTriggers(core::Runtime& runtime, std::shared_ptr<gateway::PushService> push)
      : runtime_(runtime), push_(std::move(push)) {}

  void trigger(agents::PushEvent event) override {
    gateway::PushEvent push_event;
    push_event.key = std::move(event.key);
    push_event.title = std::move(event.title);
    push_event.body = std::move(event.body);
    push_event.thread_id = std::move(event.thread_id);
    push_event.turn_id = std::move(event.turn_id);
    push_event.request_id = std::move(event.request_id);
    push_event.event = std::move(event.category);
    push_event.provider = std::string(agent_kind_id(event.kind));
    push_event.approval_category = event.actionable;
    runtime_.spawn(gateway::send_push_notification(runtime_, push_, std::move(push_event)));
  }

 private:
  core::Runtime& runtime_;
  std::shared_ptr<gateway::PushService> push_;
};

// Requests to the push service give up after this long.
constexpr std::chrono::seconds kPushRequestTimeout{10};

}  // namespace

AppState::AppState(shell::ShellHost& shell_host, core::Runtime& rt)
    : shell(shell_host),
      runtime(rt),
      queue(std::make_shared<workspace::SharedQueue>()),
      updater(rt, shell_host, [] { return updater::settings_from(core::process_env_lookup()); }) {
  // Cursor's "model/list" is answered from the Agent CLI's own list, run
  // once with the provider environment and cached.
  agent_hooks->cursor_model_list = [this]() -> awaitable<Json> {
    std::vector<std::string> candidates = agents::find_cursor_agent_binary(provider_env.effective_lookup());
    agents::CursorListRunner runner = agents::cursor_list_models_runner(provider_env);
    Json models = co_await agents::list_cursor_models(cursor_models, std::move(candidates), std::move(runner));
    co_return models;
  };
  // Finished turns mark their conversation unread; a linked desktop's queue
  // is shown as it announces it.
  agent_hooks->mark_thread_unread = [this](std::string thread_id) {
    return workspace::mark_thread_unread(*queue, shell, device_events, std::move(thread_id));
  };
  agent_hooks->linked_queue_changed = [this](const Json& snapshot) { workspace::show_linked_queue(shell, snapshot); };
  // Stopping every agent stops the gateway first, so devices are gone before
  // the agents they follow.
  agent_hooks->stop_gateway = [this]() { return gateway::stop_gateway_server(gateway_context()); };

  gateway_settings.data_dir = [] { return app_data_dir(); };
  provider_hub->kept_sessions.data_dir = [this] { return gateway_settings.data_dir(); };
  // Pushes go to the service named by QUELLMAR_PUSH_SERVICE_URL; none is
  // sent while it is unset.
  push = gateway::make_push_service(core::process_env_lookup()("QUELLMAR_PUSH_SERVICE_URL").value_or(""),
                                    kPushRequestTimeout);
  push->devices = gateway.devices;
  agent_hooks->push = std::make_shared<PushServiceTriggers>(runtime, push);
  gateway_settings.env = core::process_env_lookup();
  gateway_settings.announce_shares = gateway::share_announcer(shell, device_events);
  gateway_settings.sleep_inhibitor = gateway::logind_sleep_inhibitor();
  // Paired devices follow every agent message and steer the agents.
  gateway_settings.device_events = device_events;
  for (AgentKind kind : kAllAgentKinds) {
    gateway_settings.senders[static_cast<std::size_t>(kind)] = provider_runtimes[kind].sender;
  }
  // A device's answer to an agent's request closes that request of that
  // agent only.
  gateway_settings.clear_answered_request = [hub = provider_hub](AgentKind kind, Json id) -> awaitable<void> {
    const std::string key = agents::server_request_key(kind, id);
    auto requests = co_await hub->server_requests.lock();
    requests->erase(key);
  };
  // A conversation a device drives on this desktop's agent shows here too.
  gateway_settings.device_request_sent = [hub = provider_hub](AgentKind kind, const Json& message) {
    hub->translator(kind).device_request_sent(message);
  };
  // A device's turn in a Codex conversation goes to a process that holds
  // it, as the page's does.
  gateway_settings.send_device_request = [hub = provider_hub](
                                             AgentKind kind, gateway::RuntimeSenderSlot& slot, const Json& message,
                                             std::string text) -> awaitable<gateway::DeviceRequestSent> {
    agents::DeviceRequestOutcome outcome =
        co_await agents::send_device_request(*hub, slot, kind, message, std::move(text));
    co_return gateway::DeviceRequestSent{outcome.queued.ok(), std::move(outcome.error)};
  };
  gateway_settings.bring_window_forward = [this] { shell.show_main_window(); };
  // The gateway's own methods a paired device may call (workspace, devices,
  // provider settings); share pages are served by the gateway itself.
  for (auto& [name, method] : device_gateway_methods(*this)) gateway_settings.methods.emplace(name, std::move(method));
  // The gateway serves every IPv4 interface unless told to use one address.
  if (auto bind = gateway_settings.env("QUELLMAR_GATEWAY_BIND_ADDRESS"); bind && !bind->empty()) {
    gateway_settings.bind_address = *bind;
    // Bound to one address, the gateway is reachable there only: that is the
    // address its status and pairing codes announce.
    boost::system::error_code invalid;
    const auto address = boost::asio::ip::make_address_v4(*bind, invalid);
    if (!invalid && !address.is_unspecified()) {
      gateway_settings.interfaces = [address] {
        return std::vector<gateway::InterfaceAddress>{
            gateway::InterfaceAddress{"bound", true, address.to_uint(), address.is_loopback()}};
      };
    }
  }
}

AppState::~AppState() = default;

gateway::GatewayContext AppState::gateway_context() {
  return gateway::GatewayContext{runtime, shell, gateway, gateway_settings};
}

gateway::SavedConnectionsContext AppState::saved_connections_context() {
  return gateway::SavedConnectionsContext{runtime, [this] { return gateway_settings.data_dir(); },
                                          saved_connections_lock};
}

gateway::DesktopLinkContext AppState::desktop_link_context() {
  return gateway::DesktopLinkContext{agent_context(), saved_connections_context(), desktop_link};
}

agents::AgentContext AppState::agent_context() {
  return agents::AgentContext{&runtime, &shell, provider_hub, device_events, agent_hooks, daemon_link};
}

}  // namespace quellmar::app
