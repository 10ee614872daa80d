#pragma once
// Whole-file reads that tell a missing file apart from other failures, and
// directory creation with the system's texts. Blocking: call them on the
// runtime's blocking pool.

#include <filesystem>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace quellmar::gateway {

/// The file's bytes, nothing when it does not exist, or the system's
/// description of any other failure.
[[nodiscard]] Result<std::optional<std::string>> read_optional_file(const std::filesystem::path& path);

/// Creates the directory and its missing parents; the system's text on failure.
[[nodiscard]] Result<void> make_directories(const std::filesystem::path& dir);

}  // namespace quellmar::gateway
