#pragma once
// The application data directory and whole-file writes.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quellmar {

inline constexpr std::string_view kAppIdentifier = "app.quellmar.client";

/// `$XDG_DATA_HOME/app.quellmar.client`, else `~/.local/share/app.quellmar.client`
/// (on macOS `~/Library/Application Support/app.quellmar.client`). Not created.
/// Fails when neither XDG_DATA_HOME nor HOME is set.
[[nodiscard]] Result<std::filesystem::path> app_data_dir();

/// Writes `bytes` as the whole new content of `path`: a temporary file in the
/// same folder is written, flushed and renamed over the target, and the
/// folder is flushed after the rename, so a reader sees either the old or the
/// new file, never a part, also after a crash. The temporary file is created
/// with `mode` from the start (use 0600 for secrets). Temporary files that
/// interrupted writes left in the folder are removed first. The error text
/// is the system's description.
[[nodiscard]] Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                             unsigned mode = 0644);

/// A temporary file beside a target, written whole and flushed, named
/// ".{name}.{12 hex}.tmp" only once its content is complete and locked for
/// as long as the descriptor stays open (so no clean-up takes it away).
struct TemporaryFile {
  int fd = -1;
  std::filesystem::path path;
};

/// Writes `bytes` into a new temporary file beside `target` with `mode`,
/// after removing the stale temporaries of the folder. The caller renames or
/// links it, then closes `fd`. Fails with errno's description; nothing is
/// left behind then.
[[nodiscard]] Result<TemporaryFile> write_temporary_beside(const std::filesystem::path& target, std::string_view bytes,
                                                           unsigned mode);

/// Removes the temporary files of ours in `dir` whose writer is gone: the
/// names open_temporary_beside makes, when no lock is held on them (a killed
/// writer's lock ends with it). Failures are ignored.
void remove_stale_temporaries(const std::filesystem::path& dir);

/// Flushes a folder, so that a rename or link in it survives a crash.
/// Failures are ignored (some file systems cannot).
void sync_directory(const std::filesystem::path& dir);

/// The whole content of a file, or the system's description of the failure.
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace quellmar
