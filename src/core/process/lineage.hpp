#pragma once
// The lineage of a child started with `end_descendants` (a line): every
// process descended from it, and how the line's end finds them.
//
// A child started with `end_descendants` carries "QUELLMAR_PROCESS_LINE=<id>"
// in its environment, and so does everything it starts unless that clears
// its environment. Ending the child's group also ends every process that
// carries its line, wherever in the process tree it went.
//
// A program handed off (hand_off) carries "QUELLMAR_HANDED_OFF=<this run>"
// in its environment, and so does everything it starts unless that clears
// its environment: the person's programs, which the end of a line never
// touches, wherever in the process tree they went. What stays in the
// session the program leads is known without the mark. One of them that
// clears its whole environment and leaves that session is not recognised:
// once handed to this process it is taken for what an ending line left
// behind, as below.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace quellmar::core::process_detail {

constexpr std::string_view kLineVariable = "QUELLMAR_PROCESS_LINE";
constexpr std::string_view kHandOffVariable = "QUELLMAR_HANDED_OFF";

/// A new line's "QUELLMAR_PROCESS_LINE=<id>" entry, unique in this process.
std::string new_line_entry();

/// This run's value of kHandOffVariable: "<pid>.<start>" of this process,
/// which no other run shares.
std::string hand_off_value();

/// A line to end: its entry, and its leader with the leader's start (clock
/// ticks since boot: with the pid, which process it is).
struct Line {
  std::string entry;
  pid_t leader = 0;
  std::uint64_t leader_start = 0;
};

/// Whose line ends.
enum class LineOf {
  // A line this run started and whose leader it was just sent SIGKILL with
  // its group: what the line left behind may have been handed to this
  // process, its subreaper.
  this_run,
  // A line a run that no longer runs recorded (keep_line_records).
  earlier_run,
};

// Ends every process of `line` wherever in the process tree it went, but
// never one that carries this run's hand-off mark:
//  - the leader, while it is still the same process (pid and start): sent
//    SIGKILL, and left to whoever reaps it (for a line of this run, its
//    handle);
//  - for a line of this run, those of the leader's group while the leader is
//    that process or gone: the leader is this process's child, reaped only
//    by its handle, which signals the group of that number itself. While any
//    of the group runs its number is given to no new process; once the last
//    of it ended, the number goes to a new one only after the pids came
//    round;
//  - never the group of an earlier run's leader by its number: the leader
//    died with that run, and once the rest of its group ended too the number
//    may be a stranger's, who leads a group of its own;
//  - those that carry the line in their environment;
//  - for a line of this run, those handed to this process that left its
//    process group and that only this line may have started
//    (Children::may_descend_from_ending_line): a descendant that cleared its
//    environment and left the session is found this way once the processes
//    between it and the leader ended. Only one whose environment this
//    process can read (and finds without the hand-off mark): a program that
//    made itself non-dumpable hides its environment from a process that may
//    not trace it, and so hides the mark it may carry. The line is first
//    taken out of the running lines.
// It waits, 5 ms at a time for at most half a second, until none of them
// still runs, so that descendants orphaned by the kill are found too. Those
// that end as this process's children are reaped by a small thread of their
// own.
void end_line(const Line& line, LineOf whose);

}  // namespace quellmar::core::process_detail
