// A stand-in for the Codex desktop application: it runs until it is told to
// stop. Started with CODEX_APP_SERVER_USE_LOCAL_DAEMON=1 it starts a helper
// process (as the real application's helpers are, under another name) that
// connects to the daemon's control socket in the Codex home and holds the
// connection. FAKE_DESKTOP_IGNORE_TERM=1 makes it ignore SIGTERM.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

std::string socket_path() {
  const char* codex_home = std::getenv("CODEX_HOME");
  std::string home = codex_home ? codex_home : std::string(std::getenv("HOME") ? std::getenv("HOME") : "") + "/.codex";
  return home + "/app-server-control/app-server-control.sock";
}

// Connects (retrying for a few seconds), opens the WebSocket and reads until
// the daemon goes away.
int hold_connection() {
  const std::string path = socket_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
      const std::string upgrade =
          "GET /rpc HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
      if (::write(fd, upgrade.data(), upgrade.size()) < 0) return 1;
      char buffer[4096];
      while (::read(fd, buffer, sizeof(buffer)) > 0) {
      }
      return 0;
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--hold-connection") {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    return hold_connection();
  }
  if (const char* ignore = std::getenv("FAKE_DESKTOP_IGNORE_TERM"); ignore && std::string(ignore) == "1") {
    ::signal(SIGTERM, SIG_IGN);
  }
  if (const char* flag = std::getenv("CODEX_APP_SERVER_USE_LOCAL_DAEMON"); flag && std::string(flag) == "1") {
    if (::fork() == 0) {
      ::execl("/proc/self/exe", "codex-desktop-helper", "--hold-connection", static_cast<char*>(nullptr));
      return 1;
    }
  }
  for (;;) ::pause();
}
