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
/// same folder is written, flushed and renamed over the target, so a reader
/// sees either the old or the new file, never a part. The temporary file is
/// created with `mode` from the start (use 0600 for secrets). The error text
/// is the system's description.
[[nodiscard]] Result<void> write_file_atomic(const std::filesystem::path& path,
                                             std::string_view bytes, unsigned mode = 0644);

/// The whole content of a file, or the system's description of the failure.
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace quellmar
