/*
 * Keeps what was asked of it in lists, counters and a last clipboard text, all behind one mutex,
 * and the getters return copies taken under it, so a test can read while other threads still
 * record. Exit, restart and file dialog requests are recorded first and then passed to a hook, if
 * one is set. The hooks are read without the mutex, so they have to be set before other threads
 * make requests.
 */
#include "support/recording_shell.hpp"

#include <cstdio>

namespace quellmar::shell {

void RecordingShell::emit_text(std::string_view name, std::string payload_json) {
  // A refused event leaves no trace in events_, so count_named gives 0 for it. The precision in
  // `%.*s` is needed because a string_view may lack a closing zero byte.
  if (!core::is_valid_event_name(name)) {
    std::fprintf(stderr, "refused event with invalid name: %.*s\n", static_cast<int>(name.size()), name.data());
    return;
  }
  std::lock_guard lock(mutex_);
  events_.push_back({std::string(name), std::move(payload_json)});
}

void RecordingShell::request_exit(int code) {
  {
    std::lock_guard lock(mutex_);
    exits_.push_back(code);
  }
  // The lock has ended with the block above: std::mutex is not recursive, so a hook calling
  // exit_requests() under it would deadlock.
  if (on_exit) on_exit(code);
}

void RecordingShell::request_restart() {
  {
    std::lock_guard lock(mutex_);
    ++restarts_;
  }
  if (on_restart) on_restart();
}

std::optional<ClipboardFailure> RecordingShell::write_clipboard_text(std::string_view text) {
  std::lock_guard lock(mutex_);
  // A set failure stays in force for later writes too and leaves the earlier clipboard text as it
  // was.
  if (!clipboard_failure_.empty()) return ClipboardFailure{clipboard_failure_step_, clipboard_failure_};
  clipboard_ = std::string(text);
  return std::nullopt;
}

void RecordingShell::show_main_window() {
  std::lock_guard lock(mutex_);
  ++shown_;
}

void RecordingShell::open_file_dialog(FileDialogOptions options, FileDialogDone done) {
  {
    std::lock_guard lock(mutex_);
    file_dialogs_.push_back(options);
  }
  if (on_file_dialog) on_file_dialog(options, std::move(done));
}

void RecordingShell::set_clipboard_failure(std::string error, ClipboardFailure::Step step) {
  std::lock_guard lock(mutex_);
  clipboard_failure_ = std::move(error);
  clipboard_failure_step_ = step;
}

std::vector<RecordingShell::Event> RecordingShell::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<RecordingShell::Event> RecordingShell::events_named(std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::vector<Event> out;
  for (const auto& e : events_) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}

std::size_t RecordingShell::count_named(std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& e : events_) n += e.name == name ? 1 : 0;
  return n;
}

std::vector<int> RecordingShell::exit_requests() const {
  std::lock_guard lock(mutex_);
  return exits_;
}

int RecordingShell::restart_requests() const {
  std::lock_guard lock(mutex_);
  return restarts_;
}

std::string RecordingShell::clipboard() const {
  std::lock_guard lock(mutex_);
  return clipboard_;
}

int RecordingShell::windows_shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

std::vector<FileDialogOptions> RecordingShell::file_dialogs() const {
  std::lock_guard lock(mutex_);
  return file_dialogs_;
}

}  // namespace quellmar::shell
