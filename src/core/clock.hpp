#pragma once
#include <cstdint>

namespace quellmar {

/// Milliseconds since the Unix epoch by the system clock; 0 when the clock
/// reads earlier than the epoch. Every stored or exchanged time is such a
/// number.
[[nodiscard]] std::uint64_t now_ms();

/// Whole seconds since the Unix epoch; 0 before the epoch.
[[nodiscard]] std::uint64_t now_unix_secs();

namespace detail {
/// The conversions above, on a raw reading (seconds and nanoseconds, signed),
/// so that a clock before 1970 can be tested.
[[nodiscard]] std::uint64_t epoch_ms_from(std::int64_t secs, std::int64_t nanos);
}  // namespace detail

}  // namespace quellmar
