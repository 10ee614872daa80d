/*
 * Recognises picture data by its first bytes, decodes it to RGBA, writes PNGs and converts to and
 * from base64. decode_picture sends PNG, JPEG and GIF to stb and WebP to libwebp; both paths
 * compare the size claimed in the header with the pixel limit before they decode.
 * sniff_image_format is narrower and refuses GIF, so a picture can be decodable here and still not
 * be accepted for storing. The functions keep no state, and the buffers they return belong to the
 * caller.
 */
#include "companion/picture.hpp"

#include <sodium.h>
#include <stb_image.h>
#include <stb_image_write.h>
#include <webp/decode.h>

#include <cstring>
#include <memory>

namespace quellmar::companion {

namespace {

// substr cuts the length to what is there, so data shorter than the prefix compares unequal
// instead of being read past its end.
bool starts_with(std::string_view bytes, std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; }

bool is_png(std::string_view b) { return b.size() >= 8 && starts_with(b, "\x89PNG\r\n\x1a\n"); }
bool is_jpeg(std::string_view b) { return b.size() >= 3 && starts_with(b, "\xFF\xD8\xFF"); }
// Bytes 4 to 7 hold the RIFF length and are skipped. The size test must come first, since
// substr(8) throws on data shorter than 8 bytes.
bool is_webp(std::string_view b) { return b.size() >= 12 && starts_with(b, "RIFF") && b.substr(8, 4) == "WEBP"; }
bool is_gif(std::string_view b) { return starts_with(b, "GIF87a") || starts_with(b, "GIF89a"); }

const unsigned char* as_bytes(std::string_view b) { return reinterpret_cast<const unsigned char*>(b.data()); }

std::string dimensions(std::uint64_t w, std::uint64_t h) { return std::to_string(w) + "x" + std::to_string(h); }

// The callers' sides are at most 32 bits wide, so their product fits 64 bits. With the default
// limit 4096x4096 (16,777,216) passes and 4097x4096 (16,781,312) is refused. A side of 0 passes
// too; later steps have to deal with it.
Result<void> check_size(std::uint64_t w, std::uint64_t h, std::uint64_t max_pixels) {
  if (w * h > max_pixels) {
    return Error{"picture of " + dimensions(w, h) + " pixels exceeds the limit of " + std::to_string(max_pixels) +
                 " pixels"};
  }
  return {};
}

// Reads four bytes, most significant first: 00 00 04 00 gives 1024. The caller makes sure they
// exist. The cast through unsigned char matters where char is signed, since a byte such as 0xFF
// would otherwise spread its sign over the upper bits.
std::uint32_t be32(std::string_view b, std::size_t at) {
  const auto u = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + k])); };
  return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

// Least significant byte first: 40 01 gives 0x0140, which is 320.
std::uint32_t le16(std::string_view b, std::size_t at) {
  return static_cast<unsigned char>(b[at]) | static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8;
}

// The size a picture claims in its header. PNG's IHDR chunk must come first
// and GIF's screen descriptor follows its signature, so both are read here;
// stb reads the JPEG frame header. stb would refuse a large PNG itself, but
// only with "unknown image type".
Result<void> check_header(std::string_view bytes, std::uint64_t max_pixels) {
  std::uint64_t w = 0, h = 0;
  if (is_png(bytes)) {
    // The signature takes 8 bytes, the chunk length 4 and the chunk name 4, so the width starts at
    // 16, the height at 20, and 24 bytes are needed.
    if (bytes.size() < 24 || bytes.substr(12, 4) != "IHDR") return Error{"cannot read the PNG header"};
    w = be32(bytes, 16);
    h = be32(bytes, 20);
  } else if (is_gif(bytes)) {
    if (bytes.size() < 10) return Error{"cannot read the GIF header"};
    w = le16(bytes, 6);
    h = le16(bytes, 8);
  } else {
    int iw = 0, ih = 0, channels = 0;
    // The cast of the length is sound only because decode_with_stb has already refused anything
    // above INT32_MAX.
    if (stbi_info_from_memory(as_bytes(bytes), static_cast<int>(bytes.size()), &iw, &ih, &channels) == 0) {
      return Error{std::string("cannot read the picture header: ") + stbi_failure_reason()};
    }
    w = static_cast<std::uint64_t>(iw);
    h = static_cast<std::uint64_t>(ih);
  }
  return check_size(w, h, max_pixels);
}

