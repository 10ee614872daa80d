#pragma once
// A shell without a window: it keeps what the application asked of it. Used
// by tests in place of the GTK window.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "shell/shell_host.hpp"

namespace quellmar::shell {

class RecordingShell : public ShellHost {
 public:
  struct Event {
    std::string name;
    std::string payload;  // JSON text
  };

  /// Called (on the requesting thread) for every exit or restart request;
  /// the headless mode ends its loop there.
  std::function<void(int code)> on_exit;
  std::function<void()> on_restart;

  void emit_text(std::string_view name, std::string payload_json) override;
  void request_exit(int code) override;
  void request_restart() override;
  std::optional<ClipboardFailure> write_clipboard_text(std::string_view text) override;
  void show_main_window() override;
  /// Records the request and hands it to `on_file_dialog`; without one the
  /// dialog vanishes (`done` is dropped uncalled).
  void open_file_dialog(FileDialogOptions options, FileDialogDone done) override;

  /// Plays the user's part in the file dialog.
  std::function<void(const FileDialogOptions& options, FileDialogDone done)> on_file_dialog;

  /// Makes the next clipboard writes fail with `error` at `step` (empty:
  /// succeed).
  void set_clipboard_failure(std::string error, ClipboardFailure::Step step = ClipboardFailure::Step::write);

  [[nodiscard]] std::vector<Event> events() const;
  [[nodiscard]] std::vector<Event> events_named(std::string_view name) const;
  /// How many events named `name` arrived (no copies made).
  [[nodiscard]] std::size_t count_named(std::string_view name) const;
  [[nodiscard]] std::vector<int> exit_requests() const;
  [[nodiscard]] int restart_requests() const;
  [[nodiscard]] std::string clipboard() const;
  [[nodiscard]] int windows_shown() const;
  [[nodiscard]] std::vector<FileDialogOptions> file_dialogs() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::vector<int> exits_;
  int restarts_ = 0;
  int shown_ = 0;
  std::string clipboard_;
  std::string clipboard_failure_;
  ClipboardFailure::Step clipboard_failure_step_ = ClipboardFailure::Step::write;
  std::vector<FileDialogOptions> file_dialogs_;
};

}  // namespace quellmar::shell
