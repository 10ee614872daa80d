#pragma once
// Keeping the machine awake while the gateway runs. On Linux this is a logind
// sleep inhibitor over D-Bus: the hold is a file descriptor that logind
// watches, and closing it ends the inhibition. Tests use a fake.

#include <memory>

#include "core/result.hpp"

namespace quellmar::gateway {

/// The reason shown by the system for the inhibition.
inline constexpr const char* kSleepHoldReason = "Quellmar 手机连接";

/// One held inhibition; dropping it releases it.
class SleepHold {
 public:
  virtual ~SleepHold() = default;
};

class SleepInhibitor {
 public:
  virtual ~SleepInhibitor() = default;
  /// Takes a new hold. Blocking (a D-Bus round trip): call it on the blocking
  /// pool. Failures: "无法创建系统防休眠断言" when the request cannot be made,
  /// "系统拒绝防休眠请求: " and the system's text when it is refused.
  [[nodiscard]] virtual Result<std::unique_ptr<SleepHold>> acquire() = 0;
};

/// logind's Inhibit("sleep", …, "block") on the system bus.
[[nodiscard]] std::shared_ptr<SleepInhibitor> logind_sleep_inhibitor();

}  // namespace quellmar::gateway
