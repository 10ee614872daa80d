#pragma once
// What a paired device reports about itself over its session: presence (in
// front or not, the conversation it shows, conversation titles, turns it
// approves by itself), its push credentials and its push switches. The state
// lives on the device's record in the authorised-device table.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/events.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "gateway/devices.hpp"
#include "gateway/status.hpp"

namespace quellmar::gateway {

/// What the device methods reach.
struct DeviceMethodContext {
  core::Runtime& runtime;
  core::EventSink& events;
  std::shared_ptr<DeviceTable> devices;
  std::shared_ptr<core::Locked<GatewayStatus>> status;
  std::function<Result<std::filesystem::path>()> data_dir;
  std::function<std::uint64_t()> clock;
};

inline constexpr std::size_t kPresenceThreadLimit = 500;
inline constexpr std::size_t kPresenceTurnLimit = 100;
inline constexpr std::size_t kThreadTitleChars = 120;

/// The reported conversation: not given (outer empty), given as none, or a
/// notification key.
using ReportedThread = std::optional<std::optional<std::string>>;

struct Presence {
  bool foreground = false;
  ReportedThread active_thread;
  std::optional<std::map<std::string, std::string>> thread_titles;
  std::optional<std::set<std::string>> auto_approve_turns;
};

/// The presence params as a device sends them; invalid members count as not
/// given (or as none for the active conversation).
[[nodiscard]] Presence presence_from_params(const Json& params);

/// The four switches (each absent one true); nothing when unreadable.
[[nodiscard]] std::optional<MobilePushPreferences> push_preferences_from_params(const Json& params);

/// The handlers; each changes only the record of `device_id`.
awaitable<void> rpc_device_presence(const DeviceMethodContext& ctx, const std::string& device_id, Presence presence);
awaitable<bool> rpc_push_registration(const DeviceMethodContext& ctx, const std::string& device_id,
                                      std::optional<std::string> push_token,
                                      std::optional<std::string> push_authorization);
awaitable<bool> rpc_push_preferences(const DeviceMethodContext& ctx, const std::string& device_id,
                                     MobilePushPreferences preferences);

/// Serves "quellmar/device/presence", "quellmar/device/pushRegistration" or
/// "quellmar/device/pushPreferences" for the session of `device_id`: the
/// reply {"id", "result": {"ok"}}, or nothing for a request without "id" or
/// another method.
awaitable<std::optional<Json>> serve_device_method(const DeviceMethodContext& ctx, const Json& request,
                                                   const std::string& device_id);

}  // namespace quellmar::gateway
