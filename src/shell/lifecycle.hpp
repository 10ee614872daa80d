#pragma once
// The application's window, tray and exit rules, apart from any toolkit:
// closing the main window hides it, an exit request is held back and reported
// to the page until the page allows it, the tray and a second launch bring the
// window back. The desktop shell forwards its events here and carries out
// what comes back through MainWindow.

#include <atomic>
#include <optional>
#include <string_view>

#include "core/events.hpp"
#include "shell/shell_host.hpp"

namespace quellmar::shell {

/// The event that tells the page a quit was asked for and held back.
inline constexpr std::string_view kExitRequestedEvent = "quellmar-exit-requested";

/// What the rules need of the main window; failures are the window's own
/// business (they are ignored here, the user can retry through the tray).
class MainWindow {
 public:
  virtual ~MainWindow() = default;
  [[nodiscard]] virtual bool exists() const = 0;
  [[nodiscard]] virtual bool visible() const = 0;
  virtual void hide() = 0;
  /// Un-minimise, show, focus, in that order.
  virtual void show() = 0;
};

enum class MouseButton { left, right, middle };
enum class ButtonState { down, up };

class Lifecycle {
 public:
  Lifecycle(const std::atomic<bool>& exit_allowed, core::EventSink& events, MainWindow& window);

  /// An exit request with an optional exit code. True when the exit may
  /// proceed; false when it is held back. While the exit is not allowed the
  /// page is told, whether or not the request is held back (a restart is
  /// never held back).
  bool exit_requested(std::optional<int> code);

  /// A close request for the window `label`. True when the close is
  /// prevented (the main window is hidden instead).
  bool close_requested(std::string_view label);

  /// The user activated the application again (a second launch).
  void reopen(bool any_window_visible);

  void tray_clicked(MouseButton button, ButtonState state);
  void menu_item(std::string_view id);

  void show_main_window();

 private:
  const std::atomic<bool>& exit_allowed_;
  core::EventSink& events_;
  MainWindow& window_;
};

}  // namespace quellmar::shell
