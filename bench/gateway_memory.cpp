// The gateway's resident memory under a connection load, read from
// /proc/<pid>/status of a process that runs the gateway alone (a child of
// this one), beside Node's https server measured the same way in the same
// run: at the start, with 1,000 TLS connections open at once (each asked
// "/health" and kept), and 3 and 10 seconds after they have all closed. The
// load is given <rounds> times: what is kept after one must not grow with
// the next.
//
//   bench_gateway_memory [connections, default 1000] [rounds, default 3]
// Needs `node` on the PATH.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/descriptors.hpp"
#include "loopback_gateway.hpp"
#include "node_reference.hpp"
#include "tls_client.hpp"

using namespace quellmar;
namespace fs = std::filesystem;

namespace {

/// VmRSS of `pid` in MB (0 when it cannot be read).
double resident_mb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

/// `count` connections open at once, each served one "/health", then closed;
/// how many were served.
std::size_t hold_connections(SSL_CTX* tls, unsigned short port, int count, pid_t server, double& during) {
  auto open = bench::open_health_connections(tls, port, count);
  during = resident_mb(server);
  const std::size_t served = open.size();
  open.clear();
  return served;
}

void measure(const char* name, SSL_CTX* tls, unsigned short port, pid_t server, int count, int rounds) {
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double start = resident_mb(server);
  for (int round = 1; round <= rounds; ++round) {
    double during = 0;
    const std::size_t served = hold_connections(tls, port, count, server, during);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double soon = resident_mb(server);
    std::this_thread::sleep_for(std::chrono::seconds(7));
    const double after = resident_mb(server);
    std::printf("%-8s %5d %10.1f %12.1f %10.1f %10.1f %12.1f %8zu\n", name, round, start, during, soon, after,
                after - start, served);
    std::fflush(stdout);
  }
}

/// The child's part: the gateway alone in this process, until its standard
/// input ends. Tells its port and data folder on `out`.
int serve_gateway(int out) {
  core::raise_descriptor_limit();
  bench::LoopbackGateway gateway("memory", 4);
  auto status = gateway.start();
  const std::string line =
      status ? std::to_string(*status->port) + " " + gateway.dir.string() + "\n" : std::string("0\n");
  if (::write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size()) || !status) return 1;
  ::close(out);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::stoi(argv[1]) : 1000;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
  ::signal(SIGPIPE, SIG_IGN);
  core::raise_descriptor_limit();

  // Forked before this process has a thread or a connection of its own.
  int to_child[2], from_child[2];
  if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return 1;
  const pid_t gateway = ::fork();
  if (gateway == 0) {
    ::dup2(to_child[0], 0);
    ::close(to_child[1]);
    ::close(from_child[0]);
    return serve_gateway(from_child[1]);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  std::string line;
  for (char c; ::read(from_child[0], &c, 1) == 1 && c != '\n';) line += c;
  const auto space = line.find(' ');
  int exit_code = 0;
  if (space == std::string::npos) {
    std::fprintf(stderr, "gateway did not start\n");
    exit_code = 1;
  } else {
    const auto port = static_cast<unsigned short>(std::stoi(line.substr(0, space)));
    const fs::path dir = line.substr(space + 1);
    fs::path cert_pem, key_pem;
    bench::write_identity_pem(dir, cert_pem, key_pem);
    SSL_CTX* tls = bench::make_client_context();
    std::printf(
        "%d TLS connections open at once, each asked \"/health\"; resident memory of the server's process in MB\n",
        count);
    std::printf("%-8s %5s %10s %12s %10s %10s %12s %8s\n", "server", "round", "start", "all open", "after 3 s",
                "after 10 s", "10 s-start", "served");
    measure("gateway", tls, port, gateway, count, rounds);
    bench::NodeServer node;
    if (node.start(fs::path(QUELLMAR_BENCH_DIR) / "gateway_node_server.mjs", {cert_pem.string(), key_pem.string()})) {
      measure("node", tls, node.port(), node.pid(), count, rounds);
    } else {
      std::fprintf(stderr, "node https server did not start\n");
      exit_code = 1;
    }
    SSL_CTX_free(tls);
  }
  ::close(to_child[1]);
  ::waitpid(gateway, nullptr, 0);
  return exit_code;
}
