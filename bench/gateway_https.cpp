// The gateway's TLS server on 127.0.0.1 beside Node's https server with the
// same certificate, driven by the same client threads in one run:
//  - handshakes: each client connects, completes a full TLS handshake (no
//    resumption) and closes, over and over;
//  - round trips: each client keeps one connection and sends GET /health
//    again and again; the answer's latency is recorded.
// At 1, 16 and 256 concurrent clients, for a fixed time each.
//
//   bench_gateway_https [seconds per measurement, default 2] [gateway worker threads, default 4]
// Needs `node` on the PATH.

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/random.hpp"
#include "core/runtime.hpp"
#include "gateway/lifecycle.hpp"
#include "loopback_gateway.hpp"
#include "node_reference.hpp"
#include "support/recording_shell.hpp"
#include "tls_client.hpp"

using namespace quellmar;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

using bench::TlsConnection;

const std::string kRequest = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

struct Figures {
  double per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
  long failures = 0;
};

Figures measure_handshakes(SSL_CTX* ctx, unsigned short port, int clients, double seconds) {
  std::atomic<long> done{0}, failed{0};
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      while (Clock::now() < end) {
        TlsConnection c;
        if (c.open(ctx, port)) {
          ++done;
          c.shutdown();
        } else {
          ++failed;
        }
      }
    });
  }
  const auto started = Clock::now();
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  return Figures{done / elapsed, 0, 0, failed.load()};
}

Figures measure_round_trips(SSL_CTX* ctx, unsigned short port, int clients, double seconds) {
  std::atomic<long> failed{0};
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::chrono::duration<double> window(seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      TlsConnection c;
      const bool opened = c.open(ctx, port);
      ++ready;
      while (!go) std::this_thread::yield();
      if (!opened) {
        ++failed;
        return;
      }
      const auto end = Clock::now() + window;
      std::string buffer;
      auto& mine = latencies[static_cast<std::size_t>(i)];
      while (Clock::now() < end) {
        const auto sent = Clock::now();
        if (!c.write(kRequest) || bench::read_http_response(c, buffer) < 0) {
          ++failed;
          return;
        }
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
      }
    });
  }
  while (ready < clients) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto started = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.per_second = static_cast<double>(all.size()) / elapsed;
  if (!all.empty()) {
    f.p50_us = all[all.size() / 2];
    f.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  f.failures = failed;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::stod(argv[1]) : 2.0;
  const unsigned workers = argc > 2 ? static_cast<unsigned>(std::stoul(argv[2])) : 4;
  ::signal(SIGPIPE, SIG_IGN);
  bench::LoopbackGateway gateway_run("gateway", workers);
  auto& [dir, runtime, events, slots, settings, ctx] = gateway_run;
  auto status = gateway_run.start();
  if (!status) {
    std::fprintf(stderr, "gateway did not start: %s\n", status.error().c_str());
    return 1;
  }

  fs::path cert_pem, key_pem;
  bench::write_identity_pem(dir, cert_pem, key_pem);
  bench::NodeServer node;
  const fs::path script = fs::path(QUELLMAR_BENCH_DIR) / "gateway_node_server.mjs";
  if (!node.start(script, {cert_pem.string(), key_pem.string()})) {
    std::fprintf(stderr, "node https server did not start\n");
    return 1;
  }

  SSL_CTX* client = bench::make_client_context();

  struct Server {
    const char* name;
    unsigned short port;
  };
  const Server servers[] = {{"gateway", *status->port}, {"node", node.port()}};
  std::printf("%-8s %7s %14s %14s %10s %10s %8s\n", "server", "clients", "handshakes/s", "round trips/s", "p50 us",
              "p99 us", "errors");
  for (int clients : {1, 16, 256}) {
    double handshake[2] = {0, 0};
    double trips[2] = {0, 0};
    for (int s = 0; s < 2; ++s) {
      const Figures h = measure_handshakes(client, servers[s].port, clients, seconds);
      const Figures r = measure_round_trips(client, servers[s].port, clients, seconds);
      handshake[s] = h.per_second;
      trips[s] = r.per_second;
      std::printf("%-8s %7d %14.0f %14.0f %10.0f %10.0f %8ld\n", servers[s].name, clients, h.per_second, r.per_second,
                  r.p50_us, r.p99_us, h.failures + r.failures);
      std::fflush(stdout);
    }
    std::printf("%-8s %7d %13.2fx %13.2fx\n", "ratio", clients, handshake[0] / handshake[1], trips[0] / trips[1]);
  }
  SSL_CTX_free(client);

  return 0;
}
