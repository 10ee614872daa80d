#include "workspace/picture_preview.hpp"

#include <stb/stb_image.h>
#include <stb/stb_image_resize.h>
#include <stb/stb_image_write.h>
#include <webp/decode.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "workspace/data_url.hpp"

namespace quellmar::workspace {

std::optional<std::string_view> sniff_mime_type(std::string_view b) {
  if (b.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  if (b.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return "image/gif";
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  if (b.starts_with("%PDF-")) return "application/pdf";
  return std::nullopt;
}

namespace {

// What a decoder may spend on one picture.
constexpr std::uint64_t kDecodeMemoryLimit = 512ull * 1024 * 1024;
constexpr int kJpegQuality = 72;

struct Rgb {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> pixels;  // 3 bytes a pixel, rows top to bottom
};

bool fits_memory(int width, int height) {
  return width > 0 && height > 0 &&
         static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 4 <= kDecodeMemoryLimit;
}

std::optional<Rgb> decode_with_stb(std::string_view bytes) {
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  const int length = static_cast<int>(bytes.size());
  int width = 0, height = 0, channels = 0;
  // The size is read from the header first, so a hostile header cannot make
  // the decoder allocate more than the limit.
  if (!stbi_info_from_memory(data, length, &width, &height, &channels) || !fits_memory(width, height)) {
    return std::nullopt;
  }
  std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> pixels(
      stbi_load_from_memory(data, length, &width, &height, &channels, 3), &stbi_image_free);
  if (!pixels) return std::nullopt;
  Rgb rgb{width, height, {}};
  rgb.pixels.assign(pixels.get(), pixels.get() + static_cast<std::size_t>(width) * height * 3);
  return rgb;
}

std::optional<Rgb> decode_webp(std::string_view bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  int width = 0, height = 0;
  if (!WebPGetInfo(data, bytes.size(), &width, &height) || !fits_memory(width, height)) return std::nullopt;
  std::unique_ptr<std::uint8_t, decltype(&WebPFree)> pixels(WebPDecodeRGB(data, bytes.size(), &width, &height),
                                                            &WebPFree);
  if (!pixels) return std::nullopt;
  Rgb rgb{width, height, {}};
  rgb.pixels.assign(pixels.get(), pixels.get() + static_cast<std::size_t>(width) * height * 3);
  return rgb;
}

std::optional<Rgb> decode(std::string_view bytes, std::string_view mime_type) {
  // The decoder must read the format the type names and no other: stb would
  // also take a TGA or BMP file that merely carries a picture's extension.
  if (sniff_mime_type(bytes) != mime_type) return std::nullopt;
  if (mime_type == "image/webp") return decode_webp(bytes);
  if (mime_type == "image/png" || mime_type == "image/jpeg" || mime_type == "image/gif") return decode_with_stb(bytes);
  return std::nullopt;
}

void append_bytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

}  // namespace

std::optional<std::string> picture_preview(std::string_view bytes, std::string_view mime_type) {
  const auto picture = decode(bytes, mime_type);
  if (!picture) return std::nullopt;

  const double factor =
      std::min(static_cast<double>(kPreviewSide) / picture->width, static_cast<double>(kPreviewSide) / picture->height);
  const int width = std::max(1, static_cast<int>(std::lround(picture->width * factor)));
  const int height = std::max(1, static_cast<int>(std::lround(picture->height * factor)));
  std::vector<unsigned char> scaled(static_cast<std::size_t>(width) * height * 3);
  if (!stbir_resize_uint8(picture->pixels.data(), picture->width, picture->height, 0, scaled.data(), width, height, 0,
                          3)) {
    return std::nullopt;
  }
  // stb's quality scaling is the standard one: at 72 each entry e of the
  // Annex K tables becomes max(1, (e * 56 + 50) / 100).
  std::string jpeg;
  if (!stbi_write_jpg_to_func(&append_bytes, &jpeg, width, height, 3, scaled.data(), kJpegQuality)) return std::nullopt;
  return make_data_url("image/jpeg", jpeg);
}

}  // namespace quellmar::workspace
