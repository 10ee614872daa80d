#pragma once
// Push notifications to paired phones: the shared push service, the event the
// agent pump hands over, which devices get a notification and the request
// posted to the push service for each delivery.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "gateway/devices.hpp"
#include "gateway/gateway_server.hpp"
#include "net/http_client.hpp"

namespace quellmar::gateway {

inline constexpr std::string_view kPushPath = "/api/v1/notifications";
/// A key seen again within this many milliseconds of its last sighting is
/// not pushed again.
inline constexpr std::uint64_t kPushRepeatWindowMs = 600'000;
inline constexpr std::string_view kApprovalCategory = "quellmar.approval";

/// How one ticked device shows notifications.
struct PushDisplay {
  bool show_title = false;
  bool show_content = false;

  bool operator==(const PushDisplay&) const = default;
};

/// The desktop's push settings, in memory only; replaced whole.
struct AppPushSettings {
  bool enabled = false;
  /// Push identifier (64 lower-case hexadecimal characters) → display.
  std::map<std::string, PushDisplay> displays;
};

/// One event to push.
struct PushEvent {
  std::string key;  // de-duplication key, also the source of the collapse id
  std::string title;
  std::string body;
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  std::optional<Json> request_id;
  std::string event;     // "approval", "completed" or "error"
  std::string provider;  // "codex", "cursor" or "grok"
  bool approval_category = false;
};

/// One delivery.
struct PushTarget {
  std::string device_token;
  std::string push_authorization;
  std::string title;
  std::string body;

  bool operator==(const PushTarget&) const = default;
};

/// Posts one request and blocks until its outcome (run on the blocking pool).
using PushPost = std::function<Result<net::HttpResponse>(const net::HttpRequest&, const net::HttpBody&)>;

/// The one push service of the application, shared by handle.
struct PushService {
  /// The authorised-device table, shared with the gateway.
  std::shared_ptr<DeviceTable> devices = std::make_shared<DeviceTable>();
  /// `settings` is read under `settings_lock.lock_shared()`, replaced under
  /// `settings_lock.lock()`.
  core::AsyncRwLock settings_lock;
  AppPushSettings settings;
  /// Event key → when it was last seen (ms since the epoch).
  core::AsyncMutex recent_lock;
  std::map<std::string, std::uint64_t> recent;

  /// Origin of the push service ("https://push.example.org"); while empty
  /// nothing is sent.
  std::string service_url;
  /// Sends one request; every request has a time limit.
  PushPost post;
  std::function<std::uint64_t()> clock;
  /// One line of the push path's log (standard error by default).
  std::function<void(const std::string&)> log;
};

/// A service posting through an HTTP client with `timeout` per request,
/// reading the clock and writing its log to standard error.
[[nodiscard]] std::shared_ptr<PushService> make_push_service(std::string service_url,
                                                             std::chrono::milliseconds timeout);

/// The deliveries of `event` among `devices` with the ticked `displays`, in
/// the table's order, equal deliveries once.
[[nodiscard]] std::vector<PushTarget> push_targets(const DeviceMap& devices, const PushEvent& event,
                                                   const std::map<std::string, PushDisplay>& displays);

/// The JSON body posted for one delivery (members in ascending order).
[[nodiscard]] std::string push_request_body(const PushEvent& event, const PushTarget& target);

/// Decides and sends the notifications of one event. Nobody waits for it:
/// the pump starts it as its own task; failures are only logged.
awaitable<void> send_push_notification(core::Runtime& runtime, std::shared_ptr<PushService> service, PushEvent event);

/// One ticked device as the page names it: by its push identifier.
struct AppPushDeviceConfig {
  std::string id;
  bool show_title = false;
  bool show_content = false;
};

/// The display map of the ticked devices: ids trimmed and lower-cased; an id
/// that is not 64 hexadecimal characters is dropped; a later entry for the
/// same id wins.
[[nodiscard]] std::map<std::string, PushDisplay> push_displays(const std::vector<AppPushDeviceConfig>& devices);

/// Replaces the push settings. While the device table is empty (the gateway
/// never ran) it is filled from the stored devices, and the published
/// status lists them, so phones get pushes while the gateway is stopped.
[[nodiscard]] awaitable<Result<void>> configure_app_push(GatewayContext ctx, PushService& push, bool enabled,
                                                         std::vector<AppPushDeviceConfig> devices);

/// The notification a phone sends its desktop with its push credentials;
/// "推送凭证格式无效" when either fails its check.
[[nodiscard]] Result<Json> push_registration_message(std::string_view token, std::string_view authorization);

}  // namespace quellmar::gateway

namespace quellmar::json {
template <>
struct Read<gateway::AppPushDeviceConfig> {
  /// "id", "showTitle" and "showContent", all required.
  static Result<gateway::AppPushDeviceConfig> read(const Json& v);
};
}  // namespace quellmar::json
