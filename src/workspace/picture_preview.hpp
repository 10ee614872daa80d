#pragma once
// Small JPEG previews of picked pictures, and the picture types told by
// content.

#include <optional>
#include <string>
#include <string_view>

namespace quellmar::workspace {

/// The type the first bytes show: PNG, JPEG, GIF, WebP pictures and PDF
/// documents; nothing for anything else.
[[nodiscard]] std::optional<std::string_view> sniff_mime_type(std::string_view bytes);

/// The longer side of a preview, in pixels.
inline constexpr int kPreviewSide = 320;

/// A preview of a PNG, JPEG, GIF or WebP picture as "data:image/jpeg;base64,…":
/// scaled so that its longer side is 320 pixels (smaller pictures are
/// enlarged), alpha dropped, baseline JPEG at quality 72. The content is
/// decoded as the format `mime_type` names; nothing when it is not such a
/// picture, does not decode, or would need more than 512 MiB to decode.
[[nodiscard]] std::optional<std::string> picture_preview(std::string_view bytes, std::string_view mime_type);

}  // namespace quellmar::workspace
