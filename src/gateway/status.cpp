/*
 * Builds the gateway's device list and turns a status record into the JSON sent with the status
 * event. A device table is copied into a sorted list, and that list, once placed in a
 * GatewayStatus, is written out in the order it has there. Nothing here locks or keeps state.
 */
#include "gateway/status.hpp"

#include <algorithm>

namespace quellmar::gateway {

namespace {

template <class T>
OrderedJson optional_value(const std::optional<T>& value) {
  // An empty optional becomes an explicit null, so its key stays in the object.
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// Fields are copied by hand, so a new member of GatewayDevice stays unpublished until it is added
// here.
OrderedJson device_view(const GatewayDevice& d) {
  OrderedJson o = OrderedJson::object();
  o["id"] = d.id;
  o["name"] = d.name;
  o["customName"] = optional_value(d.custom_name);
  o["platform"] = d.platform;
  o["authorizedAt"] = d.authorized_at;
  o["lastSeenAt"] = d.last_seen_at;
  o["connected"] = d.connected;
  o["foreground"] = d.foreground;
  o["pushIdentifier"] = optional_value(d.push_identifier);
  o["pushAvailable"] = d.push_available;
  return o;
}

}  // namespace

std::vector<GatewayDevice> list_gateway_devices(const DeviceMap& devices) {
  std::vector<GatewayDevice> list;
  list.reserve(devices.size());
  // Copies each device, so the list stays valid after the caller releases its lock.
  for (const auto& [id, device] : devices) list.push_back(device);
  std::stable_sort(list.begin(), list.end(), [](const GatewayDevice& a, const GatewayDevice& b) {
    // Connection outranks recency: a connected device last seen at 5 comes before a disconnected
    // one last seen at 9.
    if (a.connected != b.connected) return a.connected;
    if (a.last_seen_at != b.last_seen_at) return a.last_seen_at > b.last_seen_at;
    return a.id < b.id;  // byte order; a prefix sorts first
  });
  return list;
}

OrderedJson gateway_status_json(const GatewayStatus& status) {
  OrderedJson o = OrderedJson::object();
  o["running"] = status.running;
  o["sleepPreventionActive"] = status.sleep_prevention_active;
  o["connectedClients"] = status.connected_clients;
  o["port"] = optional_value(status.port);
  o["address"] = optional_value(status.address);
  o["pairingAddress"] = optional_value(status.pairing_address);
  o["pairingTicket"] = optional_value(status.pairing_ticket);
  o["pairingExpiresAt"] = optional_value(status.pairing_expires_at);
  o["certificateSha256"] = optional_value(status.certificate_sha256);
  OrderedJson devices = OrderedJson::array();
  for (const auto& d : status.devices) devices.push_back(device_view(d));
  o["devices"] = std::move(devices);
  return o;
}

void emit_gateway_status(core::EventSink& events, const GatewayStatus& status) {
  events.emit(kGatewayStatusEvent, gateway_status_json(status));
}

}  // namespace quellmar::gateway
