// Fan-out to paired devices: the gateway on 127.0.0.1 with 50 devices that
// paired over TLS on "/pair" (approved through respond_gateway_pairing as
// the page would) and keep their sessions open on "/ws", beside Node's `ws`
// server with the same certificate and the same 50 clients, in one run.
// Each message carries its send time on the monotonic clock; every client
// reads on its own thread and records when each message arrived.
//  - burst: <messages> messages sent as fast as the server takes them; the
//    rate is messages (and deliveries) per second until the last client has
//    the last one, the latency includes the time spent queued;
//  - paced: <rate> messages per second for <seconds>: the delivery latency
//    of a steady stream. The seconds are taken in rounds of one second, the
//    gateway's and Node's in turn, so that what else the machine does at
//    the time weighs on both alike.
//
// Then the process's resident memory: at the gateway's start, with 1,000 TLS
// connections open at once (each asked "/health"), and a few seconds after
// they have all closed, with what the allocator holds in use and free then.
//
//   bench_gateway_broadcast [clients, default 50] [messages, default 20000] [bytes, default 256]
//                           [paced rate, default 1000] [paced seconds, default 3] [gateway worker threads, default 4]
//                           [texts the burst runs ahead of the slowest client at most, default 64]
// Both servers' burst senders run at most 64 texts ahead of the last text
// every client has read (the readers tell it as they go; Node's sender hears
// it on its standard input): both then measure the same thing, the delivery
// of a stream that is never allowed to pile up. Bounding what the server
// still holds is not enough: a server faster than its readers has written
// its texts into the clients' socket buffers, where they wait unread for as
// long as those buffers allow.
// Needs `node` on the PATH and `npm ci` in tests/peers (for `ws`).

#include <malloc.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/descriptors.hpp"
#include "core/json.hpp"
#include "core/random.hpp"
#include "core/runtime.hpp"
#include "gateway/lifecycle.hpp"
#include "gateway/pairing/pairing.hpp"
#include "gateway/status.hpp"
#include "loopback_gateway.hpp"
#include "node_reference.hpp"
#include "support/recording_shell.hpp"
#include "tls_client.hpp"

using namespace quellmar;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

using bench::resident_mb;
using bench::run_on;
using bench::WsClient;

std::uint64_t monotonic_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

/// The text both servers send: its sequence number, its send time and padding up to `bytes`.
std::string make_message(long seq, std::size_t bytes) {
  std::string text =
      "{\"seq\":" + std::to_string(seq) + ",\"sentAt\":" + std::to_string(monotonic_ns()) + ",\"pad\":\"";
  text.append(bytes > text.size() + 2 ? bytes - text.size() - 2 : 0, 'x');
  return text + "\"}";
}

/// 1,000 connections open at once, each served one "/health", then closed;
/// the resident memory while they are open.
double connection_load(SSL_CTX* tls, unsigned short port) {
  auto open = bench::open_health_connections(tls, port, 1000);
  if (open.size() != 1000) std::fprintf(stderr, "only %zu connections were served\n", open.size());
  const double during = resident_mb();
  open.clear();
  return during;
}

struct Delivery {
  double seconds = 0;
  long delivered = 0;
  long failed_clients = 0;
  std::vector<double> latencies_ms;

  /// Adds another round's deliveries (the latencies stay sorted).
  void add(const Delivery& round) {
    seconds += round.seconds;
    delivered += round.delivered;
    failed_clients += round.failed_clients;
    const auto middle = static_cast<std::ptrdiff_t>(latencies_ms.size());
    latencies_ms.insert(latencies_ms.end(), round.latencies_ms.begin(), round.latencies_ms.end());
    std::inplace_merge(latencies_ms.begin(), latencies_ms.begin() + middle, latencies_ms.end());
  }

  [[nodiscard]] double at(double q) const {
    return latencies_ms.empty() ? 0.0 : latencies_ms[static_cast<std::size_t>(q * (latencies_ms.size() - 1))];
  }
};

/// How far the clients have read: the sequence number of the last text each took.
class ReadProgress {
 public:
  explicit ReadProgress(std::size_t clients) : last_(clients) {
    for (auto& last : last_) last.store(-1);
  }
  void took(std::size_t client, long seq) { last_[client].store(seq, std::memory_order_release); }
  /// The last text every client has read (-1 before any).
  [[nodiscard]] long slowest() const {
    long least = std::numeric_limits<long>::max();
    for (const auto& last : last_) least = std::min(least, last.load(std::memory_order_acquire));
    return least;
  }

