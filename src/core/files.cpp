#include "core/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/random.hpp"

namespace quellmar {

Result<std::filesystem::path> app_data_dir() {
  std::filesystem::path base;
#ifdef __APPLE__
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Error{"HOME is not set"};
  base = std::filesystem::path(home) / "Library" / "Application Support";
#else
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return Error{"HOME is not set"};
    base = std::filesystem::path(home) / ".local" / "share";
  }
#endif
  return base / std::string(kAppIdentifier);
}

namespace {

constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::size_t kTempTagLength = 12;

std::filesystem::path folder_of(const std::filesystem::path& path) {
  return path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
}

// ".{name}.{12 lowercase hex}.tmp", as open_temporary_beside makes them.
bool is_our_temporary(std::string_view name) {
  if (name.size() < 1 + 1 + 1 + kTempTagLength + kTempSuffix.size() || name.front() != '.' ||
      !name.ends_with(kTempSuffix)) {
    return false;
  }
  const std::string_view tag = name.substr(name.size() - kTempSuffix.size() - kTempTagLength, kTempTagLength);
  if (name[name.size() - kTempSuffix.size() - kTempTagLength - 1] != '.') return false;
  for (char c : tag) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

void remove_stale_temporaries(const std::filesystem::path& dir) {
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return;
  const int dir_fd = ::dirfd(listing);
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name(entry->d_name);
    if (!is_our_temporary(name)) continue;
    // A writer at work holds a lock on its file; one that was killed holds
    // none any more. Links are never followed.
    const int fd = ::openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      ::unlinkat(dir_fd, entry->d_name, 0);
    }
    ::close(fd);
  }
  ::closedir(listing);
}

namespace {

// All of `bytes` to `fd`, then flushed to the disk; errno on failure.
int write_all_and_sync(int fd, std::string_view bytes) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return ::fsync(fd) == 0 ? 0 : errno;
}

}  // namespace

Result<TemporaryFile> write_temporary_beside(const std::filesystem::path& target, std::string_view bytes,
                                             unsigned mode) {
  const auto dir = folder_of(target);
  remove_stale_temporaries(dir);
  TemporaryFile tmp;
  tmp.path = dir / ("." + target.filename().string() + "." + uuid_v4_simple().substr(0, kTempTagLength) +
                    std::string(kTempSuffix));
  // Unnamed until its content is complete: a writer killed before that
  // leaves nothing at all. Where the file system cannot, the file is named
  // at once and locked right after.
  bool named = false;
  tmp.fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, static_cast<mode_t>(mode));
  if (tmp.fd < 0) {
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return Error{std::strerror(errno)};
    tmp.fd = ::open(tmp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (tmp.fd < 0) return Error{std::strerror(errno)};
    named = true;
  }
  auto fail = [&](int err) -> Result<TemporaryFile> {
    ::close(tmp.fd);
    if (named) ::unlink(tmp.path.c_str());
    return Error{std::strerror(err)};
  };
  // Held until the descriptor closes: the name is ours until the caller has
  // renamed or linked it.
  if (::flock(tmp.fd, LOCK_EX | LOCK_NB) != 0) return fail(errno);
  // The process umask may have narrowed the mode; set exactly what was asked.
  if (::fchmod(tmp.fd, static_cast<mode_t>(mode)) != 0) return fail(errno);
  if (const int err = write_all_and_sync(tmp.fd, bytes); err != 0) return fail(err);
  if (!named) {
    const std::string self = "/proc/self/fd/" + std::to_string(tmp.fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, tmp.path.c_str(), AT_SYMLINK_FOLLOW) != 0) return fail(errno);
  }
  return tmp;
}

void sync_directory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  auto tmp = write_temporary_beside(path, bytes, mode);
  if (!tmp) return std::move(tmp).take_error();
  // Renamed while still open and locked, so that no clean-up elsewhere can
  // take the file before it has its final name.
  const int renamed = ::rename(tmp->path.c_str(), path.c_str());
  const int err = errno;
  if (renamed != 0) ::unlink(tmp->path.c_str());
  ::close(tmp->fd);
  if (renamed != 0) return Error{std::strerror(err)};
  sync_directory(folder_of(path));
  return {};
}

Result<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error{std::strerror(errno)};
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return Error{"read failed"};
  return out.str();
}

}  // namespace quellmar
