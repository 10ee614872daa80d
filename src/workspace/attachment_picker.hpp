#pragma once
// The attachment picker: files chosen in the system's file dialog are read,
// checked (count, sizes, picture type), named, previewed and staged like any
// upload.
//
// The dialog belongs to the desktop shell; the picker only asks for it
// through `OpenPickerDialog` and waits for the one answer.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "workspace/attachments.hpp"

namespace quellmar::workspace {

/// At most this many files per pick; each, and all together, at most
/// kAttachmentLimit bytes.
inline constexpr std::size_t kPickLimit = 5;

enum class PickerMode { image, document };

/// What the picker asks of the file dialog: several files at once, and in
/// image mode one filter named "图片" for "image/*".
struct PickerDialogRequest {
  PickerMode mode = PickerMode::document;
  bool multiple = true;
  struct Filter {
    std::string name;
    std::vector<std::string> mime_types;
  };
  std::vector<Filter> filters;
};

/// Called once with the chosen files (plain paths or URLs), or with an empty
/// list when the user cancelled. A dialog that goes away without answering
/// drops it uncalled.
using PickerDialogDone = std::function<void(std::vector<std::string> chosen)>;
/// Shows the dialog away from the caller and answers through `done`.
using OpenPickerDialog = std::function<void(const PickerDialogRequest& request, PickerDialogDone done)>;

/// One chosen file, read and checked.
struct PickedAttachment {
  AttachmentUpload upload;
  std::optional<std::string> preview_data_url;
};

/// Reads the file at position `index` (0-based) of the choice: checks its
/// size, tells its type by content or else by extension, refuses a
/// non-picture in image mode, gives a nameless file a fallback name and makes
/// a preview of a picture. Blocking.
[[nodiscard]] Result<PickedAttachment> read_picked_attachment(const std::string& chosen, std::size_t index,
                                                              bool image_mode);

/// The command's body: `picker_mode` is "image" or "document". Opens the
/// dialog, reads and checks every chosen file before anything is staged,
/// then stages them in the dialog's order. A cancelled dialog gives an empty
/// list.
awaitable<Result<std::vector<StagedAttachment>>> pick_and_stage_attachments(core::Runtime& runtime,
                                                                            OpenPickerDialog open_dialog,
                                                                            std::filesystem::path staging_dir,
                                                                            std::string picker_mode);

}  // namespace quellmar::workspace
