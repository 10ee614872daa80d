#pragma once
// The state of one running gateway and the application's slots that hold it.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/agent_kind.hpp"
#include "core/channel.hpp"
#include "core/env_lookup.hpp"
#include "core/events.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "gateway/devices.hpp"
#include "gateway/server/http.hpp"
#include "gateway/server/identity.hpp"
#include "gateway/server/lan_address.hpp"
#include "gateway/server/sleep_inhibitor.hpp"
#include "gateway/sessions/live_sessions.hpp"
#include "gateway/shares/shares.hpp"
#include "gateway/status.hpp"

namespace quellmar::gateway {

class ServerHandle;

/// The sending end of an agent runtime's outgoing texts, when it runs. The
/// same slot the agent subsystem fills.
using RuntimeSenderSlot = core::Locked<std::optional<core::QueueSender<std::string>>>;

/// What became of a device's request handed to the agent subsystem: whether
/// it was queued for the agent, or the error the device is answered with in
/// its place ({"code", "message"}; nothing was sent).
struct DeviceRequestSent {
  bool queued = false;
  std::optional<Json> error;
};
/// Queues a device's request (the message, and its text as the device wrote
/// it) for the agent of a kind.
using DeviceRequestSender =
    std::function<awaitable<DeviceRequestSent>(AgentKind, RuntimeSenderSlot&, const Json& message, std::string text)>;

/// Durations of the device exchanges; tests shorten them.
struct SessionTimings {
  std::chrono::milliseconds heartbeat{15'000};
  /// A device silent for longer than this at a heartbeat loses its session.
  std::chrono::milliseconds silence_limit{44'999};
  std::chrono::milliseconds pairing_message_wait{10'000};
  std::chrono::milliseconds pairing_decision_wait{60'000};
};

/// A gateway method served for a device: the request, the device id; the
/// whole reply object, or nothing when no reply is due.
using GatewayMethod = std::function<awaitable<std::optional<Json>>(const Json& request, const std::string& device_id)>;
using GatewayMethods = std::map<std::string, GatewayMethod, std::less<>>;

/// Which agent kind each forwarded message id went to, so that the device's
/// answer to an agent's request reaches that agent. Bounded: an entry leaves
/// when its answer passes, the oldest when the map is full.
class RequestKinds {
 public:
  explicit RequestKinds(std::size_t capacity = 4096) : capacity_(capacity) {}
  void remember(const std::string& id_text, AgentKind kind);
  [[nodiscard]] std::optional<AgentKind> find(const std::string& id_text) const;
  void forget(const std::string& id_text);
  [[nodiscard]] std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::size_t capacity_;
  std::map<std::string, std::pair<AgentKind, std::uint64_t>> kinds_;
  std::map<std::uint64_t, std::string> order_;
  std::uint64_t next_ = 0;
};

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
  AgentKind provider = AgentKind::codex;

  /// Read by the routes, written by pairing and refresh.
  core::AsyncRwLock credentials_lock;
  GatewayCredentials credentials;

  std::shared_ptr<core::Locked<GatewayStatus>> status;
  std::shared_ptr<DeviceTable> devices;

  /// Set when the gateway stops: a session route answers 503 from then on.
  std::atomic<bool> stopping{false};
  /// The device sessions: a removal or a new pairing ends a device's, a
  /// refresh every one, a stop every one and each opened later.
  LiveSessions sessions;

  std::shared_ptr<TlsServerConfig> tls;
  std::string certificate_sha256;

  /// The server task now serving, replaced by each build, and those it
  /// replaced: they serve what they had until it ends, and a stop ends that.
  std::mutex server_handle_mutex;
  std::shared_ptr<ServerHandle> server_handle;
  std::vector<std::shared_ptr<ServerHandle>> retired_handles;
  /// Held by each build for its whole run, so two builds never overlap.
  core::AsyncMutex lifecycle_lock;

  /// Pairing requests waiting for the user's decision, by request id.
  core::Locked<std::map<std::string, core::OneshotSender<bool>>> pending_pairings;
  /// The share pages, empty at each start; a refresh keeps them.
  std::shared_ptr<ShareStore> shares;

  /// Open sessions per device id.
  core::Locked<std::map<std::string, std::uint32_t>> session_counts;

  // What the device sessions and the pairing exchange reach.
  core::Runtime* runtime = nullptr;
  core::EventSink* events = nullptr;
  std::function<Result<std::filesystem::path>()> data_dir;
  std::function<void()> bring_window_forward;
  SessionTimings timings;
  /// Every text for the paired devices (agent messages in envelopes, queue
  /// and share notices).
  core::BroadcastSender device_events{1024};
  /// The agent runtimes' outgoing slots, by kind (Codex, Cursor, Grok).
  std::array<std::shared_ptr<RuntimeSenderSlot>, 3> senders;
  /// Forgets the agent's request that a device answered (kind and id).
  std::function<awaitable<void>(AgentKind, Json id)> clear_answered_request;
  /// Tells this side what a device sent an agent (kind and message).
  std::function<void(AgentKind, const Json& message)> device_request_sent;
  /// Queues a device's request, where the agent must first be prepared for
  /// it (a Codex turn in a conversation its process does not hold); without
  /// it requests are queued as they are.
  DeviceRequestSender send_device_request;
  GatewayMethods methods;
  RequestKinds request_kinds;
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
  SessionTimings timings;
  std::function<void()> bring_window_forward;
  core::BroadcastSender device_events{1024};
  std::array<std::shared_ptr<RuntimeSenderSlot>, 3> senders;
  std::function<awaitable<void>(AgentKind, Json id)> clear_answered_request;
  std::function<void(AgentKind, const Json& message)> device_request_sent;
  DeviceRequestSender send_device_request;
  GatewayMethods methods;
};

/// The narrow context of the gateway commands.
struct GatewayContext {
  core::Runtime& runtime;
  core::EventSink& events;
  GatewaySlots& slots;
  const GatewaySettings& settings;
};

}  // namespace quellmar::gateway
