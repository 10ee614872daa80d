#pragma once
// What the application needs of the desktop shell. The GTK/WebKit window
// implements it in src/platform; tests use RecordingShell. Subsystems see only
// the EventSink side.

#include <string>
#include <string_view>

#include "core/events.hpp"
#include "core/result.hpp"

namespace quellmar::shell {

/// The exit code that asks for a restart; an exit request carrying it is
/// never held back.
inline constexpr int kRestartExitCode = 2147483647;

class ShellHost : public core::EventSink {
 public:
  /// Asks the shell to exit with `code`. The request goes through the
  /// run-event handler like any other exit request (it passes once
  /// AppState.exit_allowed is set). Callable from the main thread.
  virtual void request_exit(int code) = 0;
  /// Asks the shell to start the application anew with the same arguments
  /// and end this process with status 0.
  virtual void request_restart() = 0;
  /// Clears the clipboard and writes one plain-text item. The error is the
  /// clipboard layer's description.
  virtual Result<void> write_clipboard_text(std::string_view text) = 0;
  /// Un-minimises, shows and focuses the main window; nothing when there is
  /// none.
  virtual void show_main_window() = 0;
};

}  // namespace quellmar::shell