 private:
  std::vector<std::atomic<long>> last_;
};

/// Every client reads until "end"; `send` runs once all readers wait.
Delivery deliver(std::vector<std::unique_ptr<WsClient>>& clients,
                 const std::function<void(const ReadProgress&)>& send) {
  ReadProgress progress(clients.size());
  std::vector<std::vector<double>> latencies(clients.size());
  std::vector<long> counts(clients.size(), 0);
  std::atomic<long> failed{0};
  std::atomic<std::size_t> ready{0};
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    readers.emplace_back([&, i] {
      ++ready;
      auto& mine = latencies[i];
      for (;;) {
        auto message = clients[i]->read();
        if (message.kind != WsClient::Message::Kind::text) {
          ++failed;
          return;
        }
        if (message.data == "end") return;
        const auto at = message.data.find("\"sentAt\":");
        if (at == std::string::npos) continue;  // not one of ours
        const std::uint64_t sent = std::strtoull(message.data.c_str() + at + 9, nullptr, 10);
        mine.push_back(static_cast<double>(monotonic_ns() - sent) / 1e6);
        ++counts[i];
        progress.took(i, std::strtol(message.data.c_str() + 7, nullptr, 10));  // {"seq":N,
      }
    });
  }
  while (ready < clients.size()) std::this_thread::yield();
  const auto begin = Clock::now();
  send(progress);
  for (auto& r : readers) r.join();
  Delivery d;
  d.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  for (std::size_t i = 0; i < clients.size(); ++i) {
    d.delivered += counts[i];
    d.latencies_ms.insert(d.latencies_ms.end(), latencies[i].begin(), latencies[i].end());
  }
  std::sort(d.latencies_ms.begin(), d.latencies_ms.end());
  d.failed_clients = failed;
  return d;
}

struct Figures {
  Delivery burst;
  Delivery paced;
};

struct Settings {
  int clients = 50;
  long messages = 20000;
  std::size_t bytes = 256;
  long rate = 1000;
  double paced_seconds = 3;

  /// The paced phase's rounds and the texts of each.
  [[nodiscard]] int paced_rounds() const { return std::max(1, static_cast<int>(paced_seconds + 0.5)); }
  [[nodiscard]] long paced_round_count() const {
    return static_cast<long>(static_cast<double>(rate) * paced_seconds / paced_rounds());
  }
};

void print_row(const char* name, const Settings& s, const Figures& f) {
  const long expected_burst = s.messages * s.clients;
  const long expected_paced = s.paced_round_count() * s.paced_rounds() * s.clients;
  std::printf("%-8s %7d %12.0f %14.0f %9.2f %9.2f %9.2f %9.2f %9ld\n", name, s.clients,
              static_cast<double>(s.messages) / f.burst.seconds,
              static_cast<double>(f.burst.delivered) / f.burst.seconds, f.burst.at(0.5), f.burst.at(0.99),
              f.paced.at(0.5), f.paced.at(0.99),
              (expected_burst - f.burst.delivered) + (expected_paced - f.paced.delivered) + f.burst.failed_clients +
                  f.paced.failed_clients);
  std::fflush(stdout);
}

