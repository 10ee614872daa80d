#include "platform/gtk_shell.hpp"

#include <fontconfig/fontconfig.h>
#include <glib-unix.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "platform/addons.hpp"
#include "platform/desktop.hpp"
#include "platform/embedded_assets.hpp"
#include "platform/hand_off.hpp"
#include "platform/tray.hpp"
#include "shell/app_commands.hpp"
#include "shell/app_config.hpp"
#include "shell/dispatcher.hpp"

namespace quellmar::platform {
namespace {

namespace config = shell::config;

constexpr char kMessageHandler[] = "quellmar";

// The main queue is drained below the toolkit's redraw and WebKit's own
// dispatch of its processes' messages (G_PRIORITY_HIGH_IDLE). Above them, a
// stream of events (an agent writing thousands of deltas a second) keeps the
// queue's source ready on every turn of the loop, and the loop then never
// reaches WebKit's messages nor paints: the page draws no frame until the
// stream ends. Below them, what gathers meanwhile goes in the next batch.
constexpr gint kMainQueuePriority = GDK_PRIORITY_REDRAW + 10;
// Below the redraw, though, a window whose frames take as long as they come
// (one that repaints all the time) would leave the queue waiting for as long
// as that lasts: seconds without an event in the page, a quit that never
// comes. So once its oldest task has waited kMainQueueBound, the queue is
// drained above the redraw, between two frames: a busy window delays its
// tasks by that much at most, and a flood of tasks takes one turn of the loop
// in that time, leaving the rest to the frames.
constexpr gint kOverduePriority = GDK_PRIORITY_REDRAW - 10;
constexpr std::chrono::milliseconds kMainQueueBound{100};
// The page answers a batch once it has handled it, giving way to its frames
// as it goes; a page whose frames come late answers late. The next batch goes
// after this long all the same, with what gathered meanwhile, so that a late
// answer does not hold the events back; the page handles the batches in the
// order they came. A page that answers late because it is behind a flood of
// events gets no more than kPageBytesInFlight that way: the rest waits here,
// where the queue's bound holds.
constexpr guint kPageAnswerBoundMs = 200;

// The main queue's source: ready while tasks wait in the queue, or, for the
// overdue one, once the oldest of them has waited kMainQueueBound. Each
// drain runs what the queue held then.
struct MainQueueSource {
  GSource source;
  shell::MainQueue* queue;
  bool overdue_only;
};

gboolean main_queue_ready(GSource* source, gint* timeout) {
  const auto* self = reinterpret_cast<MainQueueSource*>(source);
  *timeout = -1;
  const auto since = self->queue->waiting_since();
  if (!since) return FALSE;
  if (!self->overdue_only) return TRUE;
  const auto left = *since + kMainQueueBound - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return TRUE;
  *timeout = static_cast<gint>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
  return FALSE;
}

GSourceFuncs main_queue_funcs = {
    .prepare = main_queue_ready,
    .check =
        [](GSource* source) {
          gint timeout = 0;
          return main_queue_ready(source, &timeout);
        },
    .dispatch = [](GSource* source, GSourceFunc, gpointer) -> gboolean {
      reinterpret_cast<MainQueueSource*>(source)->queue->drain();
      return G_SOURCE_CONTINUE;
    },
    .finalize = nullptr,
    .closure_callback = nullptr,
    .closure_marshal = nullptr,
};

GSource* attach_main_queue_source(shell::MainQueue& queue, bool overdue_only) {
  GSource* source = g_source_new(&main_queue_funcs, sizeof(MainQueueSource));
  auto* self = reinterpret_cast<MainQueueSource*>(source);
  self->queue = &queue;
  self->overdue_only = overdue_only;
  g_source_set_priority(source, overdue_only ? kOverduePriority : kMainQueuePriority);
  g_source_set_name(source, overdue_only ? "quellmar main queue (overdue)" : "quellmar main queue");
  g_source_attach(source, nullptr);
  return source;
}

// The bridge lives in a script world of its own, in the window's top frame
// only: its message handler exists nowhere else, so no subframe (an iframe
// of the page's own origin, of a data: or a blob: address) can post to it.
// The page reaches it through the DOM: at its start the page posts
// "quellmar-bridge" to its own window with one end of a message channel; the
// first such message whose sender is the top frame itself opens the channel,
// and every command crosses that private channel from then on, as [its
// number, its JSON text]. A command's answer does not come back that way: it
// goes to the page among the events, under the command's number (see
// send_reply), so that the page handles answers and events in the order the
// shell sent them. The channel carries back only a message that never reached
// the shell. A mark on the root element tells the page that the bridge is
// there; beside it the bridge states the platform (what get_platform_info
// answers, which never changes while the program runs), so that the page
// starts without asking. The script is a function of that platform (see
// bridge_script).
constexpr char kBridgeWorld[] = "quellmar-bridge";
constexpr char kBridgeScript[] = R"js((platform) => {
  const handler = window.webkit.messageHandlers.quellmar;
  const mark = () => {
    document.documentElement.setAttribute("data-quellmar-platform", JSON.stringify(platform));
    document.documentElement.setAttribute("data-quellmar-bridge", "");
  };
  if (document.documentElement) mark();
  else document.addEventListener("readystatechange", mark, { once: true });
  let claimed = false;
  window.addEventListener("message", (event) => {
    if (claimed || event.source !== window || event.data !== "quellmar-bridge" || event.ports.length !== 1) return;
    claimed = true;
    const port = event.ports[0];
    port.onmessage = ({ data }) => {
      if (!Array.isArray(data) || data.length !== 2 || !Number.isSafeInteger(data[0]) || typeof data[1] !== "string") {
        return;
      }
      const [id, text] = data;
      let message;
      try {
        message = JSON.parse(text);
      } catch {
        port.postMessage([id, false, "invalid command message"]);
        return;
      }
      handler
        .postMessage([id, message])
        .catch((error) => port.postMessage([id, false, String(error && error.message ? error.message : error)]));
    };
  });
})js";

