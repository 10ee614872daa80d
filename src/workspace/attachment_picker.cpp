/*
 * Turns the choice made in a file dialog into staged attachments. The coroutine at the end opens
 * the dialog, suspends until a one-shot channel delivers the chosen names, and passes them to a
 * blocking job that reads, types, names and previews one file after another. The accepted files
 * are then staged in the same order. The first error ends the pick and becomes its result.
 */
#include "workspace/attachment_picker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <system_error>

#include "core/channel.hpp"
#include "core/text.hpp"
#include "workspace/data_url.hpp"
#include "workspace/file_types.hpp"
#include "workspace/file_urls.hpp"
#include "workspace/picture_preview.hpp"

namespace quellmar::workspace {

namespace fs = std::filesystem;

namespace {

std::string os_error(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

// Where a chosen file lies: a plain path as it is, a file URL as its path.
Result<fs::path> chosen_path(const std::string& chosen) {
  if (!is_file_url(chosen)) {
    if (!is_url(chosen)) return fs::path(chosen);
    return Error{"无法打开已选附件: cannot use a URL to load files on desktop and iOS"};
  }
  auto path = file_url_to_path(chosen);
  if (!path) return Error{"无法打开已选附件: invalid file URL"};
  return std::move(*path);
}

// At most limit + 1 bytes, so that a file over the limit shows without being
// read whole.
Result<std::string> read_limited(const fs::path& path) {
  // Non-blocking: a pipe picked in the dialog must not wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  // A missing or unreadable file ends here, with the system's reason in the message.
  if (fd < 0) return Error{"无法打开已选附件: " + os_error(errno)};
  // Sized by what the file says of itself, grown when it holds more.
  struct stat info {};
  const std::size_t cap = kAttachmentLimit + 1;
  const std::size_t expected = ::fstat(fd, &info) == 0 && info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 0;
  // One byte more than the reported size: a file of 1000 bytes gets 1001, so the read that meets
  // the end needs no larger buffer. With no usable size the buffer starts at one byte and doubles.
  std::string bytes(std::min(expected + 1, cap), '\0');
  std::size_t filled = 0;
  for (;;) {
    // Room is made before reading, since a read of zero bytes would return 0 and pass for the end
    // of the file. A buffer full at the cap already proves the file too large.
    if (filled == bytes.size()) {
      if (bytes.size() == cap) break;
      bytes.resize(std::min(bytes.size() * 2, cap));
    }
    const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    // Because of O_NONBLOCK, a pipe with a writer but no data yet fails here with EAGAIN instead
    // of waiting.
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return Error{"无法读取已选附件: " + os_error(err)};
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(filled);
  return bytes;
}

// A type outside this list gives an empty view, and the made-up name then has no extension.
std::string_view fallback_extension(std::string_view mime_type) {
  if (mime_type == "application/pdf") return "pdf";
  if (mime_type == "image/jpeg") return "jpg";
  if (mime_type == "image/webp") return "webp";
  if (mime_type == "image/png") return "png";
  if (mime_type == "image/gif") return "gif";
  return {};
}

// The chosen file's own name when it has an extension; otherwise a name made
// from its position and type ("attachment-2.png").
std::string picked_name(const fs::path& path, std::size_t index, std::string_view mime_type) {
  std::string name = "attachment";
  if (const auto last = last_path_component(path.native());
      last && is_valid_utf8(*last) && !trim_unicode(*last).empty()) {
    name = std::string(*last);
  }
  // A leading dot alone is no extension: "photo.png" is kept, while ".profile" and "README" are
  // replaced, as is the default "attachment".
  const auto dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) return name;
  std::string fallback = "attachment-" + std::to_string(index + 1);
  if (const auto ext = fallback_extension(mime_type); !ext.empty()) {
    fallback += '.';
    fallback += ext;
  }
  return fallback;
}

}  // namespace

Result<PickedAttachment> read_picked_attachment(const std::string& chosen, std::size_t index, bool image_mode) {
  auto path = chosen_path(chosen);
  if (!path) return std::move(path).take_error();
  auto bytes = read_limited(*path);
  if (!bytes) return std::move(bytes).take_error();
  if (bytes->size() > kAttachmentLimit) return Error{"单个附件不能超过 5 MB"};

  // The extension counts only when the content is not recognised, so image mode judges a file by
  // its content first.
  const std::string mime_type(sniff_mime_type(*bytes).value_or(mime_type_for_extension(chosen)));
  if (image_mode && !mime_type.starts_with("image/")) return Error{"已选文件不是受支持的图片"};

  PickedAttachment picked;
  picked.upload.name = picked_name(*path, index, mime_type);
  // The count of bytes actually read, not the size the file system reported.
  picked.upload.size = bytes->size();
  picked.preview_data_url = picture_preview(*bytes, mime_type);
  picked.upload.data_url = make_data_url(mime_type, *bytes);
  picked.upload.mime_type = mime_type;
  return picked;
}

// The dialog, folder and mode are taken by value to outlive the suspensions; `runtime` is a
// reference and must outlive the coroutine.
awaitable<Result<std::vector<StagedAttachment>>> pick_and_stage_attachments(core::Runtime& runtime,
                                                                            OpenPickerDialog open_dialog,
                                                                            fs::path staging_dir,
                                                                            std::string picker_mode) {
  PickerDialogRequest request;
  if (picker_mode == "image") {
    request.mode = PickerMode::image;
    request.filters.push_back({"图片", {"image/*"}});
  } else if (picker_mode != "document") {
    co_return Error{"不支持的附件选择方式"};
  }
  const bool image_mode = request.mode == PickerMode::image;

  // The dialog answers once through the channel; a dialog dropped unanswered
  // drops the sender with it, which closes the channel.
  auto [sender, receiver] = core::make_oneshot<std::vector<std::string>>();
  // std::function needs a copyable target, so all copies of `done` share one sender.
  auto shared_sender = std::make_shared<core::OneshotSender<std::vector<std::string>>>(std::move(sender));
  PickerDialogDone done = [shared_sender](std::vector<std::string> chosen) { shared_sender->send(std::move(chosen)); };
  // From here only `done` keeps the sender alive. A reference left in this coroutine would hold
  // the channel open and leave it waiting for a dialog that is gone.
  shared_sender.reset();
  if (open_dialog) open_dialog(request, std::move(done));
  // When no dialog function was given, `done` still holds the sender; clearing it closes the
  // channel, and the wait below ends with the "closed" error.
  done = nullptr;
  open_dialog = nullptr;  // lets go of anything the dialog kept
  std::optional<std::vector<std::string>> chosen = co_await receiver.receive();
  // No value means the channel closed unanswered, which is an error; an empty list is a cancelled
  // dialog and succeeds.
  if (!chosen) co_return Error{"系统附件选择器已关闭"};
  if (chosen->empty()) co_return std::vector<StagedAttachment>{};
  if (chosen->size() > kPickLimit) co_return Error{"每次最多添加 5 个附件"};

  // Every file is read and every check made before anything is staged.
  auto read_all = [files = std::move(*chosen), image_mode]() -> Result<std::vector<PickedAttachment>> {
    std::vector<PickedAttachment> picked;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
      auto file = read_picked_attachment(files[i], i, image_mode);
      if (!file) return std::move(file).take_error();
      // The sum stops at the maximum instead of wrapping to a small number that would pass the
      // check. With files of 3 MB each, the second brings the total to 6 MB and the job ends
      // before a third is read.
      total = total > std::numeric_limits<std::uint64_t>::max() - file->upload.size
                  ? std::numeric_limits<std::uint64_t>::max()
                  : total + file->upload.size;
      if (total > kAttachmentLimit) return Error{"附件总大小不能超过 5 MB"};
      picked.push_back(std::move(*file));
    }
    return picked;
  };
  auto picked = co_await runtime.run_blocking(std::move(read_all));
  if (!picked) co_return std::move(picked).take_error();

  std::vector<StagedAttachment> staged_files;
  for (auto& file : *picked) {
    // The type and data URL are taken before the upload is moved into staging. Only pictures carry
    // their data URL back; other files are reached by their staged path.
    const bool picture = file.upload.mime_type.starts_with("image/");
    std::optional<std::string> data_url;
    if (picture) data_url = file.upload.data_url;
    auto staged = co_await stage_attachment(runtime, staging_dir, std::move(file.upload));
    if (!staged) co_return std::move(staged).take_error();
    // Staging fills in only name, type, size and path, so the preview and data URL are added here.
    staged->preview_data_url = std::move(file.preview_data_url);
    staged->data_url = std::move(data_url);
    staged_files.push_back(std::move(*staged));
  }
  co_return staged_files;
}

}  // namespace quellmar::workspace
