#pragma once
// A blocking TLS WebSocket client for the gateway tests, as a phone speaks:
// it connects to 127.0.0.1 only, sends the headers a test gives, and every
// read is bounded in time.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quellmar::gateway::testing {

struct WsFrame {
  enum class Kind { text, binary, closed, timeout, error } kind = Kind::error;
  std::string data;
};

class WsClient {
 public:
  ~WsClient();
  WsClient(WsClient&&) noexcept;

  struct Opened;
  /// Opens `path` with the headers; the client, or the HTTP status of the
  /// refusal (0 when the connection itself failed).
  static Opened open(unsigned short port, const std::string& path,
                     const std::vector<std::pair<std::string, std::string>>& headers);

  bool send_text(const std::string& text);
  bool send_binary(const std::string& data);
  bool ping(const std::string& payload = {});
  /// The next message within `limit`. Pings from the gateway are answered
  /// only while reading; `pings_seen` counts them.
  WsFrame read(std::chrono::milliseconds limit = std::chrono::seconds(10));
  void close();
  [[nodiscard]] int pings_seen() const;
  [[nodiscard]] int pongs_seen() const;

 private:
  struct Impl;
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct WsClient::Opened {
  std::optional<WsClient> client;
  unsigned status = 0;
};

}  // namespace quellmar::gateway::testing
