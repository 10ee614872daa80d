#pragma once
// Attachment staging: file contents that the page (or a paired device) holds
// only in memory are written to the staging folder, so that an agent can
// read them by path.
//
// The staging folder "quellmar-attachments" lies in the user's temporary
// folder and is private to the user (0700, owned by the user, no symbolic
// link); every staged file is created new with mode 0600 under a random
// prefix, so two uploads of one name never meet, and appears under its name
// only once written whole. Staged files are never removed: an older
// conversation may still name them. Only what a run cut off mid-write is
// cleaned, when the folder is next used with no other run holding it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/env_lookup.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace quellmar::workspace {

/// The largest attachment, decoded or declared.
inline constexpr std::uint64_t kAttachmentLimit = 5 * 1024 * 1024;
/// How many characters of a sanitized name are kept.
inline constexpr std::size_t kStagedNameLimit = 120;

/// A file sent for staging.
struct AttachmentUpload {
  std::string name;        // as the sender knows it; may hold a path
  std::string mime_type;   // carried through, never checked
  std::uint64_t size = 0;  // as the sender declares it
  std::string data_url;    // "data:<type>;base64,<content>"
};

/// A staged file, as the page and the devices receive it.
struct StagedAttachment {
  std::string name;  // the upload's name, unchanged
  std::string mime_type;
  std::uint64_t size = 0;  // the declared size, unchanged
  std::string path;        // the staged file
  std::optional<std::string> preview_data_url;
  std::optional<std::string> data_url;
};

/// {"name", "mimeType", "size", "path", "previewDataUrl"?, "dataUrl"?}; an
/// absent optional member is left out.
[[nodiscard]] OrderedJson to_json(const StagedAttachment& staged);

/// The first `limit` characters of `name`, each one that is not an ASCII
/// letter, digit, "-", "." or "_" replaced by one "_".
[[nodiscard]] std::string sanitize_file_name(std::string_view name, std::size_t limit);

/// "quellmar-attachments" in TMPDIR; when that is unset or empty, in the
/// system's per-user temporary folder where it has one (macOS), else in
/// "/tmp". Never in the runtime folder, which is emptied at logout.
[[nodiscard]] std::filesystem::path attachment_staging_dir(const core::EnvLookup& env);

/// Checks, decodes and writes one upload into `staging_dir` (created when
/// missing). Blocking: call it on the blocking pool.
[[nodiscard]] Result<StagedAttachment> write_staged_attachment(const std::filesystem::path& staging_dir,
                                                               const AttachmentUpload& upload);

/// The same on the runtime's blocking pool.
awaitable<Result<StagedAttachment>> stage_attachment(core::Runtime& runtime, std::filesystem::path staging_dir,
                                                     AttachmentUpload upload);

}  // namespace quellmar::workspace

namespace quellmar::json {
template <>
struct Read<workspace::AttachmentUpload> {
  /// All four members required; "size" a whole number of at least 0.
  static Result<workspace::AttachmentUpload> read(const Json& v);
};
}  // namespace quellmar::json
