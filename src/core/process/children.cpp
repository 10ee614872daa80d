#include "core/process/children.hpp"

#include "core/process/proc_files.hpp"

namespace quellmar::core::process_detail {

Children& children() {
  static auto* known = new Children;  // never destroyed: detached reapers use it at exit
  return *known;
}

void forget_started(pid_t pid) {
  std::lock_guard lock(children().m);
  children().started.erase(pid);
  for (auto& left : children().left_running) {
    if (left.pid == pid && left.ended == UINT64_MAX) left.ended = ticks_now() + 1;
  }
}

}  // namespace quellmar::core::process_detail
