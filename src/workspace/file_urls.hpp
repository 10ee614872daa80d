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

/// The local path a "file:" URL names, read as the URL Standard (and so the
/// page's own `URL`) reads it: blanks and characters outside ASCII taken as
/// they are, a backslash as "/", dot segments resolved, the query and
/// fragment dropped; the path's segments percent-decoded and joined with
/// "/". Nothing when the host is neither empty nor "localhost" (a user or a
/// port included) or the path would hold a NUL.
[[nodiscard]] std::optional<std::filesystem::path> file_url_to_path(std::string_view url);

}  // namespace quellmar::workspace
