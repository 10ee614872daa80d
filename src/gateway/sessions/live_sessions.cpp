#include "gateway/sessions/live_sessions.hpp"

namespace quellmar::gateway {

void SessionEnd::end() {
  std::shared_ptr<WebSocketConnection> socket;
  {
    std::lock_guard lock(mutex_);
    ended_.store(true);
    socket = socket_.lock();
  }
  // The reference taken here is the last when the session's tasks let go of
  // the socket meanwhile (its device is leaving): a connection hands what it
  // runs on to its own strand to be destroyed there, after the abort's
  // closer, so it may be dropped on this thread.
  if (socket) socket->abort();
}

void SessionEnd::attach(const std::shared_ptr<WebSocketConnection>& socket) {
  {
    std::lock_guard lock(mutex_);
    socket_ = socket;
    if (!ended_.load()) return;
  }
  socket->abort();
}

std::shared_ptr<SessionEnd> LiveSessions::open(const std::string& device) {
  auto session = std::make_shared<SessionEnd>();
  {
    std::lock_guard lock(mutex_);
    if (!closed_) {
      sessions_.emplace(device, session);
      return session;
    }
  }
  session->end();
  return session;
}

void LiveSessions::leave(const std::string& device, const SessionEnd& session) {
  std::lock_guard lock(mutex_);
  auto [first, last] = sessions_.equal_range(device);
  for (auto it = first; it != last; ++it) {
    if (it->second.get() == &session) {
      sessions_.erase(it);
      return;
    }
  }
}

std::vector<std::shared_ptr<SessionEnd>> LiveSessions::take(const std::string* device) {
  std::vector<std::shared_ptr<SessionEnd>> taken;
  std::lock_guard lock(mutex_);
  auto first = device ? sessions_.lower_bound(*device) : sessions_.begin();
  auto last = device ? sessions_.upper_bound(*device) : sessions_.end();
  for (auto it = first; it != last; ++it) taken.push_back(it->second);
  sessions_.erase(first, last);
  return taken;
}

void LiveSessions::end_device(const std::string& device) {
  // Ended outside the lock: an abort may run the socket's own work at once.
  for (auto& session : take(&device)) session->end();
}

void LiveSessions::end_all() {
  for (auto& session : take(nullptr)) session->end();
}

void LiveSessions::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  end_all();
}

}  // namespace quellmar::gateway
