#pragma once
// The one application state, built once by `run` and handed to every command
// body. Each field is owned by the subsystem that uses it and sits behind its
// own lock or atomic; there is no lock over the whole record.

#include <atomic>
#include <memory>

#include "agents/daemon/process_inspection.hpp"
#include "agents/hooks.hpp"
#include "agents/hub.hpp"
#include "agents/models/cursor_models.hpp"
#include "agents/pump.hpp"
#include "agents/runtime.hpp"
#include "agents/settings/provider_env.hpp"
#include "core/channel.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "gateway/gateway_server.hpp"
#include "gateway/link/desktop_link.hpp"
#include "gateway/link/saved_connections.hpp"
#include "gateway/push/push.hpp"
#include "shell/shell_host.hpp"
#include "updater/service.hpp"

namespace quellmar::workspace {
struct SharedQueue;
}

namespace quellmar::app {

struct AppState {
  AppState(shell::ShellHost& shell, core::Runtime& runtime);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
  ~AppState();

  /// The handles an agent runtime's tasks keep.
  [[nodiscard]] agents::AgentContext agent_context();
  /// What the gateway commands reach.
  [[nodiscard]] gateway::GatewayContext gateway_context();
  /// The store of connections saved to other desktops (in the gateway's data folder).
  [[nodiscard]] gateway::SavedConnectionsContext saved_connections_context();
  /// What a link to another desktop's gateway reaches.
  [[nodiscard]] gateway::DesktopLinkContext desktop_link_context();

  /// The desktop shell: events to the page, exit, clipboard, window.
  shell::ShellHost& shell;
  /// The asynchronous runtime every task runs on.
  core::Runtime& runtime;

  /// The provider environment: an overlay applied to every child we start.
  agents::ProviderEnvironment provider_env;
  /// The cached Cursor model list ("model/list" of the Cursor kind).
  agents::CursorModelCache cursor_models;

  /// The agent runtimes: per kind the child, outgoing sender, generation and
  /// status.
  agents::ProviderRuntimes provider_runtimes;
  /// Texts for every paired device session (queue and share changes, agent
  /// traffic in envelopes). With no session subscribed a text is dropped.
  core::BroadcastSender device_events{1024};
  /// Requests waiting for agents and agent requests waiting for the user.
  std::shared_ptr<agents::ProviderHub> provider_hub = std::make_shared<agents::ProviderHub>();
  /// The heartbeat of Codex daemon links (tests shorten it).
  agents::DaemonLinkTimings daemon_link;
  /// The connect limit and heartbeat of links to other desktops (tests
  /// shorten them).
  gateway::DesktopLinkTimings desktop_link;
  /// Where the Codex desktop application's main executables would be.
  std::vector<std::filesystem::path> codex_desktop_executables = agents::default_codex_desktop_executables();
  /// What the agent runtimes reach in the queue, push service and gateway.
  std::shared_ptr<agents::AgentHooks> agent_hooks = std::make_shared<agents::AgentHooks>();

  /// Set once by quit and restart; the run-event handler lets exit requests
  /// pass from then on. Sequentially consistent reads and writes.
  std::atomic<bool> exit_allowed{false};

  /// Serialises the companion commands that rewrite "companions/index.json";
  /// the companions themselves live only on disk.
  core::AsyncMutex companion_store_lock;
  /// Serialises the read-modify-write sequences of "saved-connections.json".
  core::AsyncMutex saved_connections_lock;

  /// The prompt queue of all conversations, shared with the device gateway.
  std::shared_ptr<workspace::SharedQueue> queue;

  /// The self-updater's page operations, on this runtime's blocking pool.
  updater::UpdaterService updater;

  /// Where the gateway keeps its files and which address it binds. Filled
  /// once by the constructor; tests point it elsewhere before any command.
  gateway::GatewaySettings gateway_settings;
  /// Push notifications to paired phones; shares the gateway's device table.
  std::shared_ptr<gateway::PushService> push;

  /// The running gateway, its published status, the authorised devices and
  /// the sleep hold. Declared last: a held sleep inhibition is released when
  /// the state is dropped.
  gateway::GatewaySlots gateway;
};

}  // namespace quellmar::app
