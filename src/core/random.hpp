#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quellmar {

/// `n` bytes from the system's secure random source. Aborts if the source
/// fails: nothing sensible can continue without it.
[[nodiscard]] std::vector<unsigned char> random_bytes(std::size_t n);

/// A version-4 UUID in its plain form: 32 lowercase hexadecimal characters.
[[nodiscard]] std::string uuid_v4_simple();

/// 64 lowercase hexadecimal characters made from two version-4 UUIDs. Used
/// for pairing tickets, the gateway token, share ids and device ids.
[[nodiscard]] std::string random_token();

/// Compares two secrets in time that does not depend on where they differ.
[[nodiscard]] bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace quellmar
