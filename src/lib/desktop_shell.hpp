#pragma once
// The desktop window as `run` sees it. The GTK/WebKit layer in src/platform
// implements it; builds without that layer have only the headless mode.

#include <memory>
#include <string>
#include <vector>

#include "shell/shell_host.hpp"

namespace quellmar {

struct AppState;
namespace shell {
class Dispatcher;
}

struct DesktopOptions {
  /// Lets a WebDriver session drive the window (tests only).
  bool automation = false;
};

class DesktopShell : public shell::ShellHost {
 public:
  /// Opens the main window and runs the toolkit's event loop on the calling
  /// (main) thread until the application ends; returns the exit status. A
  /// second launch hands over to the running instance and returns 0 at once.
  virtual int run(AppState& state, shell::Dispatcher& dispatcher) = 0;
  /// After run(): the application asked to be started anew.
  [[nodiscard]] virtual bool restart_requested() const = 0;
};

using DesktopFactory = std::unique_ptr<DesktopShell> (*)(const DesktopOptions& options);

}  // namespace quellmar
