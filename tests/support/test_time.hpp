#pragma once
// How long tests wait for things that should happen soon. Sanitizer builds
// run the same work many times slower (a 64 MiB agent line takes over 30 s
// under ThreadSanitizer), so their waits are longer; a failing test still
// ends, only later.

#include <chrono>

namespace quellmar::test_support {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr int kSlowBuildFactor = 10;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
inline constexpr int kSlowBuildFactor = 10;
#else
inline constexpr int kSlowBuildFactor = 1;
#endif
#else
inline constexpr int kSlowBuildFactor = 1;
#endif

/// The longest wait for an answer or an awaited state.
inline constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(30) * kSlowBuildFactor;

}  // namespace quellmar::test_support