// The bridge's script called with the platform, written as JSON (a
// JavaScript expression of the same value).
std::string bridge_script() { return std::string("(") + kBridgeScript + ")(" + shell::platform_info().dump() + ");"; }

// The page's font stack names the system faces of macOS and Windows
// (ui-sans-serif, -apple-system, BlinkMacSystemFont, "Segoe UI") between its
// first choice and the generic family. No Linux system has them, yet WebKit
// asks fontconfig for each one at every size and weight the page draws, and
// walks them all again for text the first face lacks (all Chinese text): a
// hundred lookups before the main screen is laid out, some 100 ms of it. Here
// the stack is what those names come to on Linux anyway: the first choice
// when it is installed, else the system's sans-serif. The monospaced stack
// (--font-mono, for paths and code; the conversation header shows one) names
// only macOS faces before monospace, and costs a lookup per name at each size
// the same way: here it is monospace alone.
//
// Chinese text comes from fontconfig's fallback for the characters, which
// picks a face by coverage alone and may pick the regular face of a family
// whose bold it never considers; with synthesised bold off, bold Chinese is
// then drawn regular. So the stack names, before the generic family, the
// installed faces that cover the page's language (Simplified Chinese) and have
// a real bold weight, in fontconfig's order of preference.
constexpr char kFirstChoiceFace[] = "Inter";
constexpr char kPageLanguage[] = "zh-cn";

