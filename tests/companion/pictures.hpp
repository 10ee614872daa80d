/*
 * Builds RGBA pictures in memory and encodes them, so the tests need no picture files. A test
 * makes a canvas with solid, may draw on it with put or fill_rect, and passes it to one of the
 * encoders. PNG goes through companion::encode_png, the encoder under test elsewhere, while JPEG
 * and WebP use stb and libwebp directly.
 */
#pragma once
// Small synthetic pictures for the companion tests, in every format the
// images service may answer with.

#include <stb_image_write.h>
#include <webp/encode.h>

#include <cstdint>
#include <string>

#include "companion/picture.hpp"

namespace quellmar::testing {

struct Rgba {
  std::uint8_t r, g, b, a;
};

inline companion::RgbaPicture solid(std::uint32_t w, std::uint32_t h, Rgba c) {
  companion::RgbaPicture p{w, h, {}};
  // Widening w first makes the product size_t arithmetic instead of 32-bit, which could wrap for
  // large sides.
  p.pixels.resize(std::size_t(w) * h * 4);
  for (std::size_t i = 0; i < std::size_t(w) * h; ++i) {
    p.pixels[i * 4] = c.r;
    p.pixels[i * 4 + 1] = c.g;
    p.pixels[i * 4 + 2] = c.b;
    p.pixels[i * 4 + 3] = c.a;
  }
  return p;
}

// Pixels are stored row by row, four bytes each: in a picture 3 wide, (1, 1) starts at byte (1 * 3
// + 1) * 4 = 16. The point must lie inside the picture.
inline void put(companion::RgbaPicture& p, std::uint32_t x, std::uint32_t y, Rgba c) {
  std::uint8_t* px = &p.pixels[(std::size_t(y) * p.width + x) * 4];
  px[0] = c.r;
  px[1] = c.g;
  px[2] = c.b;
  px[3] = c.a;
}

// x1 and y1 are exclusive: 8 to 24 fills columns 8 to 23.
inline void fill_rect(companion::RgbaPicture& p, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1,
                      Rgba c) {
  for (std::uint32_t y = y0; y < y1; ++y) {
    for (std::uint32_t x = x0; x < x1; ++x) put(p, x, y, c);
  }
}

inline std::uint8_t alpha_at(const companion::RgbaPicture& p, std::uint32_t x, std::uint32_t y) {
  return p.pixels[(std::size_t(y) * p.width + x) * 4 + 3];
}

inline std::string png_of(const companion::RgbaPicture& p) { return companion::encode_png(p).value(); }

inline std::string jpeg_of(const companion::RgbaPicture& p) {
  std::string out;
  // stb may deliver the file in several pieces, hence the append. It takes a plain function
  // pointer, so the lambda captures nothing and reaches out through ctx.
  stbi_write_jpg_to_func(
      [](void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size); },
      &out, static_cast<int>(p.width), static_cast<int>(p.height), 4, p.pixels.data(), 95);
  return out;
}

inline std::string webp_of(const companion::RgbaPicture& p) {
  std::uint8_t* data = nullptr;
  const std::size_t size = WebPEncodeLosslessRGBA(p.pixels.data(), static_cast<int>(p.width),
                                                  static_cast<int>(p.height), static_cast<int>(p.width) * 4, &data);
  std::string out(reinterpret_cast<char*>(data), size);
  // libwebp allocated the buffer, so WebPFree must release it, and only after the bytes were
  // copied into out.
  WebPFree(data);
  return out;
}

/// A 1 × 1 GIF whose only pixel is opaque red.
inline std::string red_gif() {
  static const unsigned char bytes[] = {'G',  'I', 'F',  '8',  '9', 'a', 1, 0, 1, 0,
                                        0x80, 0,   0,                                 // screen 1x1, global table of 2
                                        0xFF, 0,   0,    0,    0,   0,                // red, black
                                        0x2C, 0,   0,    0,    0,   1,   0, 1, 0, 0,  // image descriptor
                                        2,    2,   0x44, 0x01, 0,                     // LZW min 2, one block: index 0
                                        0x3B};
  // The array contains zero bytes, so the length has to be passed explicitly.
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

}  // namespace quellmar::testing
