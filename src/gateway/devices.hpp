#pragma once
// The authorised devices: the stored record, the in-memory record with the
// live state of a device's sessions, the file "gateway-authorized-devices.json"
// and the table that the gateway and the push service share.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"

namespace quellmar::gateway {

inline constexpr std::string_view kAuthorizedDevicesFile = "gateway-authorized-devices.json";

/// Which pushes a device wants; each switch absent on reading counts as true.
struct MobilePushPreferences {
  bool enabled = true;
  bool approval = true;
  bool error = true;
  bool completed = true;

  bool operator==(const MobilePushPreferences&) const = default;
};

/// One authorised device: the ten stored fields, then the live state of its
/// sessions, which is never stored.
struct GatewayDevice {
  std::string id;
  std::string name;
  std::optional<std::string> custom_name;
  std::string platform;
  std::uint64_t authorized_at = 0;
  std::uint64_t last_seen_at = 0;
  std::optional<std::string> push_token;
  std::optional<std::string> push_identifier;
  std::optional<std::string> push_authorization;
  MobilePushPreferences push_preferences;
  /// The digest of the device's own session credential (`credential_digest`);
  /// none for a device paired before devices had their own, which opens its
  /// sessions with the gateway token.
  std::optional<std::string> credential_digest;

  std::optional<std::string> active_thread_id;
  std::map<std::string, std::string> threads;
  std::set<std::string> auto_approve_turn_ids;
  bool connected = false;
  bool foreground = false;
  bool active_thread_reported = false;
  bool push_available = false;

  /// Ends the live state of every session: disconnected, in the background,
  /// no reported conversation and no self-approved turns. Titles stay.
  void disconnect();
};

using DeviceMap = std::map<std::string, GatewayDevice>;

/// The authorised-device table. `devices` is read under `lock.lock_shared()`
/// and changed under `lock.lock()`; no lock is held while a file is written.
/// Saves of the file take turns under `save_turn`, taken before `lock`.
struct DeviceTable {
  core::AsyncRwLock lock;
  DeviceMap devices;
  core::AsyncMutex save_turn;
};

/// The stored devices from the file's text: checked, sorted by `lastSeenAt`
/// (newest first, stable) and de-duplicated by push token, else by id.
/// "授权设备存储格式无效" for anything that is not a valid array of records.
[[nodiscard]] Result<std::vector<GatewayDevice>> parse_authorized_devices(std::string_view text);

/// The file's text: a compact array, every record with its ten keys in order,
/// absent values as null.
[[nodiscard]] std::string authorized_devices_text(const std::vector<GatewayDevice>& devices);

/// The table's content from a list as the reader gives it. Of several records
/// with one id the first (the most recently seen) is kept.
[[nodiscard]] DeviceMap device_map_from_list(std::vector<GatewayDevice> devices);

/// Reads the file of `data_dir` on the blocking pool: an empty list when it
/// does not exist.
[[nodiscard]] awaitable<Result<std::vector<GatewayDevice>>> read_authorized_devices(
    core::Runtime& runtime, Result<std::filesystem::path> data_dir);

/// Replaces the file whole (a temporary file renamed over it), readable and
/// writable by its owner only from the start.
[[nodiscard]] awaitable<Result<void>> save_authorized_devices(core::Runtime& runtime,
                                                              Result<std::filesystem::path> data_dir,
                                                              std::vector<GatewayDevice> devices);

/// Saves the table as it is when the write begins, in the order of the
/// status's device list, and gives that list. Saves take turns, so the file
/// always ends with the table of the last save: a change that was saved is
/// never undone by a save that started earlier. The caller holds no lock of
/// the table.
[[nodiscard]] awaitable<Result<std::vector<GatewayDevice>>> save_device_table(core::Runtime& runtime,
                                                                              Result<std::filesystem::path> data_dir,
                                                                              DeviceTable& table);

/// A new session credential for a device (64 hexadecimal characters) and the
/// digest kept of it, which binds it to the gateway token: a new gateway
/// token ends every device's credential.
struct DeviceCredential {
  std::string credential;
  std::string digest;
};
[[nodiscard]] DeviceCredential make_device_credential(std::string_view gateway_token);
[[nodiscard]] std::string credential_digest(std::string_view gateway_token, std::string_view credential);

/// Whether `credential` opens a session of the device: its own credential
/// when it has one, the gateway token for a device paired before devices had
/// their own. Compared in constant time.
[[nodiscard]] bool device_credential_matches(const GatewayDevice& device, std::string_view gateway_token,
                                             std::string_view credential);

/// A name the user gives a device: trimmed; nothing when empty; at most 80
/// characters; no control characters.
[[nodiscard]] Result<std::optional<std::string>> check_device_name(std::string_view name);

/// Whether the table holds exactly this id (no trimming, no case change).
/// The caller holds the table's lock.
[[nodiscard]] bool is_authorized_device(const DeviceMap& devices, std::string_view device_id);

}  // namespace quellmar::gateway
