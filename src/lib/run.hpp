#pragma once

namespace quellmar {

/// The program: builds the runtime, the one AppState and the shell, and runs
/// until the shell ends. Returns the process exit status.
int run(int argc, char** argv);

}  // namespace quellmar
