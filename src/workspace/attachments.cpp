#include "workspace/attachments.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "core/random.hpp"
#include "core/text.hpp"
#include "workspace/data_url.hpp"
#include "workspace/file_types.hpp"

namespace quellmar::workspace {

namespace fs = std::filesystem;

OrderedJson to_json(const StagedAttachment& staged) {
  OrderedJson out = OrderedJson::object();
  out["name"] = staged.name;
  out["mimeType"] = staged.mime_type;
  out["size"] = staged.size;
  out["path"] = staged.path;
  if (staged.preview_data_url) out["previewDataUrl"] = *staged.preview_data_url;
  if (staged.data_url) out["dataUrl"] = *staged.data_url;
  return out;
}

std::string sanitize_file_name(std::string_view name, std::size_t limit) {
  std::string out;
  std::size_t taken = 0;
  for (std::size_t i = 0; i < name.size() && taken < limit; ++taken) {
    const auto c = static_cast<unsigned char>(name[i]);
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    out += keep ? static_cast<char>(c) : '_';
    // One character may be several bytes; its continuation bytes (10xxxxxx)
    // belong to it.
    ++i;
    while (i < name.size() && (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) ++i;
  }
  return out;
}

fs::path attachment_staging_dir(const core::EnvLookup& env) {
  constexpr const char* kFolder = "quellmar-attachments";
  if (auto value = env("TMPDIR"); value && !value->empty()) return fs::path(*value) / kFolder;
#ifdef __APPLE__
  // The per-user temporary folder under /var/folders.
  char buffer[PATH_MAX];
  const std::size_t size = ::confstr(_CS_DARWIN_USER_TEMP_DIR, buffer, sizeof buffer);
  if (size > 0 && size <= sizeof buffer) return fs::path(buffer) / kFolder;
#endif
  return fs::path("/tmp") / kFolder;
}

namespace {

std::string os_error(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

// Owns a descriptor and closes it when it goes out of scope.
struct Descriptor {
  int fd = -1;
  explicit Descriptor(int owned) : fd(owned) {}
  Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Descriptor& operator=(Descriptor&&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens the staging folder, creating it private to this user. The folder
// usually lies in a temporary directory that other users can write to: one
// that is a symbolic link or belongs to someone else is refused, and one of
// ours that others may read is made private again.
Result<Descriptor> open_staging_dir(const fs::path& dir) {
  const auto failed = [](int err) { return Error{"无法创建附件目录: " + os_error(err)}; };
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  if (ec) return failed(ec.value());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return failed(errno);
  Descriptor d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (d.fd < 0) return failed(errno);
  struct stat info {};
  if (::fstat(d.fd, &info) != 0) return failed(errno);
  if (info.st_uid != ::geteuid()) return failed(EPERM);
  if ((info.st_mode & 07777) != 0700 && ::fchmod(d.fd, 0700) != 0) return failed(errno);
  return d;
}

// Held (shared) in every staging folder this process has written to, for
// as long as the process runs; another application that finds it held
// leaves the folder's files alone.
constexpr const char* kLockName = ".lock";
constexpr std::string_view kPartialPrefix = ".partial-";

// Removes the files a run cut off while it wrote them: called only while no
// other running application holds the lock, so none of them is still being
// written. Staged files stay.
void remove_partial_files(int dir_fd) {
  const int listing_fd = ::dup(dir_fd);
  if (listing_fd < 0) return;
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name.starts_with(kPartialPrefix)) names.emplace_back(name);
  }
  ::closedir(listing);
  for (const auto& name : names) ::unlinkat(dir_fd, name.c_str(), 0);
}

// The first time this process stages into a folder it takes the folder's
// lock, shared, for the rest of its life. Taking it alone first (no other
// application holds it) means no write is under way there: the half-written
// files of runs that ended mid-write are removed.
Result<void> claim_staging_dir(int dir_fd, const fs::path& dir) {
  static std::mutex mutex;
  static std::set<fs::path> claimed;
  std::lock_guard lock(mutex);
  if (claimed.contains(dir)) return {};
  const int fd = ::openat(dir_fd, kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error{"无法创建附件目录: " + os_error(errno)};
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) remove_partial_files(dir_fd);
  if (::flock(fd, LOCK_SH) != 0) {
    const int err = errno;
    ::close(fd);
    return Error{"无法创建附件目录: " + os_error(err)};
  }
  claimed.insert(dir);  // the descriptor stays open: the lock lives with the process
  return {};
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{os_error(errno)};
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<StagedAttachment> write_staged_attachment(const fs::path& staging_dir, const AttachmentUpload& upload) {
  constexpr const char* kTooLarge = "单个文件不能超过 5 MB";
  if (upload.size > kAttachmentLimit) return Error{kTooLarge};
  const std::string_view data_url = upload.data_url;
  const auto comma = data_url.find(',');
  if (comma == std::string_view::npos) return Error{"文件数据格式无效"};
  const std::string_view header = data_url.substr(0, comma);
  if (!header.starts_with("data:") || !header.ends_with(";base64")) return Error{"文件必须使用 base64 data URL 上传"};
  const auto content = base64_decode(data_url.substr(comma + 1));
  if (!content) return Error{"文件内容解码失败"};
  if (content->size() > kAttachmentLimit) return Error{kTooLarge};

  std::string name = sanitize_file_name(last_path_component(upload.name).value_or("attachment"), kStagedNameLimit);
  if (name.empty() || name == "." || name == "..") name = "attachment";
  const std::string file_name = uuid_v4_simple() + "-" + name;

  auto dir = open_staging_dir(staging_dir);
  if (!dir) return std::move(dir).take_error();
  if (auto claimed = claim_staging_dir(dir->fd, staging_dir); !claimed) return std::move(claimed).take_error();
  // Written under a name of its own and renamed when complete, so that a
  // staged file never shows in part. A new file only, never through a
  // symbolic link: the random name makes a clash practically impossible,
  // and a planted name is refused.
  const std::string partial_name = std::string(kPartialPrefix) + file_name;
  Descriptor file{::openat(dir->fd, partial_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (file.fd < 0) return Error{"无法保存附件: " + os_error(errno)};
  auto written = write_all(file.fd, *content);
  if (written && ::renameat(dir->fd, partial_name.c_str(), dir->fd, file_name.c_str()) != 0) {
    written = Error{os_error(errno)};
  }
  if (!written) {
    ::unlinkat(dir->fd, partial_name.c_str(), 0);
    return Error{"无法保存附件: " + written.error()};
  }

  StagedAttachment staged;
  staged.name = upload.name;
  staged.mime_type = upload.mime_type;
  staged.size = upload.size;
  staged.path = lossy_utf8((staging_dir / file_name).native());
  return staged;
}

awaitable<Result<StagedAttachment>> stage_attachment(core::Runtime& runtime, fs::path staging_dir,
                                                     AttachmentUpload upload) {
  auto work = [dir = std::move(staging_dir), upload = std::move(upload)] {
    return write_staged_attachment(dir, upload);
  };
  co_return co_await runtime.run_blocking(std::move(work));
}

}  // namespace quellmar::workspace

namespace quellmar::json {

Result<workspace::AttachmentUpload> Read<workspace::AttachmentUpload>::read(const Json& v) {
  ObjectReader r(v, "struct AttachmentUpload");
  workspace::AttachmentUpload upload;
  r.required("name", upload.name);
  r.required("mimeType", upload.mime_type);
  r.required("size", upload.size);
  r.required("dataUrl", upload.data_url);
  return r.finish(std::move(upload));
}

}  // namespace quellmar::json
