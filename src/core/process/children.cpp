#include "core/process/children.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "core/process/proc_files.hpp"
#include "core/process/spawn.hpp"

namespace quellmar::core::process_detail {

namespace {

// Bounds on what is kept: the oldest go first. A stale session number (its
// session gone, the number given to a new leader) only ever spares a process
// from a line's end.
constexpr std::size_t kMaxLeftRunning = 100'000;
constexpr std::size_t kMaxHandOffSessions = 1024;

}  // namespace

Children& children() {
  static auto* known = new Children;  // never destroyed: detached reapers use it at exit
  return *known;
}

int Children::spawn(const SpawnPlan& plan, pid_t& pid) {
  std::lock_guard lock(m_);
  const int rc = process_detail::spawn(plan, pid);
  if (rc == 0) started_.insert(pid);
  return rc;
}

void Children::enter_line(std::string entry, std::uint64_t leader_start) {
  std::lock_guard lock(m_);
  live_lines_.emplace_back(std::move(entry), leader_start);
}

void Children::enter_left_running(pid_t pid, std::uint64_t started) {
  std::lock_guard lock(m_);
  if (left_running_.size() >= kMaxLeftRunning)
    left_running_.erase(left_running_.begin(), left_running_.begin() + 10'000);
  left_running_.push_back({pid, started});
}

void Children::forget(pid_t pid) {
  std::lock_guard lock(m_);
  started_.erase(pid);
  for (auto& left : left_running_) {
    if (left.pid == pid && left.ended == UINT64_MAX) left.ended = ticks_now() + 1;
  }
}

void Children::forget_line(const std::string& entry) {
  std::lock_guard lock(m_);
  std::erase_if(live_lines_, [&](const auto& line) { return line.first == entry; });
}

void Children::hand_off(const std::function<void(const std::function<void(pid_t)>& note_session)>& launch) {
  std::lock_guard lock(m_);
  launch([this](pid_t session) {
    if (hand_off_sessions_.size() >= kMaxHandOffSessions) {
      hand_off_sessions_.erase(hand_off_sessions_.begin(), hand_off_sessions_.begin() + 128);
    }
    hand_off_sessions_.push_back(session);
  });
}

bool Children::may_descend_from_ending_line(pid_t pid, const ProcState& state, std::uint64_t leader_start) {
  if (state.started < leader_start) return false;
  std::lock_guard lock(m_);
  if (started_.contains(pid)) return false;
  if (std::find(hand_off_sessions_.begin(), hand_off_sessions_.end(), state.session) != hand_off_sessions_.end()) {
    return false;
  }
  const bool other_line = std::any_of(live_lines_.begin(), live_lines_.end(),
                                      [&](const auto& line) { return line.second <= state.started; });
  const bool left_running = std::any_of(left_running_.begin(), left_running_.end(), [&](const LeftRunning& left) {
    return left.started <= state.started && state.started <= left.ended;
  });
  return !other_line && !left_running;
}

bool Children::reap_if_adopted(pid_t pid) {
  std::lock_guard lock(m_);
  // Under the table: a pid of ours is in it from its spawn until it is
  // reaped, so one found outside it here is no handle's.
  const auto state = proc_state(pid);
  if (!state || !state->zombie || state->parent != ::getpid() || state->group == ::getpgrp()) return false;
  if (started_.contains(pid)) return false;
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

void Children::renew_lock_after_fork() { new (&m_) std::mutex(); }

}  // namespace quellmar::core::process_detail
