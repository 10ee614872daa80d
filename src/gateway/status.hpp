#pragma once
// The gateway's one published status, its JSON form, the order of its device
// list and the "gateway-status-changed" event.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/events.hpp"
#include "core/json.hpp"
#include "gateway/devices.hpp"

namespace quellmar::gateway {

inline constexpr std::string_view kGatewayStatusEvent = "gateway-status-changed";

struct GatewayStatus {
  bool running = false;
  bool sleep_prevention_active = false;
  std::uint32_t connected_clients = 0;
  std::optional<std::uint16_t> port;
  std::optional<std::string> address;
  std::optional<std::string> pairing_address;
  std::optional<std::string> pairing_ticket;
  std::optional<std::uint64_t> pairing_expires_at;
  std::optional<std::string> certificate_sha256;
  std::vector<GatewayDevice> devices;
};

/// Every device of the table, connected ones first, then the most recently
/// seen, then by id (byte order, a prefix first). The caller holds the lock.
[[nodiscard]] std::vector<GatewayDevice> list_gateway_devices(const DeviceMap& devices);

/// The status object with its ten keys in order; every optional key present,
/// as null when empty. A device shows only its public view: never its push
/// token, authorization or preferences.
[[nodiscard]] OrderedJson gateway_status_json(const GatewayStatus& status);

/// Sends "gateway-status-changed" with the status.
void emit_gateway_status(core::EventSink& events, const GatewayStatus& status);

}  // namespace quellmar::gateway
