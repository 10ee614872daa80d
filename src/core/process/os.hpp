#pragma once
// Small helpers over the system's calls, shared by the child process code.

#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <utility>

namespace quellmar::core::process_detail {

/// The system's description of `err`, with its number.
std::string os_error(int err);

/// Blocks until `pid` is reaped; EINTR is retried.
void reap_blocking(pid_t pid);

/// A file descriptor, closed when dropped.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() { return std::exchange(fd, -1); }
};

}  // namespace quellmar::core::process_detail
