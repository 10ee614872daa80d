/*
 * Checks format sniffing, decoding to RGBA, PNG encoding and Base64. Valid pictures come from the
 * shared test helpers, while the functions at the top build bare headers that claim a size without
 * holding pixels, so the pixel limit can be tested without large buffers. Sniffing and decoding
 * accept different sets: a GIF can be decoded but is refused by the sniffer.
 */
#include "companion/picture.hpp"

#include <gtest/gtest.h>

#include "pictures.hpp"

namespace quellmar::companion {
namespace {

using testing::Rgba;

// Takes ints so that values such as 0xFF or h >> 8 can be listed without narrowing errors. Bytes
// are appended one at a time, so zeros are kept.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Most significant byte first, as PNG stores its numbers: 20000 becomes 00 00 4E 20.
void put_be32(std::string& out, std::uint32_t v) {
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// Headers that claim a picture of w × h pixels, with no pixel data after them.
std::string png_header(std::uint32_t w, std::uint32_t h) {
  std::string out = "\x89PNG\r\n\x1a\n";
  // IHDR data is 13 bytes long: four each for width and height, then the five written below, which
  // start with bit depth 8 and colour type 6 (RGBA).
  put_be32(out, 13);
  out += "IHDR";
  put_be32(out, w);
  put_be32(out, h);
  out += bytes({8, 6, 0, 0, 0});
  put_be32(out, 0);  // CRC, unchecked while only the header is read
  return out;
}

// A start marker followed directly by a baseline frame header. Its length of 17 covers 8 fixed
// bytes and 3 for each of the three components. The height comes before the width.
std::string jpeg_header(std::uint16_t w, std::uint16_t h) {
  return bytes(
      {0xFF, 0xD8, 0xFF, 0xC0, 0, 17, 8, h >> 8, h & 0xFF, w >> 8, w & 0xFF, 3, 1, 0x11, 0, 2, 0x11, 1, 3, 0x11, 1});
}

std::string webp_extended_header(std::uint32_t w, std::uint32_t h) {
  std::string chunk = "VP8X";
  chunk += bytes({10, 0, 0, 0, 0, 0, 0, 0});
  // VP8X stores each side minus one in 24 bits, low byte first, so both sides must be at least 1.
  // 20000 is written as 19999, bytes 1F 4E 00.
  for (std::uint32_t v : {w - 1, h - 1}) chunk += bytes({int(v & 0xFF), int((v >> 8) & 0xFF), int((v >> 16) & 0xFF)});
  std::string out = "RIFF";
  // The RIFF size counts what follows it: 4 bytes of "WEBP" plus the 18 of the chunk, 22 in all.
  const std::uint32_t size = 4 + static_cast<std::uint32_t>(chunk.size());
  out += bytes({int(size & 0xFF), int((size >> 8) & 0xFF), int((size >> 16) & 0xFF), int(size >> 24)});
  return out + "WEBP" + chunk;
}

TEST(SniffImageFormat, recognises_the_three_stored_formats_by_their_first_bytes) {
  struct Case {
    std::string bytes;
    const char* mime;  // nullptr: refused
  };
  // For each stored format the shortest accepted prefix is paired with the same bytes less one,
  // which must be refused. The WebP strings need explicit lengths because of their zero bytes.
  const Case cases[] = {
      {"\x89PNG\r\n\x1a\n", "image/png"},
      {"\x89PNG\r\n\x1a", nullptr},  // 7 bytes
      {bytes({0xFF, 0xD8, 0xFF}), "image/jpeg"},
      {bytes({0xFF, 0xD8}), nullptr},
      {std::string("RIFF\0\0\0\0WEBP", 12), "image/webp"},
      {std::string("RIFF\0\0\0\0WEB", 11), nullptr},
      {"GIF89a", nullptr},  // decodable, but not stored
      {"hello", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    auto format = sniff_image_format(c.bytes);
    if (c.mime == nullptr) {
      ASSERT_FALSE(format) << c.bytes;
      EXPECT_EQ(format.error(), "图片格式无效，仅支持 PNG、JPEG 或 WebP");
    } else {
      ASSERT_TRUE(format) << c.bytes;
      EXPECT_EQ(format->mime_type, c.mime);
    }
  }
  EXPECT_EQ(sniff_image_format(bytes({0xFF, 0xD8, 0xFF}))->extension, "jpg");
}

TEST(DecodePicture, decodes_png_jpeg_webp_and_gif_into_rgba) {
  RgbaPicture source = testing::solid(6, 4, Rgba{200, 30, 40, 255});
  const std::pair<const char*, std::string> encoded[] = {
      {"png", testing::png_of(source)},
      {"jpeg", testing::jpeg_of(source)},
      {"webp", testing::webp_of(source)},
  };
  for (const auto& [name, data] : encoded) {
    auto picture = decode_picture(data);
    ASSERT_TRUE(picture) << name << ": " << picture.error();
    EXPECT_EQ(picture->width, 6u) << name;
    EXPECT_EQ(picture->height, 4u) << name;
    ASSERT_EQ(picture->pixels.size(), 6u * 4u * 4u) << name;
    EXPECT_NEAR(picture->pixels[0], 200, 6) << name;  // JPEG is lossy
    EXPECT_NEAR(picture->pixels[1], 30, 6) << name;
    EXPECT_EQ(picture->pixels[3], 255) << name;
  }
  auto gif = decode_picture(testing::red_gif());
  ASSERT_TRUE(gif) << gif.error();
  EXPECT_EQ(gif->width, 1u);
  EXPECT_EQ(std::vector<std::uint8_t>(gif->pixels.begin(), gif->pixels.end()),
            (std::vector<std::uint8_t>{255, 0, 0, 255}));
}

TEST(DecodePicture, a_picture_claiming_too_many_pixels_is_refused_before_decoding) {
  // All three claim 400,000,000 pixels and contain none, so it is the exact message that tells the
  // size check from an ordinary decoding failure.
  const std::pair<const char*, std::string> headers[] = {
      {"png", png_header(20000, 20000)},
      {"jpeg", jpeg_header(20000, 20000)},
      {"webp", webp_extended_header(20000, 20000)},
  };
  for (const auto& [name, data] : headers) {
    auto picture = decode_picture(data);
    ASSERT_FALSE(picture) << name;
    EXPECT_EQ(picture.error(), "picture of 20000x20000 pixels exceeds the limit of 16777216 pixels") << name;
  }
}

TEST(DecodePicture, refuses_other_formats_and_damaged_data) {
  EXPECT_FALSE(decode_picture("BM not a bitmap we take"));
  EXPECT_FALSE(decode_picture(""));
  std::string png = testing::png_of(testing::solid(8, 8, Rgba{1, 2, 3, 255}));
  // Half the file keeps the PNG signature but loses its end, so the data must be refused as
  // incomplete and not as an unknown format.
  png.resize(png.size() / 2);
  EXPECT_FALSE(decode_picture(png));
}

TEST(EncodePng, round_trips_rgba_exactly) {
  RgbaPicture p = testing::solid(3, 2, Rgba{0, 0, 0, 0});
  // Fully and partly transparent pixels must both survive, so colours may not be multiplied by
  // alpha on the way: (10, 20, 30, 128) has to come back unchanged.
  testing::put(p, 1, 1, Rgba{10, 20, 30, 128});
  const std::string png = encode_png(p).value();
  EXPECT_EQ(sniff_image_format(png)->mime_type, "image/png");
  auto back = decode_picture(png);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pixels, p.pixels);
}

TEST(Base64, decoding_is_strict) {
  const std::pair<const char*, const char*> good[] = {
      {"", ""}, {"QQ==", "A"}, {"QUI=", "AB"}, {"QUJD", "ABC"}, {"+/8=", "\xfb\xff"}};
  for (auto [text, plain] : good) {
    auto decoded = base64_decode(text);
    ASSERT_TRUE(decoded) << text;
    EXPECT_EQ(*decoded, plain);
    EXPECT_EQ(base64_encode(plain), text);
  }
  // Refused are missing or surplus padding, white space, the URL-safe alphabet, and "QR==", whose
  // unused low bits are not zero. A lenient decoder would read that last one as "A", the same as
  // "QQ==".
  for (const char* bad : {"QQ", "QQ=", "QQ===", "QR==", "Q Q==", "QQ==\n", "-_8=", "QUJD="}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

}  // namespace
}  // namespace quellmar::companion
