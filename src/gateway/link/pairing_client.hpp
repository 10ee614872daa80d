#pragma once
// This desktop as the client of another desktop's gateway: it pairs the way a
// phone does, from the pairing code that the other desktop shows, and keeps
// what it is given as a saved connection. It names itself to every gateway
// with one device id of its own, kept in "mobile-device-id".

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/agent_kind.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "gateway/devices.hpp"
#include "gateway/link/saved_connections.hpp"
#include "gateway/pairing/pairing.hpp"

namespace quellmar::gateway {

inline constexpr std::string_view kOwnDeviceIdFile = "mobile-device-id";

/// "移动设备": the name this desktop gives itself when it pairs.
[[nodiscard]] std::string_view default_mobile_device_name();

/// The own device id of the data folder: the stored one (trimmed, lower
/// case) when it is valid, else a new one written in its place. Blocking.
[[nodiscard]] Result<std::string> load_own_device_id(const std::function<Result<std::filesystem::path>()>& data_dir);

/// The device message, compact, keys in the order the gateway documents.
[[nodiscard]] std::string pairing_device_json(const PairingDevice& device);

/// The gateway's answer to a pairing.
struct PairingResponse {
  std::string address;
  std::string token;
  std::string desktop_name;
  AgentKind provider = AgentKind::codex;
  std::string error;
};

/// An object (unknown keys skipped) or an array of the values in key order,
/// the last two optional; a key given twice or a wrong type: nothing.
[[nodiscard]] std::optional<PairingResponse> read_pairing_response(std::string_view text);

/// What the page hands over to pair.
struct PairingExchange {
  std::string value;  // the pairing code, scanned or pasted
  std::optional<std::string> push_token;
  std::optional<std::string> push_authorization;
  std::optional<MobilePushPreferences> push_preferences;
};

/// How long the exchange waits: for the connection and for the decision.
struct PairingClientTimings {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds reply{75'000};
};

/// Pairs with the gateway of the code and stores the connection first in the
/// saved list (a saved entry of the same address or id is replaced, its
/// custom name kept). Answers the new entry's summary.
[[nodiscard]] awaitable<Result<OrderedJson>> exchange_pairing_code(SavedConnectionsContext ctx,
                                                                   PairingExchange exchange,
                                                                   PairingClientTimings timings = {});

}  // namespace quellmar::gateway
