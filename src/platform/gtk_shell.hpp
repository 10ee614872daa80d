#pragma once
// The desktop shell on GTK 3 and WebKitGTK: one GtkApplication (which also
// makes a second launch hand over to the running instance), the main window
// with its web view, the page served from memory under quellmar://localhost,
// the page's command channel, events to the page, the tray icon and the
// signals that end the process.
//
// Threads: every GTK and WebKit call happens on the main thread. Answers to
// the page's commands and events for it may come from any thread; they all
// travel through one PageEventQueue, in the order they were sent, and reach
// the page in batches handed over by tasks of one MainQueue, drained by two
// GLib sources (see kMainQueueBound).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/event_slices.hpp"
#include "shell/access.hpp"
#include "shell/assets.hpp"
#include "shell/desktop_shell.hpp"
#include "shell/lifecycle.hpp"
#include "shell/main_queue.hpp"
#include "shell/page_calls.hpp"
#include "shell/page_events.hpp"

namespace quellmar::platform {

class Tray;

class GtkShell final : public shell::DesktopShell, public shell::MainWindow, public core::SliceSink {
 public:
  explicit GtkShell(shell::DesktopOptions options);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // ShellHost
  void emit_text(std::string_view name, std::string payload_json) override;
  void emit_shared(std::string_view name, std::shared_ptr<const std::string> payload_json) override;
  void emit_slices(std::string_view name, const std::shared_ptr<const std::string>& owner,
                   std::span<const std::string_view> payloads) override;  // core::SliceSink
  void request_exit(int code) override;
  void request_restart() override;
  std::optional<shell::ClipboardFailure> write_clipboard_text(std::string_view text) override;
  void show_main_window() override;
  void open_file_dialog(shell::FileDialogOptions options, shell::FileDialogDone done) override;

  // DesktopShell
  int run(shell::DesktopServices services) override;
  [[nodiscard]] bool restart_requested() const override { return restart_; }

  /// Why the toolkit could not start, if it could not: the shell is then unusable.
  [[nodiscard]] const std::optional<std::string>& start_failure() const { return start_failure_; }

  /// Runs `task` on the main thread after the tasks posted before it.
  void post(std::function<void()> task) { queue_.post(std::move(task)); }
  [[nodiscard]] GtkWindow* window() const { return window_ ? GTK_WINDOW(window_) : nullptr; }

 private:
  // MainWindow, used by the lifecycle rules.
  [[nodiscard]] bool exists() const override { return window_ != nullptr; }
  [[nodiscard]] bool visible() const override;
  void hide() override;
  void show() override;

  [[nodiscard]] bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  /// Makes the window and its view and starts loading the page; the window
  /// stays hidden.
  void build_window();
  /// Joins the window to the registered application and shows it.
  void open_window();
  void register_addons(updater::UpdaterService& updater);
  /// Sends the answer (encode_reply's text) to the page's message `id`, in
  /// order with the events (any thread).
  void send_reply(std::int64_t id, std::string_view reply);
  void deliver_events();
  /// The page has run a batch of `bytes` handed to it: the next one may go.
  void batch_run(std::size_t bytes);
  /// Ends the event loop after the tasks already queued (a reply still on its
  /// way to the page goes out first).
  void end_loop(int code);

  static void on_activate(GApplication* app, gpointer self);
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self);
  static void on_quit_shortcut(GSimpleAction* action, GVariant* parameter, gpointer self);
  static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer self);
  static void on_view_close(WebKitWebView* view, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session, gpointer self);
  static gboolean on_signal(gpointer self);

  shell::DesktopOptions options_;
  std::thread::id main_thread_;
  shell::MainQueue queue_;
  shell::PageEventQueue page_events_;
  shell::PageBatch delivered_events_;  // the last batch, kept for its room (main thread)
  std::size_t delivered_ = 0;          // how many of its events the page has been handed (main thread)
  int batches_in_page_ = 0;            // batches handed to the page that have not run yet (main thread)
  std::size_t bytes_in_page_ = 0;      // their text (main thread)
  // The page's answer to the last batch is late: the next may go (main thread).
  bool answer_overdue_ = false;
  guint answer_overdue_source_ = 0;                 // makes it late (main thread)
  GSource* queue_sources_[2] = {nullptr, nullptr};  // drain queue_: below the redraw, and above once overdue
  // What WebKit's answer to a batch reaches this object through: it may come
  // after this object is gone.
  std::shared_ptr<GtkShell*> self_;
  std::optional<shell::AssetServer> assets_;
  std::unique_ptr<shell::CommandRouter> router_;
  std::unique_ptr<shell::Lifecycle> lifecycle_;
  std::unique_ptr<Tray> tray_;

  GDBusConnection* session_bus_ = nullptr;  // the connection the application registers on
  GtkApplication* app_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  guint signal_sources_[2] = {0, 0};

  int exit_code_ = 0;
  bool restart_ = false;
  std::optional<std::string> start_failure_;
  bool ending_ = false;
  /// This process is the one instance: its window is open.
  bool primary_ = false;
};

}  // namespace quellmar::platform
