#pragma once
// Pairing a phone or another desktop: the pairing ticket and the code that
// carries it, the "/pair" exchange that turns a device into an authorised
// one, and the user's answer to a pairing request.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "gateway/gateway_server.hpp"

namespace quellmar::gateway {

inline constexpr std::string_view kPairingCodePrefix = "quellmar-pair:v5:";
inline constexpr std::string_view kOldPairingCodePrefix = "quellmar-pair:v4:";
inline constexpr std::string_view kPairingRequestedEvent = "gateway-pairing-requested";
inline constexpr std::string_view kPairingFinishedEvent = "gateway-pairing-finished";
inline constexpr std::size_t kPairingPayloadMaxBytes = 4096;
inline constexpr std::size_t kPairingDeviceMaxBytes = 4096;

/// What a pairing code carries.
struct PairingPayload {
  std::uint8_t version = 5;
  std::string address;
  std::string ticket;
  std::uint64_t expires_at = 0;
  std::string certificate_sha256;
};

/// The pairing code of the published status (it may hold an expired ticket).
[[nodiscard]] Result<std::string> create_pairing_code(const GatewayStatus& status);
/// Reads a pasted or scanned code; `now` is milliseconds since the epoch.
[[nodiscard]] Result<PairingPayload> parse_pairing_code(std::string_view text, std::uint64_t now);
/// "二维码中的配对地址无效" unless the address is a wss URL of path "/pair"
/// without a query.
[[nodiscard]] Result<void> check_pairing_address(std::string_view address);

/// URL-safe base64 without padding, and its strict reader.
[[nodiscard]] std::string base64url_encode(std::string_view bytes);
[[nodiscard]] std::optional<std::string> base64url_decode(std::string_view text);

/// Copies the current ticket into the status, announces it and answers it.
[[nodiscard]] awaitable<GatewayStatus> publish_pairing_ticket(GatewayServer& server);
/// A new ticket for the running gateway; the token and open sessions stay.
[[nodiscard]] awaitable<Result<GatewayStatus>> refresh_pairing_ticket(GatewaySlots& slots);

/// The device a pairing connection describes, as the gateway keeps it.
struct PairingDevice {
  std::string id;
  std::string name;
  std::string platform;
  std::optional<std::string> push_token;
  std::optional<std::string> push_authorization;
  std::optional<MobilePushPreferences> push_preferences;
};
/// Parses and normalises the device's one message; nothing when invalid.
[[nodiscard]] std::optional<PairingDevice> read_pairing_device(std::string_view text);

/// Stores an approved device (keeping what an earlier record of the same id
/// holds) with a new session credential bound to `gateway_token`, saves the
/// file and publishes the devices. The device's credential.
///
/// `asked`: the person approved this pairing just now. A device approved
/// without asking, because it was in the table, is stored only while it still
/// is: a removal that came in between stays final. A pairing the person
/// approved replaces the records of other ids with the same push token (the
/// same phone paired again after a reinstall), ending their sessions; it takes
/// nothing over from them.
[[nodiscard]] awaitable<Result<std::string>> store_paired_device(GatewayServer& server, const PairingDevice& device,
                                                                 std::string_view gateway_token, bool asked);

/// The "/pair" route: 401 unless the header carries the current valid ticket.
[[nodiscard]] awaitable<RouteAnswer> handle_pair_route(const GatewayRouteState& state, const HttpRequest& request);

/// The user's answer to "gateway-pairing-requested".
[[nodiscard]] awaitable<Result<void>> respond_gateway_pairing(GatewaySlots& slots, std::string request_id,
                                                              bool approved);

}  // namespace quellmar::gateway
