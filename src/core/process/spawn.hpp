#pragma once
// Starting a program as a child: its environment, the path of its program,
// its pipes and the vfork and exec.

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/process.hpp"
#include "core/process/os.hpp"
#include "core/result.hpp"

namespace quellmar::core::process_detail {

// The child's environment: the parent's, minus every overlay name, plus the
// overlay's set values. The parent's own environment is only read.
std::vector<std::string> child_environment(const ProcessOptions& options);

// Resolves a bare program name through the search path the child will see.
Result<std::string> resolve_program(const ProcessOptions& options, const std::vector<std::string>& env);

struct Pipe {
  Fd read, write;
};

/// A pipe whose ends close on exec (and hold 1 MiB where the system allows).
Result<Pipe> make_pipe();

// Everything the child does between vfork and exec, prepared beforehand: the
// child shares this process's memory until it execs, so it only reads this
// and makes system calls.
struct SpawnPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int stdin_fd = -1;  // -1: /dev/null
  int stdout_fd = -1;
  int stderr_fd = -1;
  const char* cwd = nullptr;
  bool own_group = false;
  bool end_with_parent = false;
  pid_t parent = 0;
};

// Starts the child of `plan` (vfork, then exec: nothing of this process's
// memory is copied); 0 with its pid, or the errno of what failed.
int spawn(const SpawnPlan& plan, pid_t& pid);

}  // namespace quellmar::core::process_detail
