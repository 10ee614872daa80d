// Serving one share page to many browsers at once: the gateway on 127.0.0.1
// holds the page of a 1,000-turn conversation, and 100 clients each keep a
// TLS connection and fetch it again and again for a fixed time, over HTTP/1.1
// and over HTTP/2 (one request at a time per connection), beside Node's http2
// server (HTTP/1.1 allowed on the same port) serving the same page with the
// same certificate in the same run. Reports pages and bytes per second and
// the latency of one whole page.
//
//   bench_share_serving [page file] [seconds, default 5] [clients, default 100] [gateway worker threads, default 4]
// The page file defaults to the one the share-page benchmark writes
// (bench/share_document.bench.ts: $TMPDIR/quellmar-share-1000-turns.html);
// without it a page of the same size is made up. Needs `node` on the PATH.

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/random.hpp"
#include "core/runtime.hpp"
#include "gateway/lifecycle.hpp"
#include "gateway/shares/share_commands.hpp"
#include "loopback_gateway.hpp"
#include "node_reference.hpp"
#include "support/recording_shell.hpp"
#include "tls_client.hpp"

using namespace quellmar;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// One HTTP/2 connection as a browser's: a large window, one GET at a time.
class Http2Connection {
 public:
  // Freeing the session only releases nghttp2's memory and sends nothing. session_ stays null when
  // open failed before creating it, hence the test; tls_ closes the socket afterwards in its own
  // destructor.
  ~Http2Connection() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  // Does the TLS handshake, then builds an nghttp2 client session that never touches the socket
  // itself: get and flush carry the bytes between it and tls_. The session keeps `this` as user
  // data for the callbacks, so the object must stay at one address while the session lives.
  bool open(SSL_CTX* ctx, unsigned short port) {
    if (!tls_.open(ctx, port, 30)) return false;
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        callbacks, [](nghttp2_session*, std::uint8_t, std::int32_t, const std::uint8_t*, std::size_t len, void* user) {
          // Counts body bytes only and drops the data. The stream id can be ignored because one
          // request is open at a time.
          static_cast<Http2Connection*>(user)->bytes_ += static_cast<long>(len);
          return 0;
        });
    nghttp2_session_callbacks_set_on_header_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame*, const std::uint8_t* name, std::size_t namelen,
                      const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
          if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
            static_cast<Http2Connection*>(user)->ok_ =
                std::string_view(reinterpret_cast<const char*>(value), valuelen) == "200";
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        callbacks, [](nghttp2_session*, std::int32_t, std::uint32_t code, void* user) {
          auto& self = *static_cast<Http2Connection*>(user);
          // This is what ends the loop in get. A stream reset with an error code counts as failed
          // even if a 200 status came first, since the body may be cut short.
          self.done_ = true;
          if (code != 0) self.ok_ = false;
          return 0;
        });
    nghttp2_session_client_new(&session_, callbacks, this);
    // The session holds its own copy of the callbacks, so this table can go at once.
    nghttp2_session_callbacks_del(callbacks);
    // Each stream may receive 16 MiB before the server has to wait for a window update, so the
    // made-up 4 MiB page fits into one window. Push is off, so the only streams are those get
    // opens.
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 16 << 20},
                                               {NGHTTP2_SETTINGS_ENABLE_PUSH, 0}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 2);
    // Stream 0 means the connection as a whole. Its window is separate from the stream setting and
    // would otherwise stay at the protocol's small default, holding back large pages.
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, 64 << 20);
    // The first flush sends the client preface together with the settings and the window update.
    return flush();
  }

  /// GETs `path`: the body's size when the answer was 200, else -1.
  long get(const std::string& path) {
    const auto field = [](std::string_view name, std::string_view value) {
      return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                        reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                        NGHTTP2_NV_FLAG_NONE};
    };
    // The flags ask for no special handling, so nghttp2 copies names and values while submitting
    // and never writes through the cast pointers.
    const nghttp2_nv fields[] = {field(":method", "GET"), field(":scheme", "https"), field(":authority", "127.0.0.1"),
                                 field(":path", path)};
    // The callbacks write these three fields, so they are reset before each request; a leftover
    // done_ would end the loop before any answer was read.
    done_ = false;
    ok_ = false;
    bytes_ = 0;
    if (nghttp2_submit_request(session_, nullptr, fields, 4, nullptr, nullptr) < 0) return -1;
    std::string input;
    while (!done_) {
      // Flushing comes before every blocking read: the first pass sends the request, later ones
      // the window updates and acknowledgements nghttp2 queued while taking input. Without them
      // the server could stop sending while this side waits.
      if (!flush()) return -1;
      input.clear();
      if (!tls_.read_some(input)) return -1;
      if (nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(input.data()), input.size()) < 0) {
        return -1;
      }
    }
    // Sends what the last input queued, such as a window update, so the next request starts with
    // nothing pending.
    if (!flush()) return -1;
    return ok_ ? bytes_ : -1;
  }

 private:
  // Gathers everything the session wants to send into one string and writes it once. The pointer
  // from nghttp2 is valid only until the next call, so each piece is copied first.
  bool flush() {
    std::string out;
    for (;;) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return false;
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    return out.empty() || tls_.write(out);
  }

  bench::TlsConnection tls_;
  nghttp2_session* session_ = nullptr;
  bool done_ = false;
  bool ok_ = false;
  long bytes_ = 0;
};

