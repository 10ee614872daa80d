#include "core/process/lineage.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/process/children.hpp"
#include "core/process/proc_files.hpp"

namespace quellmar::core::process_detail {

namespace {

std::atomic<std::uint64_t> next_line_number{0};

}  // namespace

std::string new_line_entry() {
  return std::string(kLineVariable) + "=" + std::to_string(::getpid()) + "." +
         std::to_string(next_line_number.fetch_add(1) + 1);
}

std::string hand_off_value() {
  const auto self = proc_state(::getpid());
  return std::to_string(::getpid()) + "." + std::to_string(self ? self->started : 0);
}

void end_line(const Line& line, LineOf whose) {
  Children& known = children();
  if (whose == LineOf::this_run) known.forget_line(line.entry);
  const std::string handed_off = std::string(kHandOffVariable) + "=" + hand_off_value();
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
    const auto leader = proc_state(line.leader);
    const bool same_leader = leader && leader->started == line.leader_start;
    // An earlier run's leader may be long gone and its number another's.
    const bool group_is_the_lines = whose == LineOf::this_run && (same_leader || !leader);
    bool running = same_leader && !leader->zombie;
    if (running) (void)::kill(line.leader, SIGKILL);
    for (pid_t pid : all_pids()) {
      if (pid == self || pid == line.leader) continue;
      const auto state = proc_state(pid);
      if (!state || state->zombie) continue;
      // An environment this process may not read (another user's, a
      // non-dumpable program's) proves nothing: not the mark, not the line,
      // not that it was cleared.
      const std::optional<std::string> environment = environment_of(pid);
      if (environment && environment_holds(*environment, handed_off)) continue;
      const bool of_the_line =
          (group_is_the_lines && state->group == line.leader) ||
          (environment && environment_holds(*environment, line.entry)) ||
          (environment && whose == LineOf::this_run && state->parent == self && state->group != own_group &&
           known.may_descend_from_ending_line(pid, *state, line.leader_start));
      if (!of_the_line) continue;
      end(pid);
      running = true;
    }
    if (!running) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (killed.empty()) return;
  std::thread([killed = std::move(killed)]() mutable {
    // A killed process is handed to us only once the processes between have
    // ended too; two seconds is far more than SIGKILL needs.
    for (int tick = 0; tick < 100 && !killed.empty(); ++tick) {
      std::erase_if(killed, [](pid_t pid) {
        // Gone: reaped by its own parent.
        return !proc_state(pid) || children().reap_if_adopted(pid);
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }).detach();
}

}  // namespace quellmar::core::process_detail
