// The login manager's inhibitor interface on the session bus, for window tests
// that point the program's system bus at it (DBUS_SYSTEM_BUS_ADDRESS):
//   fake_logind        owns org.freedesktop.login1, prints "ready" once it does
// Inhibit(what, who, why, mode) hands out one end of a pipe and keeps the
// other; an inhibition counts as held until its end is closed, as logind
// counts it. ListInhibitors() lists the held ones (what, who, why, mode, uid,
// pid), so a test reads from outside what the program holds.

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="Inhibit">
      <arg type="s" name="what" direction="in"/>
      <arg type="s" name="who" direction="in"/>
      <arg type="s" name="why" direction="in"/>
      <arg type="s" name="mode" direction="in"/>
      <arg type="h" name="pipe_fd" direction="out"/>
    </method>
    <method name="ListInhibitors">
      <arg type="a(ssssuu)" name="inhibitors" direction="out"/>
    </method>
  </interface>
</node>)xml";

struct Inhibition {
  std::string what, who, why, mode;
  int kept_end;
};

std::vector<Inhibition> inhibitions;

// Drops the inhibitions whose other end has been closed.
void forget_released() {
  std::vector<Inhibition> held;
  for (const auto& inhibition : inhibitions) {
    pollfd watch{inhibition.kept_end, POLLIN, 0};
    if (poll(&watch, 1, 0) > 0 && (watch.revents & (POLLHUP | POLLERR)) != 0) {
      close(inhibition.kept_end);
    } else {
      held.push_back(inhibition);
    }
  }
  inhibitions = std::move(held);
}

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
             GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, "Inhibit") == 0) {
    const gchar *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
    g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
    int ends[2];
    if (pipe(ends) != 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "pipe");
      return;
    }
    inhibitions.push_back({what, who, why, mode, ends[0]});
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&ends[1], 1);  // takes the handed-out end
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), fds);
    g_object_unref(fds);
    return;
  }
  forget_released();
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(ssssuu)"));
  for (const auto& i : inhibitions) {
    g_variant_builder_add(&list, "(ssssuu)", i.what.c_str(), i.who.c_str(), i.why.c_str(), i.mode.c_str(),
                          static_cast<guint32>(getuid()), 0u);
  }
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ssssuu))", &list));
}

}  // namespace

int main() {
  GError* error = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  GDBusConnection* bus = node != nullptr ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error) : nullptr;
  if (bus == nullptr) {
    std::fprintf(stderr, "fake_logind: %s\n", error != nullptr ? error->message : "no bus");
    return 1;
  }
  static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
  if (g_dbus_connection_register_object(bus, "/org/freedesktop/login1", node->interfaces[0], &vtable, nullptr, nullptr,
                                        &error) == 0) {
    std::fprintf(stderr, "fake_logind: %s\n", error->message);
    return 1;
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name_on_connection(
      bus, "org.freedesktop.login1", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer) {
        std::printf("ready\n");
        std::fflush(stdout);
      },
      [](GDBusConnection*, const gchar*, gpointer data) { g_main_loop_quit(static_cast<GMainLoop*>(data)); }, loop,
      nullptr);
  g_main_loop_run(loop);
  return 0;
}
