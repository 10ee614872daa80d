#pragma once
// The device sessions a gateway serves, each reachable at once by what ends
// it (a removal, a new pairing, a refresh, a stop), whatever its tasks are
// waiting for.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gateway/server/http.hpp"

namespace quellmar::gateway {

/// The end of one device session, shared by the session and the list that
/// holds it.
class SessionEnd {
 public:
  /// Ends the session: nothing it reads from now on goes anywhere, and its
  /// socket is aborted, which fails every read and write waiting on it.
  void end();
  [[nodiscard]] bool ended() const { return ended_.load(); }
  /// The socket the session runs on once upgraded; aborted at once when the
  /// session has ended already.
  void attach(const std::shared_ptr<WebSocketConnection>& socket);

 private:
  std::mutex mutex_;
  std::atomic<bool> ended_{false};
  std::weak_ptr<WebSocketConnection> socket_;
};

/// Every device session from before its route checks the device's
/// credential until it ends, by device id.
class LiveSessions {
 public:
  /// A session of `device` begins; ended at once when the list is closed.
  [[nodiscard]] std::shared_ptr<SessionEnd> open(const std::string& device);
  /// The session has ended: it leaves the list.
  void leave(const std::string& device, const SessionEnd& session);
  /// Ends every session of `device`.
  void end_device(const std::string& device);
  /// Ends every session.
  void end_all();
  /// Ends every session, and each one opened from now on.
  void close();

 private:
  std::vector<std::shared_ptr<SessionEnd>> take(const std::string* device);

  std::mutex mutex_;
  bool closed_ = false;
  std::multimap<std::string, std::shared_ptr<SessionEnd>> sessions_;
};

}  // namespace quellmar::gateway
