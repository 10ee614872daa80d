#pragma once
// Helpers for the provider-settings tests: a private temporary folder and a
// tiny HTTP/1.1 responder on 127.0.0.1 (plain blocking Asio sockets on one
// thread) that records every request it reads.

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace quellmar::testing {

/// What the fake service answers to one request.
struct FakeReply {
  std::string head;  // status line and headers, without the blank line
  std::string body;
  /// Waits before anything is sent, or between headers and body.
  std::chrono::milliseconds delay_before{0};
  std::chrono::milliseconds delay_in_body{0};

  static FakeReply json(int status, std::string body, std::string reason = "OK") {
    FakeReply r;
    r.head = "HTTP/1.1 " + std::to_string(status) + " " + reason +
             "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
             "\r\nconnection: close";
    r.body = std::move(body);
    return r;
  }
  static FakeReply redirect(int status, const std::string& location) {
    FakeReply r;
    r.head = "HTTP/1.1 " + std::to_string(status) + " Moved\r\nlocation: " + location +
             "\r\ncontent-length: 0\r\nconnection: close";
    return r;
  }
};

class FakeHttpServer {
 public:
  using Handler = std::function<FakeReply(const std::string& request)>;

  explicit FakeHttpServer(Handler handler)
      : handler_(std::move(handler)), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeHttpServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    // Wake a blocking accept with a connection of our own.
    try {
      boost::asio::io_context io;
      boost::asio::ip::tcp::socket s(io);
      s.connect(acceptor_.local_endpoint());
    } catch (...) {
    }
    thread_.join();
  }

  [[nodiscard]] unsigned short port() const { return acceptor_.local_endpoint().port(); }
  [[nodiscard]] std::string base() const { return "http://127.0.0.1:" + std::to_string(port()); }

  /// The request heads read so far (request line and headers).
  [[nodiscard]] std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Sleeps unless the server is being stopped; true when it should go on.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex_);
    return !wake_.wait_for(lock, d, [this] { return stopping_; });
  }

  void serve() {
    for (;;) {
      boost::asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
      }
      if (ec) continue;
      boost::asio::streambuf buf;
      boost::asio::read_until(socket, buf, "\r\n\r\n", ec);
      if (ec) continue;
      std::string head(boost::asio::buffers_begin(buf.data()), boost::asio::buffers_end(buf.data()));
      head = head.substr(0, head.find("\r\n\r\n"));
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(head);
      }
      FakeReply reply = handler_(head);
      if (!pause(reply.delay_before)) return;
      boost::asio::write(socket, boost::asio::buffer(reply.head + "\r\n\r\n"), ec);
      if (!pause(reply.delay_in_body)) return;
      boost::asio::write(socket, boost::asio::buffer(reply.body), ec);
      socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    }
  }

  Handler handler_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace quellmar::testing
