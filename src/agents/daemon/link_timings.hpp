#pragma once

#include <chrono>

namespace quellmar::agents {

/// The heartbeat of a daemon link: a ping every `interval`; at a tick that
/// finds nothing received from the daemon for `silence_limit` or longer, the
/// link ends with "Codex daemon 心跳超时".
struct DaemonLinkTimings {
  std::chrono::milliseconds interval{15'000};
  std::chrono::milliseconds silence_limit{45'000};
};

}  // namespace quellmar::agents
