/*
 * Scores each IPv4 address by its range and its adapter's name, then picks the highest. The
 * listing supplies addresses in host order, which the scoring splits by shifts and the text
 * function prints. No state is kept between calls, and only the listing asks the system, so
 * scoring and choosing depend on their arguments alone.
 */
#include "gateway/server/lan_address.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <glib.h>

#include <array>
#include <memory>

namespace quellmar::gateway {

namespace {

// Matched as substrings of a lower-cased name, so an entry with a capital letter would never
// match.
constexpr std::array<std::string_view, 7> kPreferred = {"wi-fi",    "wifi",   "wlan",      "wireless",
                                                        "ethernet", "以太网", "无线局域网"};
// "vethernet" also contains "ethernet", so such an adapter gets both adjustments, a net -300.
constexpr std::array<std::string_view, 14> kPenalised = {"vpn",      "wintun",  "tap",    "tunnel",     "tailscale",
                                                         "zerotier", "hamachi", "vmware", "virtualbox", "vethernet",
                                                         "docker",   "wsl",     "蓝牙",   "loopback"};

// Full Unicode lower-casing, as adapter names on some systems are localised.
std::string unicode_lower(std::string_view name) {
  // g_utf8_strdown needs valid UTF-8; for other bytes only A to Z are lowered and the rest stay as
  // they are.
  if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) {
    std::string out(name);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  std::unique_ptr<gchar, decltype(&g_free)> lowered(g_utf8_strdown(name.data(), static_cast<gssize>(name.size())),
                                                    &g_free);
  return lowered ? std::string(lowered.get()) : std::string(name);
}

template <std::size_t N>
bool contains_any(const std::string& name, const std::array<std::string_view, N>& words) {
  for (auto w : words) {
    if (name.find(w) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::optional<std::int32_t> score_lan_address(std::string_view interface_name, std::uint32_t address) {
  const unsigned a = address >> 24;
  const unsigned b = (address >> 16) & 0xff;
  if (a == 127 || address == 0xffffffffu || (a >= 224 && a <= 239) || address == 0 || (a == 169 && b == 254)) {
    return std::nullopt;
  }
  std::int32_t score = 100;
  if (a == 10) {
    score = 220;
  } else if (a == 172 && b >= 16 && b <= 31) {
    score = 260;
  } else if (a == 192 && b == 168) {
    score = 300;
  }
  const std::string lowered = unicode_lower(interface_name);
  if (contains_any(lowered, kPreferred)) score += 100;
  // The penalty outweighs range and bonus together: a penalised adapter reaches at most 300 + 100
  // - 400 = 0, while any other has at least 100. It is still eligible when nothing better exists.
  if (contains_any(lowered, kPenalised)) score -= 400;
  return score;
}

std::uint32_t choose_lan_address(const std::vector<InterfaceAddress>& interfaces) {
  const InterfaceAddress* best = nullptr;
  std::int32_t best_score = 0;
  for (const auto& entry : interfaces) {
    if (!entry.ipv4) continue;
    const auto score = score_lan_address(entry.name, entry.address);
    if (!score) continue;
    // The null test matters because scores can be negative: a lone 10.x address on a "tun" + "nel"
    // style name scores 220 - 400 = -180 and must still beat the initial 0.
    const bool better = best == nullptr || *score > best_score ||
                        (*score == best_score &&
                         (entry.name < best->name || (entry.name == best->name && entry.address < best->address)));
    if (better) {
      best = &entry;
      best_score = *score;
    }
  }
  if (best != nullptr) return best->address;
  for (const auto& entry : interfaces) {
    if (!entry.ipv4 || entry.loopback) continue;
    if (score_lan_address("", entry.address)) return entry.address;
    break;
  }
  return 0x7f000001u;
}

std::vector<InterfaceAddress> list_interface_addresses() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // getifaddrs may list an interface without an address, so this comes before the family is
    // read.
    if (it->ifa_addr == nullptr) continue;
    const int family = it->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    InterfaceAddress entry;
    entry.name = it->ifa_name != nullptr ? it->ifa_name : "";
    entry.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    entry.ipv4 = family == AF_INET;
    // The shifts in the scoring expect the first octet in the top byte, hence the conversion from
    // network order. IPv6 entries keep address 0 and are skipped by the chooser.
    if (entry.ipv4) entry.address = ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr);
    out.push_back(std::move(entry));
  }
  // The names were copied into the entries, so nothing returned points into the freed list.
  freeifaddrs(list);
  return out;
}

std::string ipv4_text(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xff) + "." +
         std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

}  // namespace quellmar::gateway
