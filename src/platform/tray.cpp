/*
 * Builds the status icon and its popup menu and turns the clicks on them into calls on one
 * Lifecycle, which decides what happens. The constructor makes the menu first, because the icon's
 * popup handler is given the menu's pointer. Presses and releases go through on_button, and a
 * chosen entry reports the id stored on it. The handlers keep raw pointers to the Lifecycle, so it
 * must outlive the Tray.
 */
#include "platform/tray.hpp"

#include <string>

#include "platform/embedded_assets.hpp"
#include "shell/app_config.hpp"

// GtkStatusIcon is deprecated in GTK 3 but is the one tray API that reports
// which button was clicked, and the left click must show the window rather
// than open the menu (indicator icons always open their menu).
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace quellmar::platform {
namespace {

shell::MouseButton button_of(guint button) {
  switch (button) {
    case 1:
      return shell::MouseButton::left;
    case 2:
      return shell::MouseButton::middle;
    // Buttons beyond the first three land here too: a side button numbered 8 counts as a right
    // click.
    default:
      return shell::MouseButton::right;
  }
}

gboolean on_button(GtkStatusIcon*, GdkEventButton* event, gpointer lifecycle) {
  // Double clicks arrive as extra press events; only single presses and
  // releases are clicks here.
  if (event->type != GDK_BUTTON_PRESS && event->type != GDK_BUTTON_RELEASE) return FALSE;
  const auto state = event->type == GDK_BUTTON_RELEASE ? shell::ButtonState::up : shell::ButtonState::down;
  static_cast<shell::Lifecycle*>(lifecycle)->tray_clicked(button_of(event->button), state);
  // FALSE lets GTK go on with its own handling; TRUE on a right press would keep "popup-menu" from
  // being emitted, and the menu would not open.
  return FALSE;
}

}  // namespace

GdkPixbuf* load_window_icon() {
  const auto png = window_icon_png();
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the pixbuf it returns, so a reference is taken before the loader is
    // released. The caller must unref the result.
    if (pixbuf != nullptr) g_object_ref(pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

Tray::Tray(shell::Lifecycle& lifecycle) : lifecycle_(lifecycle) {
  menu_ = gtk_menu_new();
  // No parent widget owns the menu, so the Tray holds a reference of its own until the destructor.
  g_object_ref_sink(menu_);
  for (const auto& item : shell::config::kTrayMenu) {
    GtkWidget* entry = gtk_menu_item_new_with_label(std::string(item.text).c_str());
    // The id lives as long as the program (a constant of the configuration).
    g_object_set_data(G_OBJECT(entry), "quellmar-menu-id", const_cast<char*>(item.id.data()));
    g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* entry, gpointer lifecycle) {
                       const auto* id =
                           static_cast<const char*>(g_object_get_data(G_OBJECT(entry), "quellmar-menu-id"));
                       static_cast<shell::Lifecycle*>(lifecycle)->menu_item(id);
                     }),
                     &lifecycle_);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), entry);
  }
  gtk_widget_show_all(menu_);

  GtkStatusIcon* icon = nullptr;
  if (GdkPixbuf* pixbuf = load_window_icon()) {
    icon = gtk_status_icon_new_from_pixbuf(pixbuf);
    g_object_unref(pixbuf);
  } else {
    icon = gtk_status_icon_new_from_icon_name("application-x-executable");
  }
  gtk_status_icon_set_name(icon, std::string(shell::config::kTrayId).c_str());
  gtk_status_icon_set_tooltip_text(icon, std::string(shell::config::kTrayTooltip).c_str());
  gtk_status_icon_set_title(icon, std::string(shell::config::kProductName).c_str());
  g_signal_connect(icon, "button-press-event", G_CALLBACK(on_button), &lifecycle_);
  g_signal_connect(icon, "button-release-event", G_CALLBACK(on_button), &lifecycle_);
  g_signal_connect(icon, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer menu) {
                     // With a null event GTK takes the current one, here the click that asked for
                     // the menu.
                     gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr);
                   }),
                   menu_);
  gtk_status_icon_set_visible(icon, TRUE);
  icon_ = G_OBJECT(icon);
}

Tray::~Tray() {
  // The icon goes before the menu, since its popup handler still points at the menu.
  if (icon_ != nullptr) {
    gtk_status_icon_set_visible(GTK_STATUS_ICON(icon_), FALSE);
    g_object_unref(icon_);
  }
  if (menu_ != nullptr) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
}

}  // namespace quellmar::platform

G_GNUC_END_IGNORE_DEPRECATIONS
