// Serving one share page to many browsers at once: the gateway on 127.0.0.1
// holds the page of a 1,000-turn conversation, and 100 clients each keep a
// TLS connection and fetch it again and again for a fixed time. Reports
// pages and bytes per second and the latency of one whole page.
//
//   bench_share_serving [page file] [seconds, default 5] [clients, default 100] [gateway worker threads, default 4]
// The page file defaults to the one the share-page benchmark writes
// (bench/share_document.bench.ts: $TMPDIR/quellmar-share-1000-turns.html);
// without it a page of the same size is made up.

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
#include "support/recording_shell.hpp"
#include "tls_client.hpp"

using namespace quellmar;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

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
  std::promise<Result<OrderedJson>> created;
  runtime.spawn([&]() -> awaitable<void> {
    const std::string thread_id = "long";
    const std::optional<std::string> title;
    created.set_value(co_await gateway::create_thread_share(slots, thread_id, page, title));
  });
  auto share = created.get_future().get();
  if (!share) {
    std::fprintf(stderr, "the share was refused: %s\n", share.error().c_str());
    return 1;
  }
  const std::string request =
      "GET /share/" + (*share)["id"].get<std::string>() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const unsigned short port = *status->port;

  SSL_CTX* client = bench::make_client_context();

  std::atomic<long> pages{0}, bytes{0}, failures{0};
  std::mutex latency_mutex;
  std::vector<double> latencies_ms;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  Clock::time_point end;
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      std::vector<double> mine;
      bench::TlsConnection connection;
      const bool open = connection.open(client, port, 30);
      ++ready;
      while (!go) std::this_thread::yield();
      std::string buffer;
      while (open && Clock::now() < end) {
        const auto sent = Clock::now();
        if (!connection.write(request)) break;
        const long got = bench::read_http_response(connection, buffer);
        if (got < 0) {
          ++failures;
          break;
        }
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        ++pages;
        bytes += got;
      }
      if (!open) ++failures;
      std::lock_guard lock(latency_mutex);
      latencies_ms.insert(latencies_ms.end(), mine.begin(), mine.end());
    });
  }
  while (ready < clients) std::this_thread::yield();
  const auto begin = Clock::now();
  end = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  go = true;
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  SSL_CTX_free(client);

  std::sort(latencies_ms.begin(), latencies_ms.end());
  const auto at = [&](double q) {
    return latencies_ms.empty() ? 0.0 : latencies_ms[static_cast<std::size_t>(q * (latencies_ms.size() - 1))];
  };
  std::printf(
      "%d clients, %u gateway threads, %.1f s: %ld pages (%.1f pages/s, %.0f MiB/s), "
      "page latency p50 %.1f ms, p99 %.1f ms, max %.1f ms, %ld failures\n",
      clients, workers, elapsed, pages.load(), pages / elapsed, static_cast<double>(bytes.load()) / (1 << 20) / elapsed,
      at(0.5), at(0.99), at(1.0), failures.load());

  return failures.load() == 0 ? 0 : 1;
}
