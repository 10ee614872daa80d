/*
 * Pins the exact JSON text gateway_status_json gives for a default and for a filled GatewayStatus,
 * and the order in which list_gateway_devices returns the entries of a DeviceMap. Whole strings
 * are compared, so key order, nulls and number formatting all belong to the expectation. The
 * device() helper feeds both groups and leaves other fields at their defaults, which is why
 * authorizedAt appears as 0 and customName as null.
 */
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "gateway/status.hpp"

using namespace quellmar;
using namespace quellmar::gateway;

namespace {

GatewayDevice device(std::string id, bool connected, std::uint64_t last_seen) {
  GatewayDevice d;
  d.id = std::move(id);
  d.name = "n";
  d.platform = "android";
  d.connected = connected;
  d.last_seen_at = last_seen;
  return d;
}

}  // namespace

TEST(GatewayStatusJson, TheStoppedStatusWritesEveryKeyAsNull) {
  EXPECT_EQ(
      json::to_text(gateway_status_json(GatewayStatus{})),
      R"({"running":false,"sleepPreventionActive":false,"connectedClients":0,"port":null,"address":null,)"
      R"("pairingAddress":null,"pairingTicket":null,"pairingExpiresAt":null,"certificateSha256":null,"devices":[]})");
}

TEST(GatewayStatusJson, ARunningStatusShowsOnlyTheDevicesPublicView) {
  GatewayStatus s;
  s.running = true;
  s.sleep_prevention_active = true;
  s.connected_clients = 1;
  s.port = 443;
  s.address = "wss://192.168.1.20:443/ws";
  s.pairing_address = "wss://192.168.1.20:443/pair";
  s.pairing_ticket = "t";
  s.pairing_expires_at = 1700000300000;
  s.certificate_sha256 = "fp";
  GatewayDevice d = device(std::string(64, 'a'), true, 7);
  // The token and the authorization carry a shared marker word that the search at the end looks
  // for; the identifier and the two flags, by contrast, are expected in the output.
  d.push_token = "SECRET-TOKEN";
  d.push_authorization = "SECRET.AUTH.X";
  d.push_identifier = std::string(64, 'b');
  d.push_available = true;
  d.foreground = true;
  d.threads["codex:t"] = "title";
  s.devices = {d, device(std::string(64, 'c'), false, 3)};
  const std::string text = json::to_text(gateway_status_json(s));
  EXPECT_EQ(text, R"({"running":true,"sleepPreventionActive":true,"connectedClients":1,"port":443,)"
                  R"("address":"wss://192.168.1.20:443/ws","pairingAddress":"wss://192.168.1.20:443/pair",)"
                  R"("pairingTicket":"t","pairingExpiresAt":1700000300000,"certificateSha256":"fp","devices":[)"
                  R"({"id":")" +
                      std::string(64, 'a') +
                      R"(","name":"n","customName":null,"platform":"android","authorizedAt":0,"lastSeenAt":7,)"
                      R"("connected":true,"foreground":true,"pushIdentifier":")" +
                      std::string(64, 'b') + R"(","pushAvailable":true},{"id":")" + std::string(64, 'c') +
                      R"(","name":"n","customName":null,"platform":"android","authorizedAt":0,"lastSeenAt":3,)"
                      R"("connected":false,"foreground":false,"pushIdentifier":null,"pushAvailable":false}]})");
  // EXPECT_EQ does not stop the test, so this search still runs after a mismatch and tells a
  // leaked credential from a mere change of format.
  EXPECT_EQ(text.find("SECRET"), std::string::npos);
}

TEST(ListGatewayDevices, ConnectedFirstThenMostRecentThenById) {
  DeviceMap map;
  // "b" leads because it is connected, although its last_seen is only 1; "z" follows with 10; the
  // three entries with 9 tie and fall back to the id, giving a, a1, a2.
  for (auto d : {device("a2", false, 9), device("b", true, 1), device("a1", false, 9), device("a", false, 9),
                 device("z", false, 10)}) {
    map.emplace(d.id, d);
  }
  std::vector<std::string> order;
  for (const auto& d : list_gateway_devices(map)) order.push_back(d.id);
  EXPECT_EQ(order, (std::vector<std::string>{"b", "z", "a", "a1", "a2"}));
}
