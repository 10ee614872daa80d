/*
 * Names new lines and kills what is left of one that ends. end_line scans /proc in rounds, killing
 * matching processes until a round finds nothing running, since each kill can hand further orphans
 * to this process. A process matches by group, by environment entry or, as an adopted orphan, by
 * having no other possible origin. That last test reads tables in children(), shared under its
 * mutex. A detached thread then reaps the killed processes that became children here.
 */
#include "core/process/lines.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "core/process/children.hpp"
#include "core/process/proc_files.hpp"

namespace quellmar::core::process_detail {

namespace {

std::atomic<std::uint64_t> next_line_number{0};

}  // namespace

std::string new_line_entry() {
  // fetch_add returns the old count, so the first entry of pid 4242 ends in "=4242.1" and the next
  // in "=4242.2".
  return std::string(kLineVariable) + "=" + std::to_string(::getpid()) + "." +
         std::to_string(next_line_number.fetch_add(1) + 1);
}

void end_line(const std::string& entry, pid_t leader, std::uint64_t leader_start) {
  Children& known = children();
  {
    // Removed before the scan, or this line would count as another live line below and shield its
    // own orphans.
    std::lock_guard lock(known.m);
    std::erase_if(known.live_lines, [&](const auto& line) { return line.first == entry; });
  }
  const pid_t self = ::getpid();
  const pid_t own_group = ::getpgrp();
  std::vector<pid_t> killed;
  const auto end = [&killed](pid_t pid) {
    if (::kill(pid, SIGKILL) == 0 && std::find(killed.begin(), killed.end(), pid) == killed.end()) {
      killed.push_back(pid);
    }
  };
  for (int round = 0; round < 100; ++round) {
    // The leader itself, while it dies: what it started is handed here only
    // once it has ended.
    const auto leader_state = proc_state(leader);
    // The start time tells the leader from a later process that was given the same pid.
    bool running = leader_state && !leader_state->zombie && leader_state->started == leader_start;
    for (pid_t pid : all_pids()) {
      if (pid == self || pid == leader) continue;
      const auto state = proc_state(pid);
      if (!state || state->zombie) continue;
      if (state->group == leader || environment_holds(pid, entry)) {
        end(pid);
        running = true;
        continue;
      }
      // An orphan older than the leader cannot descend from it.
      if (state->parent != self || state->group == own_group || state->started < leader_start) continue;
      std::lock_guard lock(known.m);
      if (known.started.contains(pid)) continue;
      if (std::find(known.hand_off_sessions.begin(), known.hand_off_sessions.end(), state->session) !=
          known.hand_off_sessions.end()) {
        continue;
      }
      // A live line that began no later than this process might be its origin: for a process
      // started at 700, a line from 600 spares it and one from 800 does not.
      const bool other_line = std::any_of(known.live_lines.begin(), known.live_lines.end(),
                                          [&](const auto& line) { return line.second <= state->started; });
      const bool left_running =
          std::any_of(known.left_running.begin(), known.left_running.end(),
                      [&](const auto& left) { return left.started <= state->started && state->started <= left.ended; });
      if (other_line || left_running) continue;
      end(pid);
      running = true;
    }
    if (!running) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (killed.empty()) return;
  std::thread([killed = std::move(killed)]() mutable {
    const pid_t self = ::getpid();
    // A killed process is handed to us only once the processes between have
    // ended too; two seconds is far more than SIGKILL needs.
    for (int tick = 0; tick < 100 && !killed.empty(); ++tick) {
      std::erase_if(killed, [&](pid_t pid) {
        auto state = proc_state(pid);
        if (!state) return true;  // gone: reaped by its own parent
        if (state->parent != self || !state->zombie) return false;
        int status = 0;
        // WNOHANG keeps the thread from blocking; 0 means try again next tick, while a reaped pid
        // or an error drops the entry.
        return ::waitpid(pid, &status, WNOHANG) != 0;
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }).detach();
}

}  // namespace quellmar::core::process_detail
