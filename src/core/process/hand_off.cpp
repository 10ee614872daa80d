// Programs handed to another starter, which forks them and lets go of them.

#include <unistd.h>

#include <mutex>

#include "core/process.hpp"
#include "core/process/children.hpp"

namespace quellmar::core {

using namespace process_detail;

namespace {

// Run by the starter's child between its fork and its exec (so nothing but
// a system call): a session of its own, and so a process group that is not
// this process's.
void leave_session(void*) { (void)::setsid(); }

// Sessions kept at most: a stale number (its session gone, the number given
// to a new leader) only ever spares a process from a line's end.
constexpr std::size_t kMaxHandOffSessions = 1024;

}  // namespace

void hand_off(const std::function<void(HandOffSetup setup, const HandOffStarted& started)>& launch) {
  Children& known = children();
  // Held until each program started is known by its session: a line's end
  // judges a process handed here under this lock (see end_line), so it never
  // sees one of these before it is known.
  std::lock_guard lock(known.m);
  launch(&leave_session, [&known](int pid) {
    auto& sessions = known.hand_off_sessions;
    if (sessions.size() >= kMaxHandOffSessions) sessions.erase(sessions.begin(), sessions.begin() + 128);
    sessions.push_back(static_cast<pid_t>(pid));
  });
}

}  // namespace quellmar::core
