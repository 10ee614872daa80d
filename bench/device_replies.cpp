// A paired device that sends requests but never reads their replies: the
// gateway on 127.0.0.1 answers a method with a reply of <reply KiB> (64 KiB by
// default, as large answers of the workspace methods are), and the device
// sends <requests> of them (1,500 by default) in a row without reading. After
// a few seconds: how many replies the gateway made, how much the process's
// resident memory grew, and, for a second paired device that reads, the time
// of one request and its reply while the first one's requests wait.
//
//   bench_device_replies [requests, default 1500] [reply KiB, default 64] [seconds, default 3]

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "core/random.hpp"
#include "gateway/lifecycle.hpp"
#include "gateway/pairing/pairing.hpp"
#include "gateway/status.hpp"
#include "loopback_gateway.hpp"
#include "tls_client.hpp"

using namespace quellmar;
using Clock = std::chrono::steady_clock;

namespace {

using bench::resident_mb;
using bench::run_on;
using bench::WsClient;

/// Pairs one new device on "/pair", approving it as the page would, and opens
/// its session on "/ws".
bool pair_and_open(bench::LoopbackGateway& run, SSL_CTX* tls, unsigned short port, WsClient& session) {
  const auto [device_id, token] = bench::pair_device(run, tls, port);
  if (token.empty()) return false;
  return session.open(tls, port, "/ws", {{"x-quellmar-device-id", device_id}, {"Authorization", "Bearer " + token}});
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::stoi(argv[1]) : 1500;
  const std::size_t reply_bytes = (argc > 2 ? std::stoul(argv[2]) : 64) * 1024;
  const double seconds = argc > 3 ? std::stod(argv[3]) : 3;
  ::signal(SIGPIPE, SIG_IGN);

  bench::LoopbackGateway run("device-replies", 4);
  auto served = std::make_shared<std::atomic<int>>(0);
  run.settings.methods["quellmar/bench/reply"] =
      [served, reply_bytes](const Json& request, const std::string&) -> awaitable<std::optional<Json>> {
    ++*served;
    co_return Json{{"id", request.contains("id") ? request["id"] : Json(nullptr)},
                   {"result", std::string(reply_bytes, 'r')}};
  };
  auto status = run.start();
  if (!status) {
    std::fprintf(stderr, "gateway did not start: %s\n", status.error().c_str());
    return 1;
  }
  const unsigned short port = *status->port;
  SSL_CTX* tls = bench::make_client_context();
  WsClient silent, reader;
  if (!pair_and_open(run, tls, port, silent) || !pair_and_open(run, tls, port, reader)) {
    std::fprintf(stderr, "a device could not pair or open its session\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double before = resident_mb();

  for (int i = 0; i < requests; ++i) {
    if (!silent.send_text(R"({"id":)" + std::to_string(i) + R"(,"method":"quellmar/bench/reply"})")) break;
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double after = resident_mb();

  const auto asked = Clock::now();
  reader.send_text(R"({"id":"reader","method":"quellmar/bench/reply"})");
  const auto answer = reader.read();
  const double reply_ms = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();

  std::printf("requests sent, never read: %d of %zu KiB replies\n", requests, reply_bytes / 1024);
  std::printf("replies made after %.1f s: %d\n", seconds, served->load() - 1);
  std::printf("resident memory: %.1f MB before, %.1f MB after (+%.1f MB)\n", before, after, after - before);
  std::printf("another device's request answered in %.1f ms (%s)\n", reply_ms,
              answer.kind == WsClient::Message::Kind::text ? "ok" : "no answer");
  SSL_CTX_free(tls);
  return 0;
}
