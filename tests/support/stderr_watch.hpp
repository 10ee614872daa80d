#pragma once
// Takes over standard error for one test and waits for a text to be written
// there from any thread, however late, without losing what comes meanwhile.

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

namespace quellmar::testing {

class StderrWatch {
 public:
  StderrWatch() {
    std::fflush(stderr);
    if (::pipe(fds_) == 0) {
      saved_ = ::dup(STDERR_FILENO);
      ::dup2(fds_[1], STDERR_FILENO);
    }
  }
  ~StderrWatch() {
    std::fflush(stderr);
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
    }
    if (fds_[0] >= 0) ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  StderrWatch(const StderrWatch&) = delete;
  StderrWatch& operator=(const StderrWatch&) = delete;

  /// Everything written so far, once `needle` is among it or `limit` has
  /// passed (then the caller's check on the text fails with the text shown).
  std::string wait_for(std::string_view needle, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (text_.find(needle) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) break;
    }
    return text_;
  }

 private:
  bool read_some(int timeout_ms) {
    pollfd p{fds_[0], POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(fds_[0], buf, sizeof buf);
    if (n <= 0) return false;
    text_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fds_[2] = {-1, -1};
  int saved_ = -1;
  std::string text_;
};

}  // namespace quellmar::testing