// Only the formats the images service may answer with go to stb: it would
// otherwise also take TGA, which has no signature, and decode almost anything.
Result<RgbaPicture> decode_with_stb(std::string_view bytes, std::uint64_t max_pixels) {
  // stb takes lengths as int, so this has to precede every cast of the size.
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return Error{"picture data too large"};
  const int length = static_cast<int>(bytes.size());
  if (auto size = check_header(bytes, max_pixels); !size) return std::move(size).take_error();
  int w = 0, h = 0, channels = 0;
  // The final 4 makes stb deliver RGBA whatever the file holds; `channels` receives the file's own
  // count and is not used. The unique_ptr frees stb's buffer on every way out, also when the copy
  // below throws.
  std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> data(
      stbi_load_from_memory(as_bytes(bytes), length, &w, &h, &channels, 4), &stbi_image_free);
  if (!data) return Error{std::string("cannot decode the picture: ") + stbi_failure_reason()};
  RgbaPicture picture;
  picture.width = static_cast<std::uint32_t>(w);
  picture.height = static_cast<std::uint32_t>(h);
  // The factors are widened before multiplying, as a caller's larger max_pixels could push the
  // byte count beyond int.
  picture.pixels.assign(data.get(), data.get() + std::size_t(w) * std::size_t(h) * 4);
  return picture;
}

Result<RgbaPicture> decode_webp(std::string_view bytes, std::uint64_t max_pixels) {
  int w = 0, h = 0;
  if (WebPGetInfo(as_bytes(bytes), bytes.size(), &w, &h) == 0) return Error{"cannot read the WebP header"};
  if (auto size = check_size(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h), max_pixels); !size) {
    return std::move(size).take_error();
  }
  RgbaPicture picture;
  picture.width = static_cast<std::uint32_t>(w);
  picture.height = static_cast<std::uint32_t>(h);
  // libwebp writes straight into this buffer and does not grow it, so it must have its full size
  // before the call.
  picture.pixels.resize(std::size_t(w) * std::size_t(h) * 4);
  if (WebPDecodeRGBAInto(as_bytes(bytes), bytes.size(), picture.pixels.data(), picture.pixels.size(), w * 4) ==
      nullptr) {
    return Error{"cannot decode the WebP picture"};
  }
  return picture;
}

// Callback for stb's PNG writer; `context` is the std::string that encode_png collects the file
// in.
void append_to_string(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

}  // namespace

Result<ImageFormat> sniff_image_format(std::string_view bytes) {
  if (is_png(bytes)) return ImageFormat{"image/png", "png"};
  if (is_jpeg(bytes)) return ImageFormat{"image/jpeg", "jpg"};
  if (is_webp(bytes)) return ImageFormat{"image/webp", "webp"};
  return Error{"图片格式无效，仅支持 PNG、JPEG 或 WebP"};
}

Result<RgbaPicture> decode_picture(std::string_view bytes, std::uint64_t max_pixels) {
  if (is_png(bytes) || is_jpeg(bytes) || is_gif(bytes)) return decode_with_stb(bytes, max_pixels);
  if (is_webp(bytes)) return decode_webp(bytes, max_pixels);
  return Error{"the picture format could not be determined"};
}

Result<std::string> encode_png(const RgbaPicture& picture) {
  // stb reads height times stride bytes without knowing the buffer's length, so the pixel count
  // must match exactly. The width is held to INT32_MAX / 4 (536,870,911) so that the stride w * 4
  // still fits an int.
  if (picture.width == 0 || picture.height == 0 || picture.width > INT32_MAX / 4 || picture.height > INT32_MAX ||
      picture.pixels.size() != std::size_t(picture.width) * picture.height * 4) {
    return Error{"invalid picture dimensions"};
  }
  std::string out;
  const int w = static_cast<int>(picture.width);
  if (stbi_write_png_to_func(&append_to_string, &out, w, static_cast<int>(picture.height), 4, picture.pixels.data(),
                             w * 4) == 0) {
    return Error{"the PNG encoder failed"};
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  // The length from libsodium counts the closing NUL: 3 bytes need 4 characters and give 5, and
  // pop_back brings the string to 4. Empty input gives 1 and ends as an empty string.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), as_bytes(bytes), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL that libsodium writes
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  // An upper bound: each full group of 4 characters yields at most 3 bytes, and the extra 3 cover
  // an incomplete group. 8 characters reserve 9 bytes; the resize below cuts to the real length.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  // The first nullptr means that no characters are skipped, the second that text left over after
  // the base64 counts as a failure.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return Error{"invalid base64"};
  }
  out.resize(length);
  return out;
}

std::string data_url(std::string_view mime_type, std::string_view bytes) {
  std::string out = "data:";
  out.append(mime_type);
  out += ";base64,";
  out += base64_encode(bytes);
  return out;
}

}  // namespace quellmar::companion