std::vector<std::string> bold_cjk_families() {
  std::vector<std::string> families;
  FcPattern* wanted =
      FcPatternBuild(nullptr, FC_FAMILY, FcTypeString, "sans-serif", FC_WEIGHT, FcTypeInteger, FC_WEIGHT_BOLD, nullptr);
  FcLangSet* language = FcLangSetCreate();
  FcLangSetAdd(language, reinterpret_cast<const FcChar8*>(kPageLanguage));
  FcPatternAddLangSet(wanted, FC_LANG, language);
  FcConfigSubstitute(nullptr, wanted, FcMatchPattern);
  FcDefaultSubstitute(wanted);
  FcResult result = FcResultNoMatch;
  FcFontSet* sorted = FcFontSort(nullptr, wanted, FcTrue, nullptr, &result);
  for (int i = 0; sorted != nullptr && i < sorted->nfont; ++i) {
    FcPattern* face = sorted->fonts[i];
    FcChar8* family = nullptr;
    int weight = 0;
    FcLangSet* covers = nullptr;
    if (FcPatternGetString(face, FC_FAMILY, 0, &family) != FcResultMatch ||
        FcPatternGetInteger(face, FC_WEIGHT, 0, &weight) != FcResultMatch || weight < FC_WEIGHT_BOLD ||
        FcPatternGetLangSet(face, FC_LANG, 0, &covers) != FcResultMatch ||
        FcLangSetHasLang(covers, reinterpret_cast<const FcChar8*>(kPageLanguage)) != FcLangEqual) {
      continue;
    }
    std::string name(reinterpret_cast<const char*>(family));
    // A family name is written as a CSS string: one with a quote or a
    // backslash is left out rather than escaped.
    if (name.find_first_of("\"\\\n") != std::string::npos) continue;
    if (std::find(families.begin(), families.end(), name) == families.end()) families.push_back(std::move(name));
  }
  if (sorted != nullptr) FcFontSetDestroy(sorted);
  FcLangSetDestroy(language);
  FcPatternDestroy(wanted);
  return families;
}

std::string linux_font_stack_rule() {
  FcPattern* pattern = FcPatternBuild(nullptr, FC_FAMILY, FcTypeString, kFirstChoiceFace, nullptr);
  FcObjectSet* family_only = FcObjectSetBuild(FC_FAMILY, nullptr);
  FcFontSet* faces = FcFontList(nullptr, pattern, family_only);
  const bool installed = faces != nullptr && faces->nfont > 0;
  if (faces != nullptr) FcFontSetDestroy(faces);
  FcObjectSetDestroy(family_only);
  FcPatternDestroy(pattern);
  std::string stack = installed ? std::string(kFirstChoiceFace) + ", " : std::string();
  for (const std::string& family : bold_cjk_families()) stack += "\"" + family + "\", ";
  return ":root { font-family: " + stack + "sans-serif !important; --font-mono: monospace !important; }";
}

// The page's event entry (see ui/native/shell.ts): one call per batch of
// events, done when the promise it returns settles. The batch is an argument
// of the function, never part of its text, so no payload can change what runs.
constexpr char kDeliverEvents[] =
    "const deliver = globalThis.__quellmarDeliverEvents;\n"
    "if (typeof deliver === 'function') return deliver(batch);";

// The payload text one call to the page carries at most (a single larger
// event goes alone): reading it and starting on it takes the page a few
// milliseconds.
constexpr std::size_t kPageCallBytes = 256 * 1024;
constexpr std::size_t kPageBytesInFlight = 4 * kPageCallBytes;

// A batch in the page: who its answer goes to, and its size.
struct InPage {
  std::weak_ptr<GtkShell*> owner;
  std::size_t bytes;
};

std::string page_url() {
  return std::string(config::kScheme) + "://" + std::string(config::kHost) + "/" + std::string(config::kMainWindow.url);
}

// The page's number of a message the bridge sent as [number, message]: an
// integer a JavaScript number holds exactly. Nothing for any other shape.
std::optional<std::int64_t> message_number(JSCValue* value) {
  if (!jsc_value_is_array(value)) return std::nullopt;
  JSCValue* number = jsc_value_object_get_property_at_index(value, 0);
  std::optional<std::int64_t> id;
  if (jsc_value_is_number(number)) {
    constexpr double kMaxExact = 9007199254740991.0;  // 2^53 - 1
    const double n = jsc_value_to_double(number);
    if (std::isfinite(n) && n == std::trunc(n) && std::fabs(n) <= kMaxExact) id = static_cast<std::int64_t>(n);
  }
  g_object_unref(number);
  return id;
}

