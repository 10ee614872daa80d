#pragma once
// The records of running lines (keep_line_records).
//
// While a line runs, a file of this process in the records folder names it:
// "<boot id> <pid> <start>" of this process on the first line, then
// "<leader pid> <leader start> <line entry>" for each line. When this process
// is killed its lines' leaders end with it (their parent-death signal), but
// what they started may not; the next start ends what the file of a process
// that no longer runs names, and removes the file.

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace quellmar::core::process_detail {

/// Names a line that started in this process's record (when records are
/// kept: keep_line_records).
void record_line(pid_t leader, std::uint64_t started, const std::string& entry);

/// Takes an ended line out of this process's record.
void forget_line(const std::string& entry);

}  // namespace quellmar::core::process_detail
