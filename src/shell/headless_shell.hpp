#pragma once
// The shell of the headless mode: no window, so events are dropped and the
// clipboard is unavailable; an exit request ends the wait of `run`.

#include <functional>
#include <string>
#include <string_view>

#include "shell/shell_host.hpp"

namespace quellmar::shell {

class HeadlessShell final : public ShellHost {
 public:
  /// Called on the requesting thread for every exit request.
  explicit HeadlessShell(std::function<void(int code)> on_exit) : on_exit_(std::move(on_exit)) {}

  void emit_text(std::string_view, std::string) override {}
  void request_exit(int code) override { on_exit_(code); }
  /// Without a window there is nothing to start anew; the request is ignored.
  void request_restart() override {}
  std::optional<ClipboardFailure> write_clipboard_text(std::string_view) override {
    return ClipboardFailure{ClipboardFailure::Step::access, "没有窗口"};
  }
  void show_main_window() override {}

 private:
  std::function<void(int code)> on_exit_;
};

}  // namespace quellmar::shell
