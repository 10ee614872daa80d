/*
 * Splits one system clock reading into whole seconds and a nanosecond remainder, then converts it
 * to unsigned milliseconds or seconds, with times before 1970 clamped to 0.
 */
#include "core/clock.hpp"

#include <chrono>

namespace quellmar {

namespace detail {
std::uint64_t epoch_ms_from(std::int64_t secs, std::int64_t nanos) {
  if (secs < 0 || (secs == 0 && nanos < 0)) return 0;
  return static_cast<std::uint64_t>(secs) * 1000 + static_cast<std::uint64_t>(nanos) / 1'000'000;
}
}  // namespace detail

namespace {
std::pair<std::int64_t, std::int64_t> reading() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  auto secs = ns / 1'000'000'000;
  auto rem = ns % 1'000'000'000;
  // One nanosecond before the epoch divides to 0 s and -1 ns; flooring makes it -1 s and
  // 999,999,999 ns, so negative seconds alone mark it.
  if (rem < 0) {  // floor towards minus infinity before the epoch
    rem += 1'000'000'000;
    secs -= 1;
  }
  return {secs, rem};
}
}  // namespace

std::uint64_t now_ms() {
  auto [secs, nanos] = reading();
  return detail::epoch_ms_from(secs, nanos);
}

std::uint64_t now_unix_secs() {
  auto [secs, nanos] = reading();
  (void)nanos;
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace quellmar
