#pragma once
// The tray icon "quellmar-tray" with its menu. A released left click brings
// the main window back; the menu (opened with a right click) offers the same
// and the quit request.

#include <gtk/gtk.h>

#include "shell/lifecycle.hpp"

namespace quellmar::platform {

/// The application's 32 x 32 icon, or null when it cannot be decoded.
[[nodiscard]] GdkPixbuf* load_window_icon();

class Tray {
 public:
  explicit Tray(shell::Lifecycle& lifecycle);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

 private:
  shell::Lifecycle& lifecycle_;
  GObject* icon_ = nullptr;  // GtkStatusIcon
  GtkWidget* menu_ = nullptr;
};

}  // namespace quellmar::platform
