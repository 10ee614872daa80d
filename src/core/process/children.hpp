#pragma once
// The table of the children this process started, shared by the start, the
// end of a line, the hand-offs and the reaper of what was handed to this
// process.
//
// Who reaps what:
//  - a child started with ChildProcess::start: its handle (wait, try_wait,
//    kill, and the drop, which kills and reaps it; a child left running on
//    purpose is reaped by a small thread of its own once it ends). The table
//    names it from its spawn until it is reaped, so nobody else takes it;
//  - what was handed to this process, its subreaper (what a child left
//    behind, a program handed off and what that started): the reaper thread
//    (become_child_subreaper), once a second, when it has ended;
//  - what a line's end killed and was handed here: a small thread of that
//    end, at once, so the kill leaves no zombie until the reaper's next tick;
//  - children in this process's own process group (the toolkit's, GLib's
//    child watches'): whoever forked them; nothing here touches them.
// The reaper and a line's end reap only through reap_if_adopted().

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quellmar::core::process_detail {

struct ProcState;
struct SpawnPlan;

// What this process knows of the children it starts and the programs it
// hands off, for telling the descendants of a line that were handed to it
// (it is their subreaper) from its own children and from what others
// started.
class Children {
 public:
  /// Starts the child of `plan` (spawn) with the table held, and enters it
  /// before the table is let go: a process found without the table held and
  /// not in it under the table is no child of ours. 0 with its pid, or the
  /// errno of what failed.
  int spawn(const SpawnPlan& plan, pid_t& pid);
  /// Enters the line `entry` (its leader started at `leader_start`) as
  /// running.
  void enter_line(std::string entry, std::uint64_t leader_start);
  /// Enters a child started without a line (`started`: its start) that may
  /// leave processes behind on purpose.
  void enter_left_running(pid_t pid, std::uint64_t started);
  /// Takes a reaped child out of the table.
  void forget(pid_t pid);
  /// Takes an ending line out of the running lines.
  void forget_line(const std::string& entry);

  /// Runs `launch` with the table held; it calls `note_session` with each
  /// program it started, which leads a session of its own, before it
  /// returns. A line's end judges a process handed here under the table, so
  /// it never sees one of these before its session is known.
  void hand_off(const std::function<void(const std::function<void(pid_t)>& note_session)>& launch);

  /// Whether a running process `state` (of `pid`) that was handed here may
  /// descend from a line that started at `leader_start` and is ending: it
  /// started no earlier than the line's leader, no other line still running
  /// nor another child of ours may have started it (none of them was
  /// running at its start), and it is not in a session a program handed off
  /// leads.
  bool may_descend_from_ending_line(pid_t pid, const ProcState& state, std::uint64_t leader_start);

  /// Reaps `pid` when it is an ended child of this process that was handed
  /// here: outside this process's process group and not started by a
  /// ChildProcess. True when it was reaped.
  bool reap_if_adopted(pid_t pid);

  /// Makes the table's lock new in a forked child, which runs alone: a
  /// lock held by another thread at the fork would never be let go there.
  void renew_lock_after_fork();

 private:
  std::mutex m_;
  // Children started here and not reaped yet.
  std::set<pid_t> started_;
  // The lines whose leader still runs, with the leader's start.
  std::vector<std::pair<std::string, std::uint64_t>> live_lines_;
  // The other children (commands, and programs left running): when each
  // started and, once reaped, ended. What was handed here and started while
  // one of them ran may be theirs (a daemon that a start command forks and
  // leaves behind, meant to outlive it), and is spared.
  struct LeftRunning {
    pid_t pid = 0;
    std::uint64_t started = 0;
    std::uint64_t ended = UINT64_MAX;
  };
  std::vector<LeftRunning> left_running_;
  // The sessions that programs handed off lead (hand_off), newest last:
  // neither they nor what they start descend from a line. A session's
  // number is not given to a new process while the session has members.
  std::vector<pid_t> hand_off_sessions_;
};

/// The one table of this process (never destroyed: detached reapers use it
/// at exit).
Children& children();

}  // namespace quellmar::core::process_detail