// Without a GPU render node, GL is Mesa's software rasteriser, and WebKit's
// GPU painting has it compile a shader for every kind of paint the page uses
// (rounded clips, shadows, gradients, text): our window's web process grows
// by some 60 MiB in its first seconds, and the first screen comes later,
// where painting on the CPU costs neither. Layers are still composited
// through GL. The web process inherits the environment, so this runs before
// WebKit or any thread of ours starts; a value the person set is kept.
void paint_on_cpu_without_gpu() {
  if (g_getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING") != nullptr) return;
  std::error_code absent;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", absent)) {
    if (entry.path().filename().string().starts_with("renderD")) return;
  }
  g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
}

// Whether another instance holds the application's name on the session bus.
// The connection is the one the application registers on later. Without a
// bus this process is taken to be the only instance.
bool name_has_owner(GDBusConnection* bus, std::string_view name) {
  if (bus == nullptr) return false;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", std::string(name).c_str()),
                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

bool opens_outside(const char* uri) {
  return shell::judge_navigation(uri ? uri : "") == shell::NavigationVerdict::open_outside;
}

}  // namespace

GtkShell::GtkShell(shell::DesktopOptions options)
    : options_(options),
      main_thread_(std::this_thread::get_id()),
      // The queue's sources see the tasks at the loop's next turn; a loop
      // asleep in its poll is woken for them.
      queue_([] { g_main_context_wakeup(nullptr); }),
      self_(std::make_shared<GtkShell*>(this)) {
  queue_sources_[0] = attach_main_queue_source(queue_, false);
  queue_sources_[1] = attach_main_queue_source(queue_, true);
  // WebKit keeps the page's storage under the program's name; this makes it
  // the application identifier, beside the application's own data.
  g_set_prgname(std::string(config::kIdentifier).c_str());
  paint_on_cpu_without_gpu();
  g_set_application_name(std::string(config::kProductName).c_str());
  assets_.emplace(embedded_assets());
  // Unless another instance already runs, the view is made and its page
  // starts loading now, before the runtime, the application state and the
  // application's registration on the session bus: WebKit's processes start
  // meanwhile. The window shows once registration has made this process the
  // one instance.
  session_bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!name_has_owner(session_bus_, config::kIdentifier)) {
    if (!gtk_init_check(nullptr, nullptr)) {
      // GTK's own words for it, which gtk_init would print before exiting.
      const char* display = gdk_get_display_arg_name();
      if (display == nullptr) display = g_getenv("DISPLAY");
      start_failure_ = std::string("cannot open display: ") + (display != nullptr ? display : "");
      return;
    }
    build_window();
  }
}

GtkShell::~GtkShell() {
  // WebKit answers the batch still in the page with the view's end, later.
  self_.reset();
  // Replies and events still queued go nowhere now; running them releases
  // what they hold.
  while (queue_.drain()) {
  }
  for (GSource* source : queue_sources_) {
    g_source_destroy(source);
    g_source_unref(source);
  }
  if (answer_overdue_source_ != 0) g_source_remove(answer_overdue_source_);
  // An exit asked for after the loop ended must not find this object later.
  while (g_idle_remove_by_data(this)) {
  }
  tray_.reset();
  for (guint source : signal_sources_) {
    if (source != 0) g_source_remove(source);
  }
  if (window_ != nullptr) gtk_widget_destroy(window_);
  if (context_ != nullptr) g_object_unref(context_);
  if (app_ != nullptr) g_object_unref(app_);
  if (session_bus_ != nullptr) g_object_unref(session_bus_);
}

