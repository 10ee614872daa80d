// Adopting and reaping orphans: this process as the subreaper of what it
// starts, and the reaping of what was handed to it.

#include <dirent.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/process.hpp"
#include "core/process/children.hpp"
#include "core/process/proc_files.hpp"

namespace quellmar::core {

using namespace process_detail;

void become_child_subreaper() {
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  static std::once_flag once;
  std::call_once(once, [] {
    // A process forked while the reaper holds the table's lock (a test's,
    // say, that starts processes of its own) would wait for it for ever: the
    // child, alone in its process, takes a lock of its own. Nothing is locked
    // before the fork: a start holds the lock over its vfork, which a
    // sanitizer's runtime turns into a fork.
    (void)::pthread_atfork(nullptr, nullptr, [] { children().renew_lock_after_fork(); });
    std::thread([] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        (void)reap_adopted_children();
      }
    }).detach();
  });
}

std::size_t reap_adopted_children() {
  // The children of every thread of this process, else every process.
  std::vector<pid_t> candidates;
  bool listed = false;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (dirent* d = ::readdir(tasks)) {
      if (d->d_name[0] == '.') continue;
      const std::string file = std::string("/proc/self/task/") + d->d_name + "/children";
      listed = listed || ::access(file.c_str(), R_OK) == 0;
      const std::string text = read_small_file(file);
      const char* at = text.c_str();
      char* end = nullptr;
      for (long pid = std::strtol(at, &end, 10); end != at; pid = std::strtol(at, &end, 10)) {
        candidates.push_back(static_cast<pid_t>(pid));
        at = end;
      }
    }
    ::closedir(tasks);
  }
  if (!listed) candidates = all_pids();
  // A child outside this process's group that no handle of ours waits for
  // was handed here: what a child of ours started leads or joins a group of
  // its own, while the toolkit's children stay in this process's group.
  Children& known = children();
  std::size_t reaped = 0;
  for (pid_t pid : candidates) {
    if (known.reap_if_adopted(pid)) ++reaped;
  }
  return reaped;
}

}  // namespace quellmar::core
