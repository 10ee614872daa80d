#pragma once
// Pictures in memory: decoding by content into 8-bit RGBA, PNG encoding,
// format sniffing and data URLs.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace quellmar::companion {

/// 8-bit RGBA pixels, row by row from the top left, 4 bytes per pixel.
struct RgbaPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

/// The most pixels a picture from outside may have before it is decoded:
/// 4096 × 4096 (64 MiB of RGBA). The header is read first, so a picture that
/// claims more is refused without allocating its pixels.
inline constexpr std::uint64_t kMaxDecodedPixels = 4096ull * 4096ull;

/// The stored-picture formats, recognised by their first bytes.
struct ImageFormat {
  std::string mime_type;
  std::string extension;
};

/// PNG, JPEG or WebP by signature, or "图片格式无效，仅支持 PNG、JPEG 或 WebP".
[[nodiscard]] Result<ImageFormat> sniff_image_format(std::string_view bytes);

/// Decodes a PNG, JPEG, WebP or GIF (its first frame) recognised by content
/// into RGBA. Other formats, pictures above `max_pixels` and damaged data
/// fail with an English description of the cause.
[[nodiscard]] Result<RgbaPicture> decode_picture(std::string_view bytes, std::uint64_t max_pixels = kMaxDecodedPixels);

/// An 8-bit RGBA PNG of the picture.
[[nodiscard]] Result<std::string> encode_png(const RgbaPicture& picture);

/// Standard base64 (with "+", "/" and "=" padding).
[[nodiscard]] std::string base64_encode(std::string_view bytes);
/// Strict standard base64: padding exactly right, no white space, no
/// leftover bits. Nothing on failure.
[[nodiscard]] Result<std::string> base64_decode(std::string_view text);

/// "data:" + MIME type + ";base64," + the bytes in standard base64.
[[nodiscard]] std::string data_url(std::string_view mime_type, std::string_view bytes);

}  // namespace quellmar::companion
