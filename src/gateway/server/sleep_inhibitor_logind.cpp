/*
 * Asks logind over the system bus for a sleep lock and wraps the descriptor it hands back in a
 * hold that closes it on destruction. The Inhibit call waits at most five seconds for its reply.
 * The GLib objects taken on the way are released before acquire() returns, on failure as on
 * success.
 */
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <string>

#include "gateway/server/sleep_inhibitor.hpp"

namespace quellmar::gateway {

namespace {

class FdHold final : public SleepHold {
 public:
  explicit FdHold(int fd) : fd_(fd) {}
  ~FdHold() override { ::close(fd_); }

 private:
  int fd_;
};

// Takes over the error and frees it. Null is allowed and gives "unknown error", as when a reply
// comes without a descriptor list.
std::string take_message(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

class LogindInhibitor final : public SleepInhibitor {
 public:
  Result<std::unique_ptr<SleepHold>> acquire() override {
    const std::string refused = "系统拒绝防休眠请求: ";
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (bus == nullptr) return Error{refused + take_message(error)};
    GVariant* args = g_variant_new("(ssss)", "sleep", "Quellmar", kSleepHoldReason, "block");
    if (args == nullptr) {
      g_object_unref(bus);
      return Error{"无法创建系统防休眠断言"};
    }
    GUnixFDList* fds = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit", args,
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &fds, nullptr, &error);
    g_object_unref(bus);
    if (reply == nullptr) return Error{refused + take_message(error)};
    // The reply carries an index into the descriptor list, not a descriptor.
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    int fd = -1;
    if (fds != nullptr) {
      // The getter returns a duplicate, which stays open when the list is released and closes its
      // own.
      fd = g_unix_fd_list_get(fds, index, &error);
      g_object_unref(fds);
    }
    if (fd < 0) return Error{refused + take_message(error)};
    return std::unique_ptr<SleepHold>(std::make_unique<FdHold>(fd));
  }
};

}  // namespace

std::shared_ptr<SleepInhibitor> logind_sleep_inhibitor() { return std::make_shared<LogindInhibitor>(); }

}  // namespace quellmar::gateway
