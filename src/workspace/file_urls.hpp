#pragma once
// "file:" URLs as local paths.

#include <filesystem>
#include <optional>
#include <string_view>

namespace quellmar::workspace {

/// True when `text` begins with "file:" in any mix of capitals.
[[nodiscard]] bool is_file_url(std::string_view text);

/// True when `text` reads as an absolute URL with a scheme (RFC 3986); a path
/// beginning with "/" never does.
[[nodiscard]] bool is_url(std::string_view text);

/// The local path a "file:" URL names: its percent-decoded path segments
/// joined with "/", dot segments removed. Nothing when it does not parse, has
/// a host other than "localhost", a user or a port.
[[nodiscard]] std::optional<std::filesystem::path> file_url_to_path(std::string_view url);

}  // namespace quellmar::workspace
