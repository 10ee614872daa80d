// Programs handed to another starter, which forks them and lets go of them.

#include <unistd.h>

#include "core/process.hpp"
#include "core/process/children.hpp"
#include "core/process/lineage.hpp"

namespace quellmar::core {

using namespace process_detail;

namespace {

// Run by the starter's child between its fork and its exec (so nothing but
// a system call): a session of its own, and so a process group that is not
// this process's.
void leave_session(void*) { (void)::setsid(); }

}  // namespace

void hand_off(const std::function<void(const HandOffStart& start)>& launch) {
  // Each program leads the session named by its pid, and carries the mark.
  children().hand_off([&launch](const std::function<void(pid_t)>& note_session) {
    HandOffStart start;
    start.setup = &leave_session;
    start.mark_name = std::string(kHandOffVariable);
    start.mark_value = hand_off_value();
    start.started = [&note_session](int pid) { note_session(static_cast<pid_t>(pid)); };
    launch(start);
  });
}

}  // namespace quellmar::core
