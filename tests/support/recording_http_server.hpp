#pragma once
// An HTTP server on 127.0.0.1 that records whole requests: each connection is
// served on its own thread, the request (head and body, read by its
// Content-Length) is recorded, and the handler's reply is sent. Replies may be
// held back; stopping the server wakes them. Stand-in for the services the
// application posts to (the images service, for one).

#include <boost/asio.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quellmar::testing {

struct RecordedRequest {
  std::string head;  // request line and headers
  std::string body;

  [[nodiscard]] std::string request_line() const { return head.substr(0, head.find("\r\n")); }
  /// The value of a header (name case-insensitive), "" when absent.
  [[nodiscard]] std::string header(std::string name) const {
    auto lower = [](std::string s) {
      for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    };
    const std::string h = lower(head);
    const auto at = h.find("\r\n" + lower(name) + ":");
    if (at == std::string::npos) return "";
    auto start = at + 2 + name.size() + 1;
    while (start < head.size() && head[start] == ' ') ++start;
    return head.substr(start, head.find("\r\n", start) - start);
  }
};

struct RecordedReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  /// Held back this long before anything is sent.
  std::chrono::milliseconds delay{0};
  /// Further header lines ("location: /x").
  std::vector<std::string> headers{};
};

class RecordingHttpServer {
 public:
  using Handler = std::function<RecordedReply(const RecordedRequest&)>;

  explicit RecordingHttpServer(Handler handler)
      : handler_(std::move(handler)), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~RecordingHttpServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    try {  // wakes the blocking accept
      boost::asio::io_context io;
      boost::asio::ip::tcp::socket s(io);
      s.connect(acceptor_.local_endpoint());
    } catch (...) {
    }
    accept_thread_.join();
    for (auto& t : connections_) t.join();
  }

  [[nodiscard]] std::string base() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  [[nodiscard]] std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void accept_loop() {
    // Bounded: a test never makes more than a few dozen requests.
    for (int served = 0; served < 256; ++served) {
      auto socket = std::make_shared<boost::asio::ip::tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*socket, ec);
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
      }
      if (ec) continue;
      connections_.emplace_back([this, socket] { serve(*socket); });
    }
  }

  void serve(boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ec;
    boost::asio::streambuf buf;
    const std::size_t head_end = boost::asio::read_until(socket, buf, "\r\n\r\n", ec);
    if (ec) return;
    std::string data(boost::asio::buffers_begin(buf.data()), boost::asio::buffers_end(buf.data()));
    RecordedRequest request;
    request.head = data.substr(0, head_end - 4);
    request.body = data.substr(head_end);
    const std::size_t length = std::stoul("0" + request.header("content-length"));
    if (request.body.size() < length) {
      std::string rest(length - request.body.size(), '\0');
      boost::asio::read(socket, boost::asio::buffer(rest), ec);
      if (ec) return;
      request.body += rest;
    }
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    RecordedReply reply = handler_(request);
    {
      std::unique_lock lock(mutex_);
      if (wake_.wait_for(lock, reply.delay, [this] { return stopping_; })) return;
    }
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Whatever\r\ncontent-type: " + reply.content_type +
                       "\r\ncontent-length: " + std::to_string(reply.body.size()) + "\r\nconnection: close\r\n";
    for (const std::string& line : reply.headers) head += line + "\r\n";
    head += "\r\n";
    boost::asio::write(socket, boost::asio::buffer(head + reply.body), ec);
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  }

  Handler handler_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<RecordedRequest> requests_;
  std::thread accept_thread_;
  std::vector<std::thread> connections_;
};

}  // namespace quellmar::testing
