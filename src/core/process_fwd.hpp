#pragma once
// The child process types by name only, for headers that mention them in
// declarations; core/process.hpp defines them. Headers that reach many files
// include this one, so that a change to the process code recompiles only
// the files that start or run processes.

namespace quellmar::core {

struct ProcessOptions;
struct ExitStatus;
struct CommandOutput;
class ChildProcess;

}  // namespace quellmar::core
