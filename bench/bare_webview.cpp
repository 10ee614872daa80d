// The floor of the start-up benchmark: a GTK window holding one WebKit view
// that loads a small page, nothing else. The page sets the performance mark
// "bare:ready" when its script runs. With --automation it accepts a
// WebKitWebDriver session, as the program does, so bench/startup.mjs reads
// both the same way. With --page FILE it loads that file instead (the React
// floor of bench/startup.mjs).
//
// Not a Google Benchmark executable: bench/CMakeLists.txt builds it apart.

#include <cstring>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

constexpr const char* kPage = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Bare</title>
<style>body{font-family:sans-serif;margin:2rem}</style></head>
<body><h1>Ready</h1><p>A small page in a bare view.</p>
<script>performance.mark("bare:ready");</script></body></html>)";

WebKitWebView* view = nullptr;

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer) -> WebKitWebView* { return view; }), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  bool automation = false;
  const char* page = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) automation = true;
    if (std::strcmp(argv[i], "--page") == 0 && i + 1 < argc) page = argv[++i];
  }
  gtk_init(&argc, &argv);

  WebKitWebContext* context = webkit_web_context_new();
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "is-controlled-by-automation",
                                      automation ? TRUE : FALSE, nullptr));

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  if (page != nullptr) {
    gchar* uri = g_filename_to_uri(page, nullptr, nullptr);
    if (uri == nullptr) return 2;
    webkit_web_view_load_uri(view, uri);
    g_free(uri);
  } else {
    webkit_web_view_load_html(view, kPage, "about:blank");
  }
  gtk_widget_show_all(window);
  gtk_main();
  g_object_unref(context);
  return 0;
}
