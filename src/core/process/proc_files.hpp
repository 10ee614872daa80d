#pragma once
// What /proc tells of processes: the pids, a process's parent, group, state,
// start and environment, and this boot's clock and identity.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quellmar::core::process_detail {

/// The whole of a small file (a /proc file, say), or "" when it cannot be
/// read to its end.
std::string read_small_file(const std::string& path);

// The environment of `pid` as /proc gives it ("NAME=value" entries, each
// ended by a NUL; empty for one that cleared its environment), or nothing
// when it cannot be read: gone, another user's, or made non-dumpable
// (PR_SET_DUMPABLE 0) while this process may not trace it.
std::optional<std::string> environment_of(pid_t pid);

// Whether `environment` (as environment_of gives it) holds `entry`.
bool environment_holds(std::string_view environment, std::string_view entry);

// Every pid under /proc.
std::vector<pid_t> all_pids();

// What /proc/<pid>/stat says of a process: its parent, group, session, whether it has
// ended (a zombie) and when it started (clock ticks since boot: with the pid,
// which process it is).
struct ProcState {
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
  bool zombie = false;
  std::uint64_t started = 0;
};
std::optional<ProcState> proc_state(pid_t pid);

// Now, in the clock ticks since boot that process start times are given in.
std::uint64_t ticks_now();

/// This boot's identity ("-" when unknown).
std::string boot_id();

}  // namespace quellmar::core::process_detail
