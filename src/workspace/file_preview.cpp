#include "workspace/file_preview.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include "core/text.hpp"
#include "workspace/data_url.hpp"
#include "workspace/file_types.hpp"
#include "workspace/file_urls.hpp"

namespace quellmar::workspace {

namespace fs = std::filesystem;

OrderedJson to_json(const LocalFilePreview& preview) {
  OrderedJson out = OrderedJson::object();
  out["name"] = preview.name;
  out["mimeType"] = preview.mime_type;
  out["size"] = preview.size;
  out["dataUrl"] = preview.data_url;
  return out;
}

std::vector<fs::path> application_protected_dirs() {
  std::vector<fs::path> dirs;
  if (auto data_dir = app_data_dir()) dirs.push_back(std::move(*data_dir));
  return dirs;
}

std::vector<fs::path> agent_config_dirs(const core::EnvLookup& env) {
  std::vector<fs::path> dirs;
  auto codex_home = env("CODEX_HOME");
  if (codex_home && !codex_home->empty()) dirs.emplace_back(*codex_home);
  auto home = env("HOME");
  if (!home || home->empty()) return dirs;
  const fs::path base(*home);
  if (!codex_home || codex_home->empty()) dirs.push_back(base / ".codex");
  dirs.push_back(base / ".cursor");
  dirs.push_back(base / ".config" / "cursor");
  dirs.push_back(base / "Library" / "Application Support" / "Cursor");
  dirs.push_back(base / ".grok");
  return dirs;
}

namespace {

constexpr const char* kInvalidLink = "本机文件链接无效";
constexpr const char* kOutsideScope = "只能预览当前工作目录或会话内的文件";

// Component by component: "/a/bc" does not lie within "/a/b".
bool lies_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

std::optional<fs::path> canonical_or_none(const fs::path& path) {
  // The system sees a path only up to its first NUL: such a path would name
  // another file than the one it spells.
  if (path.native().find('\0') != std::string::npos) return std::nullopt;
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return canonical;
}

bool allowed(const PreviewScope& scope, const fs::path& file, const fs::path& cwd,
             const std::vector<std::string>& session_paths) {
  // A protected folder wins over everything a call names: a working
  // directory of "/" or the home folder must not open the application's own
  // files, nor the kernel's views of processes and devices (another
  // process's environment holds its secrets).
  for (const char* system_dir : {"/proc", "/sys", "/dev"}) {
    if (lies_within(file, system_dir)) return false;
  }
  for (const auto& dir : scope.protected_dirs) {
    const auto canonical = canonical_or_none(dir);
    if (canonical && lies_within(file, *canonical)) return false;
  }
  if (lies_within(file, cwd)) return true;
  for (const auto& session_path : session_paths) {
    auto path = local_file_path(session_path, cwd);
    if (!path) continue;
    const auto canonical = canonical_or_none(*path);
    if (canonical && *canonical == file) return true;
  }
  return false;
}

// Closes a descriptor when it goes out of scope.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads the whole file through a descriptor opened without following a
// symbolic link, after checking that it is still the file that was checked
// (the path may have been replaced since).
Result<std::string> read_checked_file(const fs::path& file, const struct stat& checked) {
  Descriptor d{::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
  struct stat opened {};
  if (d.fd < 0 || ::fstat(d.fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != checked.st_dev ||
      opened.st_ino != checked.st_ino) {
    return Error{"无法读取文件内容"};
  }
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(std::min<off_t>(opened.st_size, kPreviewLimit)));
  std::size_t filled = 0;
  for (;;) {
    // One byte past the limit shows a file that grew since it was checked.
    if (filled == bytes.size()) {
      if (bytes.size() > kPreviewLimit) return Error{"预览文件不能超过 5 MB"};
      bytes.resize(std::min<std::size_t>(bytes.size() + 64 * 1024, kPreviewLimit + 1));
    }
    const ssize_t n = ::read(d.fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{"无法读取文件内容"};
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  return bytes;
}

}  // namespace

Result<fs::path> local_file_path(std::string_view link, const fs::path& base) {
  const std::string_view trimmed = trim_unicode(link);
  if (trimmed.size() > 4 && is_file_url(trimmed)) {
    auto path = file_url_to_path(trimmed);
    if (!path) return Error{kInvalidLink};
    return std::move(*path);
  }
  if (trimmed.starts_with('/')) return fs::path(trimmed);
  if (trimmed.empty()) return base;
  return base / fs::path(trimmed);
}

Result<LocalFilePreview> read_local_file_preview(const PreviewScope& scope, std::string_view link, std::string_view cwd,
                                                 const std::vector<std::string>& session_paths) {
  const auto work_dir = canonical_or_none(fs::path(cwd));
  if (!work_dir) return Error{"当前会话的工作目录不存在"};
  auto linked = local_file_path(link, *work_dir);
  if (!linked) return std::move(linked).take_error();
  const auto file = canonical_or_none(*linked);
  if (!file) return Error{"文件不存在或无法访问"};
  if (!allowed(scope, *file, *work_dir, session_paths)) return Error{kOutsideScope};

  // The canonical path holds no symbolic link, so lstat sees the file itself.
  struct stat checked {};
  if (::lstat(file->c_str(), &checked) != 0) return Error{"无法读取文件信息"};
  if (!S_ISREG(checked.st_mode)) return Error{"该链接不是普通文件"};
  if (static_cast<std::uint64_t>(checked.st_size) > kPreviewLimit) return Error{"预览文件不能超过 5 MB"};
  auto bytes = read_checked_file(*file, checked);
  if (!bytes) return std::move(bytes).take_error();

  std::string mime_type(mime_type_for_extension(file->native()));
  if (is_text_mime_type(mime_type)) mime_type += "; charset=utf-8";
  const std::string name = file->filename().native();
  LocalFilePreview preview;
  preview.name = is_valid_utf8(name) && !name.empty() ? name : "file";
  preview.size = bytes->size();
  preview.data_url = make_data_url(mime_type, *bytes);
  preview.mime_type = std::move(mime_type);
  return preview;
}

awaitable<Result<LocalFilePreview>> preview_local_file(core::Runtime& runtime, PreviewScope scope, std::string link,
                                                       std::string cwd, std::vector<std::string> session_paths) {
  auto work = [scope = std::move(scope), link = std::move(link), cwd = std::move(cwd),
               session_paths = std::move(session_paths)] {
    return read_local_file_preview(scope, link, cwd, session_paths);
  };
  co_return co_await runtime.run_blocking(std::move(work));
}

}  // namespace quellmar::workspace
