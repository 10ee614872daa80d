/*
 * Checks how one IPv4 address is chosen from a machine's network interfaces. A scoring function
 * rates a pair of name and address or rules it out, and the chooser takes the best score, breaks
 * ties by name and then by address, and falls back to 127.0.0.1.
 */
#include <gtest/gtest.h>

#include "gateway/server/lan_address.hpp"

using namespace quellmar::gateway;

namespace {

constexpr std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

InterfaceAddress v4(std::string name, std::uint32_t address, bool loopback = false) {
  return InterfaceAddress{std::move(name), true, address, loopback};
}

}  // namespace

TEST(ScoreLanAddress, PrefersPrivateRangesAndAdapterNames) {
  struct Case {
    const char* name;
    std::uint32_t address;
    std::optional<std::int32_t> score;
  };
  const std::vector<Case> cases = {
      {"en0", ip(192, 168, 1, 20), 300},         {"en1", ip(10, 0, 0, 5), 220},
      {"Wi-Fi", ip(10, 0, 0, 2), 320},           {"vEthernet (WSL)", ip(172, 20, 0, 1), -40},
      {"Tailscale", ip(100, 101, 1, 2), -300},   {"WLAN", ip(192, 168, 3, 3), 400},
      {"以太网 2", ip(192, 168, 3, 3), 400},     {"wifi-tap0", ip(192, 168, 3, 3), 0},
      {"en0", ip(172, 32, 0, 1), 100},           {"en0", ip(192, 169, 1, 1), 100},
      {"en0", ip(172, 16, 0, 1), 260},           {"lo", ip(127, 0, 0, 1), std::nullopt},
      {"en0", ip(169, 254, 3, 4), std::nullopt}, {"en0", 0, std::nullopt},
      {"en0", 0xffffffffu, std::nullopt},        {"en0", ip(224, 0, 0, 1), std::nullopt},
      {"en0", ip(239, 1, 1, 1), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(score_lan_address(c.name, c.address), c.score) << c.name << " " << ipv4_text(c.address);
  }
}

TEST(ChooseLanAddress, TakesTheBestScoreThenTheSmallerNameThenTheSmallerAddress) {
  EXPECT_EQ(choose_lan_address({v4("en0", ip(192, 168, 1, 20)), v4("en1", ip(10, 0, 0, 5))}), ip(192, 168, 1, 20));
  EXPECT_EQ(choose_lan_address({v4("en0", ip(192, 168, 0, 3)), v4("Wi-Fi", ip(10, 0, 0, 2))}), ip(10, 0, 0, 2));
  EXPECT_EQ(choose_lan_address({v4("en1", ip(192, 168, 1, 2)), v4("en0", ip(192, 168, 1, 9))}), ip(192, 168, 1, 9));
  EXPECT_EQ(choose_lan_address({v4("en0", ip(192, 168, 1, 9)), v4("en0", ip(192, 168, 1, 4))}), ip(192, 168, 1, 4));
  // A negative score, here -300, still beats the fallback to loopback.
  EXPECT_EQ(choose_lan_address({v4("lo", ip(127, 0, 0, 1), true), v4("Tailscale", ip(100, 101, 1, 2))}),
            ip(100, 101, 1, 2));
  InterfaceAddress v6{"en0", false, 0, false};
  EXPECT_EQ(choose_lan_address({v6, v4("lo", ip(127, 0, 0, 1), true), v4("en0", ip(169, 254, 1, 1))}),
            ip(127, 0, 0, 1));
  EXPECT_EQ(choose_lan_address({}), ip(127, 0, 0, 1));
  EXPECT_EQ(ipv4_text(ip(192, 168, 1, 20)), "192.168.1.20");
}
