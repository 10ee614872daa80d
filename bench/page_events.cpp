// Events into a real web view: a thread emits 10,000 events per second for
// three seconds through the window's event queue; each main-loop turn hands
// what gathered to the page as one batch, as the desktop shell does. The page
// counts what it receives. Reported: events received (none may be lost), the
// batches it took, and the longest stall of the main loop (a 1 ms timer's
// longest gap). Needs a display: run it under `xvfb-run -a`.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "shell/page_events.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// 10,000 per second makes the producer's step 1,000,000 / 10,000 = 100 µs. The division is in
// integers, so a rate that doesn't divide a million is sent slightly too fast.
constexpr int kPerSecond = 10'000;
constexpr int kSeconds = 3;
constexpr int kEvents = kPerSecond * kSeconds;

// An event counts as received only after its payload has parsed too, since a parse error throws
// before the increment.
constexpr char kPage[] = R"(<!doctype html><html><body><script>
  globalThis.received = 0; globalThis.batches = 0;
  globalThis.__quellmarDeliverEvents = (batch) => {
    const events = JSON.parse(batch);
    globalThis.batches += 1;
    for (const [name, payload] of events) { JSON.parse(payload); globalThis.received += 1; }
  };
</script></body></html>)";

constexpr char kDeliver[] =
    "const deliver = globalThis.__quellmarDeliverEvents;\n"
    "if (typeof deliver === 'function') deliver(batch);";

// The producer thread touches only `events`; the other fields are read and written by the main
// thread, in callbacks or between loop turns.
struct Bench {
  WebKitWebView* view = nullptr;
  quellmar::shell::PageEventQueue events;
  Clock::time_point last_tick = Clock::now();
  double longest_stall_ms = 0;
  std::atomic<bool> loaded{false};
  // -1 means the page hasn't answered yet, which keeps that case apart from an answer of zero.
  long received = -1, batches = 0;
};

// Runs once per scheduling on the main loop and takes all that has gathered, so the batch size
// follows from how busy the loop is.
gboolean deliver(gpointer data) {
  auto* b = static_cast<Bench*>(data);
  auto batch = b->events.take();
  if (batch.events.empty()) return G_SOURCE_REMOVE;
  const std::string text = quellmar::shell::page_event_batch_json(batch.events);
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert_value(&args, "batch", g_variant_new_string(text.c_str()));
  // `g_variant_dict_end` returns a floating reference, so nothing is released here. Without a
  // callback, the next batch doesn't wait for the page to run this one.
  webkit_web_view_call_async_javascript_function(b->view, kDeliver, -1, g_variant_dict_end(&args), nullptr, nullptr,
                                                 nullptr, nullptr, nullptr);
  return G_SOURCE_REMOVE;
}

// The gap includes the timer's own interval: an idle loop shows about 1 ms, a callback that blocks
// for 20 ms shows at least 20.
gboolean tick(gpointer data) {
  auto* b = static_cast<Bench*>(data);
  const auto now = Clock::now();
  b->longest_stall_ms =
      std::max(b->longest_stall_ms, std::chrono::duration<double, std::milli>(now - b->last_tick).count());
  b->last_tick = now;
  return G_SOURCE_CONTINUE;
}

// Only asks: the counts arrive in a later loop turn, so the caller must keep iterating and keep
// `b` alive.
void read_counts(Bench* b) {
  webkit_web_view_evaluate_javascript(
      b->view, "`${globalThis.received} ${globalThis.batches}`", -1, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        auto* b = static_cast<Bench*>(data);
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
        if (value != nullptr) {
          char* text = jsc_value_to_string(value);
          std::sscanf(text, "%ld %ld", &b->received, &b->batches);
          g_free(text);
          g_object_unref(value);
        }
      },
      b);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  Bench b;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  b.view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(b.view));
  gtk_widget_show_all(window);
  g_signal_connect(b.view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     if (event == WEBKIT_LOAD_FINISHED) static_cast<Bench*>(data)->loaded = true;
                   }),
                   &b);
  webkit_web_view_load_html(b.view, kPage, "quellmar://localhost/");
  while (!b.loaded) g_main_context_iteration(nullptr, TRUE);

  g_timeout_add(1, tick, &b);
  // Restarts the measure, or the first tick would count window creation and page load as a stall.
  b.last_tick = Clock::now();
  const auto started = Clock::now();
  std::thread producer([&b] {
    const std::string payload =
        R"({"method":"item/agentMessage/delta","params":{"threadId":"t","turnId":"u","itemId":"m","delta":"a few words"}})";
    auto shared = std::make_shared<const std::string>(payload);
    const auto begin = Clock::now();
    for (int i = 0; i < kEvents; ++i) {
      // Deadlines are counted from `begin`, so a late wake-up doesn't delay later events: event
      // 5,000 is due at 500 ms whatever came before.
      std::this_thread::sleep_until(begin + std::chrono::microseconds(i * (1'000'000 / kPerSecond)));
      // A delivery is scheduled only when `push` returns true. `g_idle_add` may be called from
      // this thread; `deliver` still runs on the main one.
      if (b.events.push("provider-message-codex", shared)) g_idle_add(deliver, &b);
    }
  });
  while (Clock::now() - started < std::chrono::seconds(kSeconds + 1)) g_main_context_iteration(nullptr, FALSE);
  producer.join();
  // Let the page finish, then ask it how much it got.
  for (int attempt = 0; attempt < 50 && b.received < kEvents; ++attempt) {
    // Up to 50 rounds of 100 ms give the page about five seconds to catch up.
    read_counts(&b);
    const auto until = Clock::now() + std::chrono::milliseconds(100);
    while (Clock::now() < until) g_main_context_iteration(nullptr, FALSE);
  }
  std::printf("events sent %d, received by the page %ld, in %ld batches; longest main-loop stall %.1f ms\n", kEvents,
              b.received, b.batches, b.longest_stall_ms);
  // Equality is required, so an event delivered twice fails the run as a lost one does.
  return b.received == kEvents ? 0 : 1;
}
