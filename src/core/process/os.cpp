/*
 * Renders error numbers as text and blocks until a child is reaped, giving up on any waitpid error
 * except EINTR.
 */
#include "core/process/os.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <system_error>

namespace quellmar::core::process_detail {

std::string os_error(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

void reap_blocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace quellmar::core::process_detail
