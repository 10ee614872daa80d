#pragma once
// Names and types of files as their paths tell them.

#include <optional>
#include <string_view>

namespace quellmar::workspace {

/// The last ordinary component of a "/"-separated path. Empty components and
/// "." are skipped, as a trailing "/" or "/." is; nothing when no component
/// remains or the last one is "..".
[[nodiscard]] std::optional<std::string_view> last_path_component(std::string_view path);

/// The MIME type by the extension of the path's last component (what follows
/// its last ".", a leading "." not counting; ASCII capitals folded).
/// "application/octet-stream" for no extension and every unknown one.
[[nodiscard]] std::string_view mime_type_for_extension(std::string_view path);

/// True for the types a preview sends as UTF-8 text: "text/*", SVG, XML and
/// JSON.
[[nodiscard]] bool is_text_mime_type(std::string_view mime_type);

}  // namespace quellmar::workspace