// `alpn` is in wire form, a length byte before the name: "\x02h2" is 3 bytes long, "\x08http/1.1"
// is 9. The caller owns the context and frees it.
SSL_CTX* client_context(std::string_view alpn) {
  SSL_CTX* ctx = bench::make_client_context();
  SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(alpn.data()), static_cast<unsigned>(alpn.size()));
  return ctx;
}

// Totals of one run. Bytes are body bytes without headers or TLS overhead, and latencies_ms has
// one entry per successful page, sorted by measure before it returns.
struct Figures {
  double seconds = 0;
  long pages = 0, bytes = 0, failures = 0;
  std::vector<double> latencies_ms;
};

// `clients` threads, each with one connection, fetch `path` again and again.
Figures measure(unsigned short port, bool http2, const std::string& path, int clients, double seconds) {
  SSL_CTX* ctx = client_context(http2 ? std::string_view("\x02h2", 3) : std::string_view("\x08http/1.1", 9));
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::atomic<long> pages{0}, bytes{0}, failures{0};
  std::mutex latency_mutex;
  Figures figures;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  // Not atomic: it is written before `go` is set and read only after a thread has seen `go`, which
  // makes the value visible. Setting `go` earlier would be a data race.
  Clock::time_point end;
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      std::vector<double> mine;
      bench::TlsConnection connection;
      Http2Connection h2;
      const bool open = http2 ? h2.open(ctx, port) : connection.open(ctx, port, 30);
      // Counted even when opening failed, or the main thread would wait for this client forever.
      // Handshakes finish before the clock starts, so they are in no figure.
      ++ready;
      while (!go) std::this_thread::yield();
      std::string buffer;
      // The deadline is checked only between requests, so a page under way at the end is still
      // finished and counted.
      while (open && Clock::now() < end) {
        const auto sent = Clock::now();
        long got = -1;
        if (http2) {
          got = h2.get(path);
        } else if (connection.write(request)) {
          got = bench::read_http_response(connection, buffer);
        }
        if (got < 0) {
          // A failed connection is not reopened: the client stops, so each client adds at most one
          // failure.
          ++failures;
          break;
        }
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        ++pages;
        bytes += got;
      }
      if (!open) ++failures;
      // Latencies are collected per thread and merged once at the end, so the lock does not
      // disturb the measurement.
      std::lock_guard lock(latency_mutex);
      figures.latencies_ms.insert(figures.latencies_ms.end(), mine.begin(), mine.end());
    });
  }
  while (ready < clients) std::this_thread::yield();
  const auto begin = Clock::now();
  end = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  go = true;
  for (auto& t : threads) t.join();
  // Taken after the last thread has ended, so the rates cover the overrun: if 5 s were asked and
  // the last page took 0.3 s more, the division is by about 5.3.
  figures.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  SSL_CTX_free(ctx);
  figures.pages = pages;
  figures.bytes = bytes;
  figures.failures = failures;
  std::sort(figures.latencies_ms.begin(), figures.latencies_ms.end());
  return figures;
}

