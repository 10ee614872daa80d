/*
 * Turns toolkit events into calls on the window, an answer for the caller or an event to the page.
 * It keeps only references, so the flag, sink and window must outlive it.
 */
#include "shell/lifecycle.hpp"

namespace quellmar::shell {

Lifecycle::Lifecycle(const std::atomic<bool>& exit_allowed, core::EventSink& events, MainWindow& window)
    : exit_allowed_(exit_allowed), events_(events), window_(window) {}

bool Lifecycle::exit_requested(std::optional<int> code) {
  if (exit_allowed_.load(std::memory_order_seq_cst)) return true;
  // A request without a code is no restart, so it is held back.
  const bool restart = code && *code == kRestartExitCode;
  events_.emit_text(kExitRequestedEvent, "null");
  return restart;
}

bool Lifecycle::close_requested(std::string_view label) {
  if (label != "main") return false;
  // The close is prevented even when there is no window to hide.
  if (window_.exists()) window_.hide();
  return true;
}

void Lifecycle::reopen(bool any_window_visible) {
  if (!any_window_visible) show_main_window();
}

void Lifecycle::tray_clicked(MouseButton button, ButtonState state) {
  // Acting on the release alone shows the window once per click.
  if (button == MouseButton::left && state == ButtonState::up) show_main_window();
}

void Lifecycle::menu_item(std::string_view id) {
  if (id == "show-main-window") {
    show_main_window();
  } else if (id == "quit-quellmar") {
    // The page decides whether to quit; the tray item never ends the
    // process by itself.
    events_.emit_text(kExitRequestedEvent, "null");
  }
}

void Lifecycle::show_main_window() {
  if (window_.exists()) window_.show();
}

}  // namespace quellmar::shell
