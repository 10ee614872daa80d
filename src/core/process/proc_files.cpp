/*
 * Reads process facts out of /proc as plain text and parses them by hand. Whole files are read
 * first, and a failed read discards the partial text, so callers never parse half a file.
 * proc_state is the base for the zombie test, and its start ticks are on the same scale as
 * ticks_now. Each answer is a snapshot: the process may end right after.
 */
#include "core/process/proc_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "core/process.hpp"

namespace quellmar::core::process_detail {

namespace {

// The whole of a file, or nothing when it cannot be opened or read to its end.
std::optional<std::string> read_whole_file(const std::string& path) {
  // Plain reads: a process that ends while its /proc files are read makes the
  // read fail (ESRCH), which a stream buffer would throw out of its iterator.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  bool whole = true;
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      // Zero is the end of the file; a negative result, such as for a process that just ended,
      // makes the text incomplete.
      whole = got == 0;
      break;
    }
  }
  ::close(fd);
  if (!whole) return std::nullopt;
  return text;
}

}  // namespace

// An unreadable file and an empty one look the same here; environment_of keeps them apart.
std::string read_small_file(const std::string& path) { return read_whole_file(path).value_or(std::string()); }

std::optional<std::string> environment_of(pid_t pid) {
  return read_whole_file("/proc/" + std::to_string(pid) + "/environ");
}

bool environment_holds(std::string_view environment, std::string_view entry) {
  for (std::size_t at = 0; at < environment.size();) {
    // Entries are compared whole, so "A=1" does not match "A=12". The min covers a last entry
    // without its NUL, where find gives npos.
    const std::size_t stop = std::min(environment.find('\0', at), environment.size());
    if (environment.substr(at, stop - at) == entry) return true;
    at = stop + 1;
  }
  return false;
}

std::vector<pid_t> all_pids() {
  std::vector<pid_t> pids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  while (dirent* d = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(d->d_name, &end, 10);
    // Only names that are numbers to their last character count; "self" parses as 0 and is
    // dropped.
    if (pid > 0 && *end == '\0') pids.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return pids;
}

std::optional<ProcState> proc_state(pid_t pid) {
  const std::string stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  // The name may itself hold spaces and parentheses, so the last ')' ends it. In "7 (a) b) S 1"
  // that is index 7, the state is at 9 and the parent at 11.
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return std::nullopt;
  ProcState state;
  state.zombie = stat[close + 2] == 'Z' || stat[close + 2] == 'X';
  // The fields after the name, from the state (the third) on.
  const char* at = stat.c_str() + close + 4;
  char* end = nullptr;
  state.parent = static_cast<pid_t>(std::strtol(at, &end, 10));
  state.group = static_cast<pid_t>(std::strtol(end, &end, 10));
  state.session = static_cast<pid_t>(std::strtol(end, &end, 10));
  // Skips fields 7 to 21, leaving the start time, field 22, next.
  for (int field = 7; field < 22; ++field) (void)std::strtoull(end, &end, 10);
  state.started = std::strtoull(end, &end, 10);
  return state;
}

}  // namespace quellmar::core::process_detail

namespace quellmar::core {

bool has_ended_unreaped(std::int64_t pid) {
  const auto state = process_detail::proc_state(static_cast<pid_t>(pid));
  return state && state->zombie;
}

}  // namespace quellmar::core

namespace quellmar::core::process_detail {

// CLOCK_BOOTTIME also counts time spent suspended. At 100 ticks a second, 12.34 s gives 1200 + 34
// = 1234.
std::uint64_t ticks_now() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const auto per_second = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  return static_cast<std::uint64_t>(now.tv_sec) * per_second +
         static_cast<std::uint64_t>(now.tv_nsec) / (1'000'000'000 / per_second);
}

std::string boot_id() {
  std::string id = read_small_file("/proc/sys/kernel/random/boot_id");
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  // Never empty, because line records store it as the first of several space-separated fields,
  // which an empty one would shift.
  return id.empty() ? "-" : id;
}

}  // namespace quellmar::core::process_detail