int GtkShell::run(shell::DesktopServices services) {
  shell::Dispatcher& dispatcher = services.dispatcher;
  lifecycle_ = std::make_unique<shell::Lifecycle>(services.exit_allowed, *this, *this);
  router_ = std::make_unique<shell::CommandRouter>(
      shell::AccessTable::application(), [&dispatcher](std::string_view name, Json args, shell::CallReply reply,
                                                       bool bytes, shell::ArgumentRefusals refused) {
        return dispatcher.invoke(name, std::move(args), std::move(reply), bytes, std::move(refused));
      });
  register_addons(services.updater);

  app_ = gtk_application_new(std::string(config::kIdentifier).c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(app_, "activate", G_CALLBACK(on_activate), this);

  // SIGINT and SIGTERM end the process cleanly (windows closed, tasks
  // stopped, agent children killed) without asking the page.
  signal_sources_[0] = g_unix_signal_add(SIGINT, on_signal, this);
  signal_sources_[1] = g_unix_signal_add(SIGTERM, on_signal, this);

  // Our own options are read by `run`; GApplication sees none of them.
  char* args[] = {const_cast<char*>("quellmar"), nullptr};
  const int status = g_application_run(G_APPLICATION(app_), 1, args);
  return status != 0 ? status : exit_code_;
}

void GtkShell::on_activate(GApplication*, gpointer self_ptr) {
  auto* self = static_cast<GtkShell*>(self_ptr);
  if (!self->primary_) {
    self->primary_ = true;
    // The other instance seen at start may have ended before this one
    // registered.
    if (self->window_ == nullptr) self->build_window();
    self->open_window();
    return;
  }
  // A later activation is a second launch of the program: a hidden window is
  // shown, and one that is open but covered or on another workspace is
  // brought to the front.
  if (self->visible()) {
    gtk_window_present(GTK_WINDOW(self->window_));
    return;
  }
  self->lifecycle_->reopen(false);
}

void GtkShell::build_window() {
  context_ = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context_, std::string(config::kScheme).c_str(), on_scheme_request, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(config::kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(config::kScheme).c_str());
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
                   G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, kBridgeWorld);
  WebKitUserScript* bridge =
      webkit_user_script_new_for_world(bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content,
                                       "is-controlled-by-automation", options_.automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // Under automation the page's console (content-security reports among it)
  // goes to the standard streams, where the window tests read it.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, options_.automation ? TRUE : FALSE);

  const auto& bg = config::kMainWindow.background;
  const GdkRGBA background{bg.r / 255.0, bg.g / 255.0, bg.b / 255.0, bg.a / 255.0};
  webkit_web_view_set_background_color(view_, &background);
  g_signal_connect(view_, "close", G_CALLBACK(on_view_close), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);

  // The window joins the application once it is registered (in open_window).
  window_ = GTK_WIDGET(g_object_new(GTK_TYPE_APPLICATION_WINDOW, nullptr));
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, std::string(config::kMainWindow.title).c_str());
  gtk_window_set_default_size(window, config::kMainWindow.width, config::kMainWindow.height);
  GdkGeometry hints{};
  hints.min_width = config::kMainWindow.min_width;
  hints.min_height = config::kMainWindow.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (config::kMainWindow.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  if (GdkPixbuf* icon = load_window_icon()) {
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
  }
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  webkit_web_view_load_uri(view_, page_url().c_str());

  // Looked up while WebKit's processes start (fontconfig reads its
  // configuration first, some milliseconds). Added after the load has begun,
  // the sheet still holds from the page's first style: the page's HTML is
  // answered on this thread, so not before this returns.
  WebKitUserStyleSheet* fonts =
      webkit_user_style_sheet_new(linux_font_stack_rule().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                  WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
  webkit_user_content_manager_add_style_sheet(webkit_web_view_get_user_content_manager(view_), fonts);
  webkit_user_style_sheet_unref(fonts);
}

void GtkShell::open_window() {
  gtk_window_set_application(GTK_WINDOW(window_), app_);
  // The desktop's quit shortcut: an ordinary exit request, held back and
  // reported to the page like the tray's quit, since closing the window only
  // hides it.
  GSimpleAction* quit = g_simple_action_new("quit", nullptr);
  g_signal_connect(quit, "activate", G_CALLBACK(on_quit_shortcut), this);
  g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(quit));
  g_object_unref(quit);
  const char* const quit_accels[] = {"<Primary>q", nullptr};
  gtk_application_set_accels_for_action(app_, "app.quit", quit_accels);
  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));
  tray_ = std::make_unique<Tray>(*lifecycle_);
}

