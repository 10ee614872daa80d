#pragma once
// Which of the machine's IPv4 addresses the pairing code and the session
// address name: private home and office ranges and Wi-Fi or Ethernet adapters
// first; tunnels, virtual adapters and loopback pushed down.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quellmar::gateway {

/// One address of one interface, in the order the system lists them.
struct InterfaceAddress {
  std::string name;
  bool ipv4 = true;
  std::uint32_t address = 0;  // IPv4 in host order (a.b.c.d = a << 24 | …)
  bool loopback = false;
};

/// The score of an IPv4 address on an interface, or nothing for addresses
/// that are never chosen (loopback, broadcast, multicast, 0.0.0.0,
/// link-local).
[[nodiscard]] std::optional<std::int32_t> score_lan_address(std::string_view interface_name, std::uint32_t address);

/// The best-scored IPv4 address of the listing (ties: smaller name, then
/// smaller address); else the first non-loopback IPv4 entry when it has a
/// score; else 127.0.0.1.
[[nodiscard]] std::uint32_t choose_lan_address(const std::vector<InterfaceAddress>& interfaces);

/// The machine's interfaces and addresses (getifaddrs); empty when listing
/// fails.
[[nodiscard]] std::vector<InterfaceAddress> list_interface_addresses();

/// Dotted decimal.
[[nodiscard]] std::string ipv4_text(std::uint32_t address);

}  // namespace quellmar::gateway
