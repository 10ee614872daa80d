#include "core/random.hpp"

#include <openssl/crypto.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace quellmar {

std::vector<unsigned char> random_bytes(std::size_t n) {
  // The kernel's generator, which the TLS library's own is seeded from:
  // asking it directly spares setting up that whole library (its
  // configuration, providers and generators, megabytes of its code) in a
  // program that may never speak TLS. It blocks only until the kernel's pool
  // is first seeded, early in the machine's boot.
  std::vector<unsigned char> out(n);
  std::size_t filled = 0;
  while (filled < n) {
    const ssize_t got = ::getrandom(out.data() + filled, n - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::fputs("secure random source failed\n", stderr);
      std::abort();
    }
    filled += static_cast<std::size_t>(got);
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