void GtkShell::register_addons(updater::UpdaterService& updater) {
  // The add-ons this shell has; the mobile ones are granted but absent.
  for (const char* addon : {"core", "dialog", "fs", "opener", "updater"}) router_->register_addon(addon);
  add_addon_operations(*router_, *this, updater);
}

// ---- the page's origin ------------------------------------------------------

void GtkShell::on_scheme_request(WebKitURISchemeRequest* request, gpointer self_ptr) {
  auto* self = static_cast<GtkShell*>(self_ptr);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!shell::is_own_page_url(uri ? uri : "")) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown address %s", uri ? uri : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto answer = self->assets_->respond(path ? path : "/");
  if (!answer) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, answer.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* body = new std::string(std::move(answer->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");

  std::string type = answer->content_type;
  if (type.starts_with("text/")) type += "; charset=utf-8";
  // WebKit ignores set_content_type once headers are given, so the type goes
  // into the headers as well.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  if (answer->content_security_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy", answer->content_security_policy->c_str());
  }
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// ---- commands ---------------------------------------------------------------

gboolean GtkShell::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                     gpointer self_ptr) {
  auto* self = static_cast<GtkShell*>(self_ptr);
  // Two launches at once may both start their page before registering; the
  // one that then hands over to the other and ends serves no commands.
  if (!self->primary_) return FALSE;
  const std::optional<std::int64_t> id = message_number(value);
  if (!id) {
    webkit_script_message_reply_return_error_message(reply, "invalid command message");
    return TRUE;
  }
  // Whatever the page sent becomes JSON text; a value that has none
  // (undefined, a function) arrives as empty text and is refused.
  JSCValue* message = jsc_value_object_get_property_at_index(value, 1);
  char* json = jsc_value_to_json(message, 0);
  g_object_unref(message);
  std::string text = json ? json : "";
  g_free(json);

  // The bridge learns at once that the message arrived; its answer follows
  // among the events.
  JSCValue* received = jsc_value_new_undefined(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, received);
  g_object_unref(received);

  const char* uri = self->view_ ? webkit_web_view_get_uri(self->view_) : nullptr;
  const shell::CallSite site{config::kMainWindow.label, shell::is_own_page_url(uri ? uri : "")};
  self->router_->handle_message(text, site, [self, id = *id](bool ok, std::string payload) {
    self->send_reply(id, shell::encode_reply(ok, payload));
  });
  return TRUE;
}

void GtkShell::send_reply(std::int64_t id, std::string_view reply) {
  // Written here, on the answering thread; the batch takes it as it is.
  auto entry = std::make_shared<const std::string>(shell::page_reply_entry(id, reply));
  if (page_events_.push_reply(std::move(entry))) post([this] { deliver_events(); });
}

// ---- events -------------------------------------------------------------------

void GtkShell::emit_text(std::string_view name, std::string payload_json) {
  emit_shared(name, std::make_shared<const std::string>(std::move(payload_json)));
}

void GtkShell::emit_shared(std::string_view name, std::shared_ptr<const std::string> payload_json) {
  if (!core::is_valid_event_name(name)) {
    std::fprintf(stderr, "refused event with invalid name: %.*s\n", static_cast<int>(name.size()), name.data());
    return;
  }
  // Events gather in their own bounded queue, with the commands' answers;
  // one task on the main queue hands over all that gathered.
  if (page_events_.push(name, std::move(payload_json))) post([this] { deliver_events(); });
}

void GtkShell::emit_slices(std::string_view name, const std::shared_ptr<const std::string>& owner,
                           std::span<const std::string_view> payloads) {
  if (!core::is_valid_event_name(name)) {
    std::fprintf(stderr, "refused event with invalid name: %.*s\n", static_cast<int>(name.size()), name.data());
    return;
  }
  if (page_events_.push_slices(name, owner, payloads)) post([this] { deliver_events(); });
}

