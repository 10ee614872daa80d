/*
 * Wraps the system's file calls so that failures come back as results carrying the system's text.
 */
#include "gateway/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace quellmar::gateway {

Result<std::optional<std::string>> read_optional_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return Error{std::strerror(errno)};
  }
  std::string bytes;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before any data came; trying again loses nothing.
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return Error{std::strerror(err)};
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>{std::move(bytes)};
}

Result<void> make_directories(const std::filesystem::path& dir) {
  std::error_code ec;
  // With the error_code overload failures do not throw, and a directory that already exists is no
  // error.
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error{ec.message()};
  return {};
}

}  // namespace quellmar::gateway
