#pragma once

#include "shell/desktop_shell.hpp"

namespace quellmar::app {

/// The program: builds the runtime, the one AppState and the shell, and runs
/// until the shell ends. Returns the process exit status.
///
/// With `desktop` (the GTK/WebKit layer, when the build has it) the
/// application opens its window; `--headless`, or a build without the layer,
/// runs without one. `--automation` lets a WebDriver session drive the window.
int run(int argc, char** argv, shell::DesktopFactory desktop = nullptr);

}  // namespace quellmar::app
