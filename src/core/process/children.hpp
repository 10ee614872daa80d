#pragma once
// The table of the children this process started, shared by the start, the
// end of a line and the reaper of what was handed to this process.

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quellmar::core::process_detail {

// What this process knows of the children it starts, for telling the
// descendants of a line that were handed to it (it is their subreaper)
// from its own children.
struct Children {
  std::mutex m;
  // Children started here and not reaped yet. A start holds `m` from the
  // spawn until its pid is in, so a process found without `m` held and
  // not in here under `m` is none of them.
  std::set<pid_t> started;
  // The lines whose leader still runs, with the leader's start.
  std::vector<std::pair<std::string, std::uint64_t>> live_lines;
  // The other children (commands, and programs left running): when each
  // started and, once reaped, ended. What was handed here and started while
  // one of them ran may be theirs (a daemon that a start command forks and
  // leaves behind, meant to outlive it), and is spared.
  struct LeftRunning {
    pid_t pid = 0;
    std::uint64_t started = 0;
    std::uint64_t ended = UINT64_MAX;
  };
  std::vector<LeftRunning> left_running;
  // The sessions that programs handed off lead (hand_off), newest last:
  // neither they nor what they start descend from a line. A session's
  // number is not given to a new process while the session has members.
  std::vector<pid_t> hand_off_sessions;
};

/// The one table of this process (never destroyed: detached reapers use it
/// at exit).
Children& children();

/// Takes a reaped child out of the table.
void forget_started(pid_t pid);

}  // namespace quellmar::core::process_detail
