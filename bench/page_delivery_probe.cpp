// Loaded into the application by bench/page_delivery.mjs (LD_PRELOAD); a
// part of that benchmark only, never of the application.
//
//  - The UI process's main loop: a 1 ms timer at default priority (the
//    priority of the shell's own main-queue tasks) notes the longest gap
//    between two of its turns. Every 100 ms of wall time one line goes to
//    the file named by QUELLMAR_BENCH_PROBE_LOG:
//      <wall clock, ms since the epoch> <longest gap in µs> <timer turns>
//      <batches the shell handed over> <script calls made for them>
//  - With QUELLMAR_BENCH_ONE_CALL_PER_EVENT=1 every batch the shell hands to
//    the web view is split into one script call per event, through the
//    page's single-event entry: the way events reached the page before they
//    were batched (every event its own call, all of one main-loop turn made
//    in a row), so both roads can be measured on the same build.
//
// LD_PRELOAD is taken out of the environment at load, so the agents and the
// web processes the application starts run without this library; in any
// program but the application it does nothing.

#include <dlfcn.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

namespace {

using CallFunction = void (*)(WebKitWebView*, const char*, gssize, GVariant*, const char*, const char*, GCancellable*,
                              GAsyncReadyCallback, gpointer);

constexpr char kOneEvent[] =
    "const deliver = globalThis.__quellmarDeliverEvent;\n"
    "if (typeof deliver === 'function') deliver(name, payload);";

struct Probe {
  FILE* log = nullptr;
  bool one_call_per_event = false;
  gint64 last_turn = 0;    // monotonic µs
  gint64 slice_start = 0;  // wall clock µs
  gint64 longest_gap = 0;  // µs, this slice
  long turns = 0;
  long batches = 0;
  long calls = 0;
};

Probe probe;

CallFunction real_call() {
  static auto real = reinterpret_cast<CallFunction>(dlsym(RTLD_NEXT, "webkit_web_view_call_async_javascript_function"));
  return real;
}

gboolean on_turn(gpointer) {
  const gint64 now = g_get_monotonic_time();
  if (probe.last_turn != 0 && now - probe.last_turn > probe.longest_gap) probe.longest_gap = now - probe.last_turn;
  probe.last_turn = now;
  ++probe.turns;
  const gint64 wall = g_get_real_time();
  if (wall - probe.slice_start >= 100'000) {
    std::fprintf(probe.log, "%lld %lld %ld %ld %ld\n", static_cast<long long>(wall / 1000),
                 static_cast<long long>(probe.longest_gap), probe.turns, probe.batches, probe.calls);
    std::fflush(probe.log);
    probe.slice_start = wall;
    probe.longest_gap = 0;
    probe.turns = probe.batches = probe.calls = 0;
  }
  return G_SOURCE_CONTINUE;
}

__attribute__((constructor)) void start_probe() {
  unsetenv("LD_PRELOAD");
  // The WebDriver is started with the same environment: only the
  // application is measured.
  if (std::strcmp(program_invocation_short_name, "quellmar") != 0) return;
  const char* path = std::getenv("QUELLMAR_BENCH_PROBE_LOG");
  if (path == nullptr || (probe.log = std::fopen(path, "we")) == nullptr) return;
  const char* split = std::getenv("QUELLMAR_BENCH_ONE_CALL_PER_EVENT");
  probe.one_call_per_event = split != nullptr && std::strcmp(split, "1") == 0;
  probe.slice_start = g_get_real_time();
  // Attached to the default context, which the application's loop runs.
  g_timeout_add_full(G_PRIORITY_DEFAULT, 1, on_turn, nullptr, nullptr);
}

}  // namespace

extern "C" void webkit_web_view_call_async_javascript_function(WebKitWebView* view, const char* body, gssize length,
                                                               GVariant* arguments, const char* world,
                                                               const char* source_uri, GCancellable* cancellable,
                                                               GAsyncReadyCallback callback, gpointer user_data) {
  const bool batch = body != nullptr && std::strstr(body, "__quellmarDeliverEvents") != nullptr;
  if (!batch || probe.log == nullptr) {
    real_call()(view, body, length, arguments, world, source_uri, cancellable, callback, user_data);
    return;
  }
  ++probe.batches;
  GVariant* text = arguments ? g_variant_lookup_value(arguments, "batch", G_VARIANT_TYPE_STRING) : nullptr;
  if (!probe.one_call_per_event || text == nullptr) {
    if (text) g_variant_unref(text);
    ++probe.calls;
    real_call()(view, body, length, arguments, world, source_uri, cancellable, callback, user_data);
    return;
  }
  const auto events = nlohmann::json::parse(g_variant_get_string(text, nullptr));
  g_variant_unref(text);
  if (arguments) g_variant_unref(g_variant_ref_sink(arguments));
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& name = events[i].at(0).get_ref<const std::string&>();
    const auto& payload = events[i].at(1).get_ref<const std::string&>();
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert_value(&args, "name", g_variant_new_string(name.c_str()));
    g_variant_dict_insert_value(&args, "payload", g_variant_new_string(payload.c_str()));
    ++probe.calls;
    // The shell hands over its next batch once the page has run this one:
    // its answer comes with the batch's last event.
    const bool last = i + 1 == events.size();
    real_call()(view, kOneEvent, -1, g_variant_dict_end(&args), world, source_uri, cancellable,
                last ? callback : nullptr, last ? user_data : nullptr);
  }
}
