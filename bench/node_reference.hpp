#pragma once
// The Node.js reference servers of the gateway benchmarks: the gateway's own
// certificate and key written as PEM for Node, and a `node` child that prints
// its port on its first line and takes commands on its standard input.

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gateway/server/identity.hpp"

namespace quellmar::bench {

/// The gateway's DER identity in `dir` as "cert.pem" and "key.pem" beside it.
inline void write_identity_pem(const std::filesystem::path& dir, std::filesystem::path& cert_pem,
                               std::filesystem::path& key_pem) {
  const auto read_bytes = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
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

/// A `node` child: ended (SIGTERM, then reaped) with its handle.
class NodeServer {
 public:
  NodeServer() = default;
  NodeServer(const NodeServer&) = delete;
  NodeServer& operator=(const NodeServer&) = delete;
  ~NodeServer() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  /// Starts `node script args…` and reads the port from its first line.
  bool start(const std::filesystem::path& script, const std::vector<std::string>& args) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return false;
    std::vector<std::string> words = {"node", script.string()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::execvp("node", argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_fd_ = in[1];
    stdout_fd_ = out[0];
    const std::string line = read_line();
    if (line.empty()) return false;
    port_ = static_cast<unsigned short>(std::stoi(line));
    return true;
  }

  [[nodiscard]] unsigned short port() const { return port_; }
  [[nodiscard]] pid_t pid() const { return pid_; }

  /// Sends one command line.
  bool command(const std::string& line) {
    const std::string text = line + "\n";
    return ::write(stdin_fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  /// The child's next line of output (empty at its end).
  std::string read_line() {
    std::string line;
    char c;
    while (::read(stdout_fd_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  unsigned short port_ = 0;
};

}  // namespace quellmar::bench
