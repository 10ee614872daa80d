// Loaded into the application by the window tests (LD_PRELOAD); a part of
// those tests only, never of the application.
//
// While the file named by QUELLMAR_TEST_BUSY_REDRAW exists, the main loop
// has a redraw pending on every turn: a source at the toolkit's redraw
// priority is always ready, and each of its turns takes 40 ms, as a window
// whose every frame costs as long as frames come (one that an overloaded X
// server paints late). Without the file it is never ready.
//
// The application takes LD_PRELOAD out of its environment at load, so the
// agents and the web processes it starts run without this library; in any
// program but the application it does nothing.

#include <gdk/gdk.h>
#include <glib.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string& control_file() {
  static std::string path;
  return path;
}

gboolean busy(GSource*, gint* timeout) {
  // Without the file the loop looks again within 20 ms.
  *timeout = 20;
  return access(control_file().c_str(), F_OK) == 0;
}

GSourceFuncs busy_funcs = {
    .prepare = busy,
    .check =
        [](GSource* source) {
          gint timeout = 0;
          return busy(source, &timeout);
        },
    .dispatch = [](GSource*, GSourceFunc, gpointer) -> gboolean {
      g_usleep(40 * 1000);
      return G_SOURCE_CONTINUE;
    },
    .finalize = nullptr,
    .closure_callback = nullptr,
    .closure_marshal = nullptr,
};

__attribute__((constructor)) void load() {
  char exe[4096] = {};
  const ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
  const char* name = length > 0 ? std::strrchr(exe, '/') : nullptr;
  const char* file = std::getenv("QUELLMAR_TEST_BUSY_REDRAW");
  if (name == nullptr || file == nullptr || std::strncmp(name + 1, "quellmar", 8) != 0) return;
  unsetenv("LD_PRELOAD");
  control_file() = file;
  GSource* source = g_source_new(&busy_funcs, sizeof(GSource));
  g_source_set_priority(source, GDK_PRIORITY_REDRAW);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

}  // namespace
