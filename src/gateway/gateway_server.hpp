#pragma once
// The state of one running gateway and the application's slots that hold it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/channel.hpp"
#include "core/env_lookup.hpp"
#include "core/events.hpp"
#include "core/provider_kind.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "gateway/devices.hpp"
#include "gateway/http.hpp"
#include "gateway/identity.hpp"
#include "gateway/lan_address.hpp"
#include "gateway/shares.hpp"
#include "gateway/sleep_inhibitor.hpp"
#include "gateway/status.hpp"

namespace quellmar::gateway {

class ServerHandle;

/// The pairing ticket lives this long after it was made.
inline constexpr std::uint64_t kPairingTicketLifetimeMs = 300'000;

struct GatewayCredentials {
  std::string token;   // the bearer credential of every device session
  std::string ticket;  // the current single-use pairing ticket
  std::uint64_t expires_at = 0;
};

/// One running gateway, from a successful start until a stop takes it out of
/// the application's slot; shared with the tasks that serve devices.
struct GatewayServer {
  std::string desktop_name;
  ProviderKind provider = ProviderKind::codex;

  /// Read by the routes, written by pairing and refresh.
  core::AsyncRwLock credentials_lock;
  GatewayCredentials credentials;

  std::shared_ptr<core::Locked<GatewayStatus>> status;
  std::shared_ptr<DeviceTable> devices;

  /// One text (empty) when the gateway stops; every session subscribes.
  core::BroadcastSender shutdown{1};
  /// A device id ends that device's sessions; an empty text ends every one.
  core::BroadcastSender disconnect_orders{1};

  std::shared_ptr<TlsServerConfig> tls;
  std::string certificate_sha256;

  /// The server task now serving, replaced by each build.
  std::mutex server_handle_mutex;
  std::shared_ptr<ServerHandle> server_handle;
  /// Held by each build for its whole run, so two builds never overlap.
  core::AsyncMutex lifecycle_lock;

  /// Pairing requests waiting for the user's decision, by request id.
  core::Locked<std::map<std::string, core::OneshotSender<bool>>> pending_pairings;
  /// The share pages, empty at each start; a refresh keeps them.
  std::shared_ptr<ShareStore> shares;

  /// Open sessions per device id.
  core::Locked<std::map<std::string, std::uint32_t>> session_counts;
};

/// What every route handler receives. The server is held weakly so that the
/// router kept by a server task never keeps a stopped gateway alive.
struct GatewayRouteState {
  std::string session_address;
  std::weak_ptr<GatewayServer> server;
};

/// The application's gateway fields.
struct GatewaySlots {
  GatewaySlots();
  ~GatewaySlots();

  /// The running gateway, or empty. Locked only to look or to swap.
  core::Locked<std::shared_ptr<GatewayServer>> gateway;
  /// Serialises start and stop, so that a stop never overlaps a start and at
  /// most one server runs.
  core::AsyncMutex start_stop;
  std::shared_ptr<core::Locked<GatewayStatus>> status;
  /// The authorised-device table (shared with the push service).
  std::shared_ptr<DeviceTable> devices;
  /// The held sleep inhibition, if any; released when the slots are dropped.
  std::mutex sleep_mutex;
  std::unique_ptr<SleepHold> sleep_hold;
};

/// Where the gateway keeps its files, which address it binds and how it
/// reaches the system. The application fills it once.
struct GatewaySettings {
  std::function<Result<std::filesystem::path>()> data_dir;
  /// Every IPv4 interface by default; tests bind 127.0.0.1.
  std::string bind_address = "0.0.0.0";
  std::function<std::vector<InterfaceAddress>()> interfaces = list_interface_addresses;
  std::shared_ptr<SleepInhibitor> sleep_inhibitor;
  core::EnvLookup env;  // COMPUTERNAME, HOSTNAME
  /// Tells the page and the devices that the share pages changed.
  std::function<void()> announce_shares;
  ServerLimits limits;
};

/// The narrow context of the gateway commands.
struct GatewayContext {
  core::Runtime& runtime;
  core::EventSink& events;
  GatewaySlots& slots;
  const GatewaySettings& settings;
};

}  // namespace quellmar::gateway