/// Pairs `count` new devices on "/pair", approving each as the page would; their tokens.
std::vector<std::pair<std::string, std::string>> pair_devices(core::Runtime& runtime, gateway::GatewaySlots& slots,
                                                              shell::RecordingShell& events, SSL_CTX* tls,
                                                              unsigned short port, const std::string& pin, int count) {
  std::vector<std::pair<std::string, std::string>> paired;
  for (int i = 0; i < count; ++i) {
    const auto status = run_on(
        runtime, [&]() -> awaitable<gateway::GatewayStatus> { co_return co_await gateway::get_gateway_status(slots); });
    const std::string device_id = random_token();
    WsClient phone;
    if (!phone.open(tls, port, "/pair",
                    {{"Authorization", "Quellmar-Pairing " + status.pairing_ticket.value_or("")}}) ||
        phone.connection().peer_certificate_sha256() != pin) {
      std::fprintf(stderr, "pairing %d was refused (%d)\n", i, phone.status());
      return {};
    }
    const std::size_t seen = events.count_named(gateway::kPairingRequestedEvent);
    const Json device = {{"deviceId", device_id}, {"deviceName", "bench " + std::to_string(i)}, {"platform", "linux"}};
    phone.send_text(json::to_text(device));
    while (events.count_named(gateway::kPairingRequestedEvent) <= seen) std::this_thread::yield();
    const auto request = *json::parse(events.events_named(gateway::kPairingRequestedEvent)[seen].payload);
    const std::string request_id = request["requestId"].get<std::string>();
    const auto answered = run_on(runtime, [&]() -> awaitable<Result<void>> {
      co_return co_await gateway::respond_gateway_pairing(slots, request_id, true);
    });
    const auto reply = phone.read();
    const auto parsed = json::parse(reply.data);
    if (!answered || reply.kind != WsClient::Message::Kind::text || !parsed || (*parsed)["error"] != "") {
      std::fprintf(stderr, "pairing %d failed: %s\n", i, reply.data.c_str());
      return {};
    }
    paired.emplace_back(device_id, (*parsed)["token"].get<std::string>());
  }
  return paired;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  if (argc > 1) s.clients = std::stoi(argv[1]);
  if (argc > 2) s.messages = std::stol(argv[2]);
  if (argc > 3) s.bytes = std::stoul(argv[3]);
  if (argc > 4) s.rate = std::stol(argv[4]);
  if (argc > 5) s.paced_seconds = std::stod(argv[5]);
  const unsigned workers = argc > 6 ? static_cast<unsigned>(std::stoul(argv[6])) : 4;
  const long ahead = argc > 7 ? std::stol(argv[7]) : 64;
  ::signal(SIGPIPE, SIG_IGN);
  core::raise_descriptor_limit();

  bench::LoopbackGateway gateway_run("broadcast", workers);
  auto& [dir, runtime, events, slots, settings, ctx] = gateway_run;
  auto status = gateway_run.start();
  if (!status) {
    std::fprintf(stderr, "gateway did not start: %s\n", status.error().c_str());
    return 1;
  }
  const unsigned short port = *status->port;
  const std::string pin = status->certificate_sha256.value_or("");
  SSL_CTX* tls = bench::make_client_context();
  int exit_code = 0;
  const double resident_at_start = resident_mb();

  {
    const auto begin = Clock::now();
    const auto devices = pair_devices(runtime, slots, events, tls, port, pin, s.clients);
    if (static_cast<int>(devices.size()) != s.clients) return 1;
    std::printf("%d devices paired in %.0f ms\n", s.clients,
                std::chrono::duration<double, std::milli>(Clock::now() - begin).count());

    std::vector<std::unique_ptr<WsClient>> gateway_clients;
    for (const auto& [id, token] : devices) {
      auto client = std::make_unique<WsClient>();
      if (!client->open(tls, port, "/ws", {{"x-quellmar-device-id", id}, {"Authorization", "Bearer " + token}}) ||
          client->connection().peer_certificate_sha256() != pin) {
        std::fprintf(stderr, "a session was refused (%d)\n", client->status());
        return 1;
      }
      gateway_clients.push_back(std::move(client));
    }
    while (run_on(runtime, [&slots = slots]() -> awaitable<gateway::GatewayStatus> {
             co_return co_await gateway::get_gateway_status(slots);
           }).connected_clients != static_cast<std::uint32_t>(s.clients)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    fs::path cert_pem, key_pem;
    bench::write_identity_pem(dir, cert_pem, key_pem);
    bench::NodeServer node;
    if (!node.start(fs::path(QUELLMAR_BENCH_DIR) / "broadcast_node_server.mjs",
                    {cert_pem.string(), key_pem.string(), QUELLMAR_PEERS_DIR})) {
      std::fprintf(stderr, "node ws server did not start (npm ci in tests/peers?)\n");
      return 1;
    }
    std::vector<std::unique_ptr<WsClient>> node_clients;
    for (int i = 0; i < s.clients; ++i) {
      auto client = std::make_unique<WsClient>();
      if (!client->open(tls, node.port(), "/ws", {}) || client->connection().peer_certificate_sha256() != pin) {
        std::fprintf(stderr, "the node server refused a client (%d)\n", client->status());
        return 1;
      }
      node_clients.push_back(std::move(client));
    }
    for (;;) {
      node.command("count");
      if (node.read_line() == std::to_string(s.clients)) break;
    }

    const auto& device_events = settings.device_events;
    const long paced_count = s.paced_round_count();
    Figures gateway_figures;
    gateway_figures.burst = deliver(gateway_clients, [&](const ReadProgress& progress) {
      for (long seq = 0; seq < s.messages; ++seq) {
        // Sleeping rather than spinning: a spinning sender takes a core from the
        // gateway it measures (Node's sender runs on its server's own thread).
        while (seq - progress.slowest() > ahead) std::this_thread::sleep_for(std::chrono::microseconds(50));
        device_events.send(make_message(seq, s.bytes));
      }
      device_events.send(std::string("end"));
    });

    Figures node_figures;
    node_figures.burst = deliver(node_clients, [&](const ReadProgress& progress) {
      std::atomic<bool> sent{false};
      // Tells Node's sender how far the clients have read, as often as the
      // gateway's sender looks.
      std::thread teller([&] {
        long told = -1;
        while (!sent) {
          if (const long slowest = progress.slowest(); slowest != told) {
            node.command("read " + std::to_string(slowest));
            told = slowest;
          }
          std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
      });
      node.command("blast " + std::to_string(s.messages) + " " + std::to_string(s.bytes) + " " + std::to_string(ahead));
      node.read_line();
      sent = true;
      teller.join();
    });
    for (int round = 0; round < s.paced_rounds(); ++round) {
      gateway_figures.paced.add(deliver(gateway_clients, [&](const ReadProgress&) {
        const auto start = Clock::now();
        for (long seq = 0; seq < paced_count; ++seq) {
          std::this_thread::sleep_until(start + std::chrono::nanoseconds(seq * 1'000'000'000L / s.rate));
          device_events.send(make_message(seq, s.bytes));
        }
        device_events.send(std::string("end"));
      }));
      node_figures.paced.add(deliver(node_clients, [&](const ReadProgress&) {
        node.command("paced " + std::to_string(paced_count) + " " + std::to_string(s.rate) + " " +
                     std::to_string(s.bytes));
        node.read_line();
      }));
    }

    std::printf("%d messages of %zu bytes in a burst; %ld per second for %.0f s paced, in %d turns; latency in ms\n",
                static_cast<int>(s.messages), s.bytes, s.rate, s.paced_seconds, s.paced_rounds());
    std::printf("%-8s %7s %12s %14s %9s %9s %9s %9s %9s\n", "server", "clients", "messages/s", "deliveries/s",
                "burst p50", "burst p99", "paced p50", "paced p99", "lost");
    print_row("gateway", s, gateway_figures);
    print_row("node ws", s, node_figures);
    const auto rate_of = [&](const Figures& f) { return static_cast<double>(s.messages) / f.burst.seconds; };
    std::printf("%-8s %7s %11.2fx %14s %9s %8.2fx %9s %8.2fx\n", "ratio", "",
                rate_of(gateway_figures) / rate_of(node_figures), "", "",
                gateway_figures.burst.at(0.99) / node_figures.burst.at(0.99), "",
                gateway_figures.paced.at(0.99) / node_figures.paced.at(0.99));
    if (gateway_figures.burst.failed_clients + node_figures.burst.failed_clients != 0) exit_code = 1;

    for (auto& c : gateway_clients) c->close();
    for (auto& c : node_clients) c->close();
  }
  const double resident_loaded = connection_load(tls, port);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::printf("resident memory: %.1f MB at the start, %.1f MB with 1,000 connections open, %.1f MB after they closed\n",
              resident_at_start, resident_loaded, resident_mb());
  {
    const struct mallinfo2 info = ::mallinfo2();
    std::printf("allocator after they closed: %.1f MB in use, %.1f MB free in its heaps, %.1f MB mapped apart\n",
                static_cast<double>(info.uordblks) / 1048576.0, static_cast<double>(info.fordblks) / 1048576.0,
                static_cast<double>(info.hblkhd) / 1048576.0);
  }
  SSL_CTX_free(tls);

  return exit_code;
}
