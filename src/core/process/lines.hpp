#pragma once
// The descendants of a child started with `end_descendants` (a line).
//
// A child started with `end_descendants` carries "QUELLMAR_PROCESS_LINE=<id>"
// in its environment, and so does everything it starts unless that clears
// its environment. Ending the child's group also ends every process that
// carries its line, wherever in the process tree it went.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace quellmar::core::process_detail {

constexpr std::string_view kLineVariable = "QUELLMAR_PROCESS_LINE";

/// A new line's "QUELLMAR_PROCESS_LINE=<id>" entry, unique in this process.
std::string new_line_entry();

// Ends every process of the line `entry`, whose leader `leader` (started at
// `leader_start`) was just sent SIGKILL with its group, wherever in the
// process tree they went:
//  - those that carry the line in their environment;
//  - those of the leader's group;
//  - those handed to this process (its subreaper) that left this process's
//    group, started no earlier than the leader, and that no line still
//    running nor another child of ours may have started (none of them was
//    running at their start), nor a program handed off (in its session):
//    a descendant that cleared its environment and left the session is
//    found this way once the processes between it and the leader ended.
// It waits, 5 ms at a time for at most half a second, until none of them
// still runs, so that descendants orphaned by the kill are found too.
// Those that end as this process's children are reaped by a small thread
// of their own.
void end_line(const std::string& entry, pid_t leader, std::uint64_t leader_start);

}  // namespace quellmar::core::process_detail
