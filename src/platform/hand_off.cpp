#include "platform/hand_off.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include "core/process.hpp"

namespace quellmar::platform {
namespace {

// The desktop's handler for `uri`, picked as GLib's own launch of a default
// picks it: the default for the address's scheme, else the default for the
// file it names (a folder's is the file manager).
GAppInfo* default_handler(const std::string& uri, GError** error) {
  GAppInfo* app = nullptr;
  if (char* scheme = g_uri_parse_scheme(uri.c_str())) {
    if (scheme[0] != '\0') app = g_app_info_get_default_for_uri_scheme(scheme);
    g_free(scheme);
  }
  if (app == nullptr) {
    GFile* file = g_file_new_for_uri(uri.c_str());
    app = g_file_query_default_handler(file, nullptr, error);
    g_object_unref(file);
  }
  return app;
}

}  // namespace

Result<void> open_with_desktop(const std::string& uri) {
  GError* error = nullptr;
  bool opened = false;
  GAppInfo* app = default_handler(uri, &error);
  if (app != nullptr && G_IS_DESKTOP_APP_INFO(app)) {
    // GLib forks the handler twice and reaps only the process between: the
    // handler is handed to this process, its subreaper, and nobody waits for
    // it. Started as a hand-off it leads a session of its own, so the reaper
    // takes it (and what it leaves behind) once it ends. That is safe: the
    // reaper takes only ended children outside this process's group that no
    // ChildProcess started, and nothing waits for these; GLib's process
    // between, GLib's child watches and the toolkit's children all stay in
    // this process's group, where the reaper never looks. The launch
    // context's environment marks the handler and what it starts (a launcher
    // that starts the real program in a session of its own and leaves) as
    // the person's, so that the end of an agent's line never takes them for
    // its own.
    GList uris{const_cast<char*>(uri.c_str()), nullptr, nullptr};
    core::hand_off([&](const core::HandOffStart& start) {
      GAppLaunchContext* context = g_app_launch_context_new();
      g_app_launch_context_setenv(context, start.mark_name.c_str(), start.mark_value.c_str());
      opened = g_desktop_app_info_launch_uris_as_manager(
          G_DESKTOP_APP_INFO(app), &uris, context, G_SPAWN_SEARCH_PATH, start.setup, nullptr,
          [](GDesktopAppInfo*, GPid pid, gpointer data) { (*static_cast<const core::HandOffStarted*>(data))(pid); },
          const_cast<core::HandOffStarted*>(&start.started), &error);
      g_object_unref(context);
    });
  } else {
    // No program of the desktop's own entries (a sandbox's portal opens it,
    // say): GLib's own launch, which starts no child of this process.
    g_clear_error(&error);
    opened = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error);
  }
  if (app != nullptr) g_object_unref(app);
  if (opened) return {};
  std::string text = error != nullptr ? error->message : "failed to open url";
  g_clear_error(&error);
  return Error{text};
}

}  // namespace quellmar::platform
