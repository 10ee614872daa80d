#pragma once
// The desktop window as `run` sees it. The GTK/WebKit layer in src/platform
// implements it; builds without that layer have only the headless mode.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "shell/shell_host.hpp"

namespace quellmar::updater {
// Built on this folder (src/updater); the window only passes it on to the
// add-on operations of src/platform.
class UpdaterService;
}  // namespace quellmar::updater

namespace quellmar::shell {

class Dispatcher;

/// What the window serves: the page's commands, the updater's operations,
/// and the flag that lets exit requests pass.
struct DesktopServices {
  std::atomic<bool>& exit_allowed;
  Dispatcher& dispatcher;
  updater::UpdaterService& updater;
};

struct DesktopOptions {
  /// Lets a WebDriver session drive the window (tests only).
  bool automation = false;
};

class DesktopShell : public ShellHost {
 public:
  /// Opens the main window and runs the toolkit's event loop on the calling
  /// (main) thread until the application ends; returns the exit status. A
  /// second launch hands over to the running instance and returns 0 at once.
  /// Exit requests pass once `services.exit_allowed` is set.
  virtual int run(DesktopServices services) = 0;
  /// After run(): the application asked to be started anew.
  [[nodiscard]] virtual bool restart_requested() const = 0;
};

/// Builds the window's shell, or says why it cannot be built (no display to
/// open, say): the error text is the toolkit's.
using DesktopFactory = Result<std::unique_ptr<DesktopShell>> (*)(const DesktopOptions& options);

}  // namespace quellmar::shell
