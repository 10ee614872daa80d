#pragma once
// What the application needs of the desktop shell. The GTK/WebKit window
// implements it in src/platform; tests use RecordingShell. Subsystems see only
// the EventSink side.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/events.hpp"
#include "core/result.hpp"

namespace quellmar::shell {

/// The exit code that asks for a restart; an exit request carrying it is
/// never held back.
inline constexpr int kRestartExitCode = 2147483647;

/// What the native file picker is asked for.
/// Why the clipboard was not written: it could not be reached, or it
/// refused the text; with the clipboard layer's own description.
struct ClipboardFailure {
  enum class Step { access, write };
  Step step = Step::write;
  std::string description;
};

struct FileDialogOptions {
  /// Several files may be chosen at once.
  bool multiple = false;
  /// Named filters, each of MIME type patterns ("image/*"); none lets every
  /// file through.
  struct Filter {
    std::string name;
    std::vector<std::string> mime_types;
  };
  std::vector<Filter> filters;
};

/// Receives the chosen files (plain paths, or URLs for files that have no
/// local path), or an empty list when the user cancelled.
using FileDialogDone = std::function<void(std::vector<std::string> chosen)>;

class ShellHost : public core::EventSink {
 public:
  /// Asks the shell to exit with `code`. The request goes through the
  /// run-event handler like any other exit request (it passes once
  /// AppState.exit_allowed is set). Callable from the main thread.
  virtual void request_exit(int code) = 0;
  /// Asks the shell to start the application anew with the same arguments
  /// and end this process with status 0.
  virtual void request_restart() = 0;
  /// Clears the clipboard and writes one plain-text item; nothing on success,
  /// else which step failed with the clipboard layer's description.
  virtual std::optional<ClipboardFailure> write_clipboard_text(std::string_view text) = 0;
  /// Un-minimises, shows and focuses the main window; nothing when there is
  /// none.
  virtual void show_main_window() = 0;
  /// Shows the native file picker without waiting for it and calls `done`
  /// once with the outcome, on any thread. A shell that cannot show one drops
  /// `done` uncalled, which is what a caller sees when the dialog vanished.
  /// Callable from any thread.
  virtual void open_file_dialog(FileDialogOptions options, FileDialogDone done) {
    (void)options;
    (void)done;
  }
};

}  // namespace quellmar::shell