void report(const char* who, const Figures& f) {
  // Picks the entry at q times the last index, rounded down, from the sorted list. With 200
  // latencies p50 is index 99 (99.5), p99 is 197 (197.01) and max is 199. Without any it gives 0.
  const auto at = [&](double q) {
    return f.latencies_ms.empty() ? 0.0 : f.latencies_ms[static_cast<std::size_t>(q * (f.latencies_ms.size() - 1))];
  };
  std::printf("  %-22s %8.1f pages/s %7.0f MiB/s  p50 %7.1f ms  p99 %7.1f ms  max %7.1f ms  %ld failures\n", who,
              static_cast<double>(f.pages) / f.seconds, static_cast<double>(f.bytes) / (1 << 20) / f.seconds, at(0.5),
              at(0.99), at(1.0), f.failures);
}

// Repeats one paragraph until the size is about `bytes`. Paragraphs are added whole, so the result
// may end slightly above it.
std::string made_up_page(std::size_t bytes) {
  std::string page = "<!doctype html><html lang=\"zh-CN\"><body>";
  while (page.size() + 20 < bytes) page += "<p>第 1 个问题：为什么登录会失败？</p>";
  return page + "</body></html>";
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path file = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "quellmar-share-1000-turns.html";
  const double seconds = argc > 2 ? std::stod(argv[2]) : 5.0;
  const int clients = argc > 3 ? std::stoi(argv[3]) : 100;
  const unsigned workers = argc > 4 ? static_cast<unsigned>(std::stoul(argv[4])) : 4;
  ::signal(SIGPIPE, SIG_IGN);

  std::string page;
  if (std::ifstream in{file, std::ios::binary}) {
    std::ostringstream text;
    text << in.rdbuf();
    page = text.str();
    std::printf("page: %s (%.2f MiB)\n", file.c_str(), static_cast<double>(page.size()) / (1 << 20));
  } else {
    page = made_up_page(4 << 20);
    std::printf("page: made up (%.2f MiB); run bench/page_state.sh first for the rendered one\n",
                static_cast<double>(page.size()) / (1 << 20));
  }

  bench::LoopbackGateway gateway_run("shares", workers);
  auto& [dir, runtime, events, slots, settings, ctx] = gateway_run;
  auto status = gateway_run.start();
  if (!status) {
    std::fprintf(stderr, "gateway did not start: %s\n", status.error().c_str());
    return 1;
  }
  // The share takes the page over: Node's copy is written first.
  const fs::path page_file = dir / "page.html";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // Node is started with its path.
  std::ofstream(page_file, std::ios::binary) << page;
  std::promise<Result<OrderedJson>> created;
  // The coroutine uses main's `page` and `created` by reference. That holds because main blocks on
  // the future just below until the result is set.
  runtime.spawn([&, &slots = slots]() -> awaitable<void> {
    const std::string thread_id = "long";
    const std::optional<std::string> title;
    created.set_value(co_await gateway::create_thread_share(slots, thread_id, page, title));
  });
  auto share = created.get_future().get();
  if (!share) {
    std::fprintf(stderr, "the share was refused: %s\n", share.error().c_str());
    return 1;
  }
  // The token goes to Node as well, so the same path can be fetched from both servers.
  const std::string token = (*share)["id"].get<std::string>();
  const std::string path = "/share/" + token;
  const unsigned short port = *status->port;

  // Node's server beside it, with the same certificate and page.
  fs::path cert_pem, key_pem;
  bench::write_identity_pem(dir, cert_pem, key_pem);
  bench::NodeServer node;
  if (!node.start(fs::path(QUELLMAR_BENCH_DIR) / "share_node_server.mjs",
                  {cert_pem.string(), key_pem.string(), page_file.string(), token})) {
    std::fprintf(stderr, "node's server did not start\n");
    return 1;
  }

  std::printf("%d clients, %u gateway threads, %.1f s each:\n", clients, workers, seconds);
  long failures = 0;
  // The four runs follow one another, so the two servers are never loaded at the same time.
  for (bool http2 : {false, true}) {
    const Figures ours = measure(port, http2, path, clients, seconds);
    const Figures theirs = measure(node.port(), http2, path, clients, seconds);
    report(http2 ? "gateway, HTTP/2" : "gateway, HTTP/1.1", ours);
    report(http2 ? "node http2, HTTP/2" : "node http2, HTTP/1.1", theirs);
    failures += ours.failures + theirs.failures;
  }
  // One failed client in any run makes the exit code 1, so a script need not read the table.
  return failures == 0 ? 0 : 1;
}
