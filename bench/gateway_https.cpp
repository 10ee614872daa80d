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

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/random.hpp"
#include "core/runtime.hpp"
#include "gateway/identity.hpp"
#include "gateway/lifecycle.hpp"
#include "loopback_gateway.hpp"
#include "support/recording_shell.hpp"

using namespace quellmar;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

int connect_loopback(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Connection {
  int fd = -1;
  SSL* ssl = nullptr;
  ~Connection() {
    if (ssl != nullptr) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }
  bool open(SSL_CTX* ctx, unsigned short port) {
    fd = connect_loopback(port);
    if (fd < 0) return false;
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    return SSL_connect(ssl) == 1;
  }
};

const std::string kRequest = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// One response: reads the head and a Content-Length body.
bool read_response(SSL* ssl, std::string& buffer) {
  char chunk[4096];
  for (;;) {
    const auto head_end = buffer.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::string head = buffer.substr(0, head_end);
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const auto at = head.find("content-length:");
      const std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 15));
      if (buffer.size() >= head_end + 4 + length) {
        buffer.erase(0, head_end + 4 + length);
        return head.rfind("http/1.1 200", 0) == 0;
      }
    }
    const int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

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
        Connection c;
        if (c.open(ctx, port)) {
          ++done;
          SSL_shutdown(c.ssl);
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
      Connection c;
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
        if (SSL_write(c.ssl, kRequest.data(), static_cast<int>(kRequest.size())) <= 0 || !read_response(c.ssl, buffer)) {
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

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The DER identity as PEM files for Node.
void write_pem(const fs::path& dir, fs::path& cert_pem, fs::path& key_pem) {
  const std::string cert_der = read_bytes(dir / std::string(gateway::kCertificateFile));
  const std::string key_der = read_bytes(dir / std::string(gateway::kKeyFile));
  const auto* c = reinterpret_cast<const unsigned char*>(cert_der.data());
  X509* cert = d2i_X509(nullptr, &c, static_cast<long>(cert_der.size()));
  const auto* k = reinterpret_cast<const unsigned char*>(key_der.data());
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &k, static_cast<long>(key_der.size()));
  cert_pem = dir / "cert.pem";
  key_pem = dir / "key.pem";
  FILE* out = std::fopen(cert_pem.c_str(), "w");
  PEM_write_X509(out, cert);
  std::fclose(out);
  out = std::fopen(key_pem.c_str(), "w");
  PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(out);
  X509_free(cert);
  EVP_PKEY_free(key);
}

struct NodeServer {
  pid_t pid = -1;
  int stdin_fd = -1;
  unsigned short port = 0;
  ~NodeServer() {
    if (stdin_fd >= 0) ::close(stdin_fd);
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

bool start_node(NodeServer& node, const fs::path& script, const fs::path& cert, const fs::path& key) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return false;
  node.pid = ::fork();
  if (node.pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    ::execlp("node", "node", script.c_str(), cert.c_str(), key.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  node.stdin_fd = in[1];
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  if (line.empty()) return false;
  node.port = static_cast<unsigned short>(std::stoi(line));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::stod(argv[1]) : 2.0;
  const unsigned workers = argc > 2 ? static_cast<unsigned>(std::stoul(argv[2])) : 4;
  ::signal(SIGPIPE, SIG_IGN);
  const fs::path dir = fs::temp_directory_path() / ("quellmar-bench-gateway-" + uuid_v4_simple());
  fs::create_directories(dir);

  core::Runtime runtime(workers);
  shell::RecordingShell events;
  gateway::GatewaySlots slots;
  gateway::GatewaySettings settings = bench::loopback_gateway_settings(dir);
  gateway::GatewayContext ctx{runtime, events, slots, settings};
  auto status = bench::start_loopback_gateway(runtime, ctx);
  if (!status) {
    std::fprintf(stderr, "gateway did not start: %s\n", status.error().c_str());
    return 1;
  }

  fs::path cert_pem, key_pem;
  write_pem(dir, cert_pem, key_pem);
  NodeServer node;
  const fs::path script = fs::path(QUELLMAR_BENCH_DIR) / "gateway_node_server.mjs";
  if (!start_node(node, script, cert_pem, key_pem)) {
    std::fprintf(stderr, "node https server did not start\n");
    return 1;
  }

  SSL_CTX* client = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(client, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(client, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(client, SSL_OP_NO_TICKET);

  struct Server {
    const char* name;
    unsigned short port;
  };
  const Server servers[] = {{"gateway", *status->port}, {"node", node.port}};
  std::printf("%-8s %7s %14s %14s %10s %10s %8s\n", "server", "clients", "handshakes/s", "round trips/s",
              "p50 us", "p99 us", "errors");
  for (int clients : {1, 16, 256}) {
    double handshake[2] = {0, 0};
    double trips[2] = {0, 0};
    for (int s = 0; s < 2; ++s) {
      const Figures h = measure_handshakes(client, servers[s].port, clients, seconds);
      const Figures r = measure_round_trips(client, servers[s].port, clients, seconds);
      handshake[s] = h.per_second;
      trips[s] = r.per_second;
      std::printf("%-8s %7d %14.0f %14.0f %10.0f %10.0f %8ld\n", servers[s].name, clients, h.per_second,
                  r.per_second, r.p50_us, r.p99_us, h.failures + r.failures);
      std::fflush(stdout);
    }
    std::printf("%-8s %7d %13.2fx %13.2fx\n", "ratio", clients, handshake[0] / handshake[1], trips[0] / trips[1]);
  }
  SSL_CTX_free(client);

  std::promise<void> stopped;
  runtime.spawn([&]() -> awaitable<void> {
    co_await gateway::stop_gateway_server(ctx);
    stopped.set_value();
  });
  stopped.get_future().wait();
  runtime.stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
