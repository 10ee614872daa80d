#include "core/random.hpp"

#include <openssl/crypto.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace quellmar {

std::vector<unsigned char> random_bytes(std::size_t n) {
  // The system's generator, which the TLS library's own is seeded from:
  // asking it directly spares setting up that whole library (its
  // configuration, providers and generators, megabytes of its code) in a
  // program that may never speak TLS. getentropy() is the same call on
  // Linux and macOS; it gives at most 256 bytes at a time.
  constexpr std::size_t kMostAtOnce = 256;
  std::vector<unsigned char> out(n);
  for (std::size_t filled = 0; filled < n;) {
    const std::size_t part = std::min(kMostAtOnce, n - filled);
    if (::getentropy(out.data() + filled, part) != 0) {
      if (errno == EINTR) continue;
      std::fputs("secure random source failed\n", stderr);
      std::abort();
    }
    filled += part;
  }
  return out;
}

std::string uuid_v4_simple() {
  auto b = random_bytes(16);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0f]);
  }
  return out;
}

std::string random_token() { return uuid_v4_simple() + uuid_v4_simple(); }

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quellmar