void GtkShell::deliver_events() {
  // One batch in the page at a time: what comes meanwhile gathers into the
  // next. Each batch is a message to the web process, whose loop handles its
  // messages before it draws; batches sent as fast as an agent streams would
  // leave it no turn to draw a frame until the stream ends. The page answers
  // the call once it has handled the batch, giving way to its frames as it
  // goes; what gathered in that time goes in calls of a bounded size. An
  // answer later than kPageAnswerBoundMs lets the next batch go without it.
  if (batches_in_page_ > 0 && (!answer_overdue_ || bytes_in_page_ >= kPageBytesInFlight)) return;
  shell::PageBatch& batch = delivered_events_;
  if (delivered_ == batch.events.size()) {
    page_events_.take(batch);
    delivered_ = 0;
  }
  const auto rest = std::span<const shell::PageEvent>(batch.events).subspan(delivered_);
  const std::size_t count = shell::page_call_size(rest, kPageCallBytes);
  const std::string text = shell::page_event_batch_json(rest.first(count));
  delivered_ += count;
  // The texts go as soon as the batch has been written; the vectors' room stays.
  const auto drop_batch = [&] {
    batch.clear();
    delivered_ = 0;
  };
  if (delivered_ == batch.events.size()) drop_batch();
  if (view_ == nullptr || count == 0) return drop_batch();
  // Only the application's own page receives events.
  const char* uri = webkit_web_view_get_uri(view_);
  if (!shell::is_own_page_url(uri ? uri : "")) return drop_batch();
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert_value(&args, "batch", g_variant_new_string(text.c_str()));
  ++batches_in_page_;
  bytes_in_page_ += text.size();
  answer_overdue_ = false;
  if (answer_overdue_source_ != 0) g_source_remove(answer_overdue_source_);
  answer_overdue_source_ = g_timeout_add_full(
      kOverduePriority, kPageAnswerBoundMs,
      [](gpointer self_ptr) -> gboolean {
        auto* self = static_cast<GtkShell*>(self_ptr);
        self->answer_overdue_source_ = 0;
        self->answer_overdue_ = true;
        self->deliver_events();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  webkit_web_view_call_async_javascript_function(
      view_, kDeliverEvents, -1, g_variant_dict_end(&args), nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<InPage> batch(static_cast<InPage*>(data));
        // A batch that failed (the page was leaving or threw) has run as far
        // as it will: the next one goes all the same.
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
        if (value != nullptr) g_object_unref(value);
        if (error != nullptr) g_error_free(error);
        if (const auto self = batch->owner.lock()) (*self)->batch_run(batch->bytes);
      },
      new InPage{self_, text.size()});
}

void GtkShell::batch_run(std::size_t bytes) {
  bytes_in_page_ -= bytes;
  if (--batches_in_page_ == 0) {
    answer_overdue_ = false;
    if (answer_overdue_source_ != 0) g_source_remove(answer_overdue_source_);
    answer_overdue_source_ = 0;
  }
  deliver_events();
}

// ---- exit, restart, window --------------------------------------------------------

void GtkShell::request_exit(int code) {
  if (!on_main_thread()) {
    post([this, code] { request_exit(code); });
    return;
  }
  if (!lifecycle_ || !lifecycle_->exit_requested(code)) return;
  // An exit carrying the restart code is a restart asked for off the main
  // thread: the program starts again once the loop has ended.
  if (code == shell::kRestartExitCode) {
    restart_ = true;
    code = 0;
  }
  end_loop(code);
}

void GtkShell::request_restart() {
  if (!on_main_thread()) {
    post([this] { request_restart(); });
    return;
  }
  restart_ = true;
  end_loop(0);
}

void GtkShell::end_loop(int code) {
  if (ending_) return;
  ending_ = true;
  exit_code_ = code;
  // Above the redraw: a window that repaints all the time does not hold the
  // quit back.
  g_idle_add_full(
      kOverduePriority,
      [](gpointer self) -> gboolean {
        g_application_quit(G_APPLICATION(static_cast<GtkShell*>(self)->app_));
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

gboolean GtkShell::on_signal(gpointer self_ptr) {
  static_cast<GtkShell*>(self_ptr)->end_loop(0);
  return G_SOURCE_CONTINUE;
}

void GtkShell::on_quit_shortcut(GSimpleAction*, GVariant*, gpointer self_ptr) {
  static_cast<GtkShell*>(self_ptr)->request_exit(0);
}

gboolean GtkShell::on_delete(GtkWidget*, GdkEvent*, gpointer self_ptr) {
  auto* self = static_cast<GtkShell*>(self_ptr);
  return self->lifecycle_->close_requested(config::kMainWindow.label) ? TRUE : FALSE;
}

void GtkShell::on_view_close(WebKitWebView*, gpointer self_ptr) {
  // The page (window.close()) or a WebDriver session asked to close the
  // window: the same rule as the window's close button.
  static_cast<GtkShell*>(self_ptr)->lifecycle_->close_requested(config::kMainWindow.label);
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const guint modifiers = webkit_navigation_action_get_modifiers(action);
  const bool link_click = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                          (link_click && (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0);
  // A link meant for a new window (target "_blank", or Ctrl/Shift held)
  // opens with the system's handler when it is a web, mail or phone address;
  // the window never opens a second page.
  if (new_window && (modifiers & (GDK_META_MASK | GDK_MOD1_MASK)) == 0) {
    if (opens_outside(uri)) (void)open_with_desktop(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // In place, the window only ever shows the application's own pages (and
  // frames inside them hold in-page documents): an outside address goes to
  // the system's handler instead, anything else nowhere. Frames cannot load
  // outside addresses at all (the page's policy), so an outside address here
  // is the window's own navigation.
  switch (shell::judge_navigation(uri ? uri : "")) {
    case shell::NavigationVerdict::stay:
    case shell::NavigationVerdict::in_page:
      return FALSE;
    case shell::NavigationVerdict::open_outside:
      (void)open_with_desktop(uri);
      break;
    case shell::NavigationVerdict::refuse:
      break;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void GtkShell::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  // The window's page may still replace itself with an in-page document (a
  // blob: or data: address is fine for a frame, never for the window); the
  // view only names the new address once it is committed, so the
  // application's page is loaded again in its place. It gets no events and
  // no commands meanwhile (both check the window's address).
  if (event != WEBKIT_LOAD_COMMITTED) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (shell::is_own_page_url(uri ? uri : "")) return;
  webkit_web_view_stop_loading(view);
  webkit_web_view_load_uri(view, page_url().c_str());
}

void GtkShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self_ptr) {
  auto* self = static_cast<GtkShell*>(self_ptr);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(config::kProductName).c_str());
  webkit_application_info_set_version(info, config::kPackage.major, config::kPackage.minor, config::kPackage.patch);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The session drives our one window; it never gets a second.
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                     return static_cast<GtkShell*>(self)->view_;
                   }),
                   self);
}

std::optional<shell::ClipboardFailure> GtkShell::write_clipboard_text(std::string_view text) {
  using Step = shell::ClipboardFailure::Step;
  if (!on_main_thread()) return shell::ClipboardFailure{Step::access, "not on the main thread"};
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (clipboard == nullptr) return shell::ClipboardFailure{Step::access, "no clipboard on this display"};
  if (text.size() > static_cast<std::size_t>(G_MAXINT)) return shell::ClipboardFailure{Step::write, "text too long"};
  gtk_clipboard_clear(clipboard);
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  return std::nullopt;
}

void GtkShell::show_main_window() {
  if (!on_main_thread()) {
    post([this] { show_main_window(); });
    return;
  }
  if (lifecycle_) lifecycle_->show_main_window();
}

bool GtkShell::visible() const { return window_ != nullptr && gtk_widget_get_visible(window_); }

void GtkShell::hide() { gtk_widget_hide(window_); }

void GtkShell::show() {
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_deiconify(window);
  gtk_widget_show(window_);
  gtk_window_present(window);
}

Result<std::unique_ptr<shell::DesktopShell>> create_desktop_shell(const shell::DesktopOptions& options) {
  auto shell = std::make_unique<GtkShell>(options);
  if (auto failure = shell->start_failure()) return Error{*failure};
  return std::unique_ptr<shell::DesktopShell>(std::move(shell));
}

}  // namespace quellmar::platform
