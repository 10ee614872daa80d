#include "companion/background.hpp"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <vector>

namespace quellmar::companion {

namespace {

struct Colour {
  int r = 0, g = 0, b = 0;
};

// Mean colour of the four s × s corner squares, s = min(w, h, 8). Squares of
// a small picture overlap; an overlapped pixel counts once per square.
Colour corner_mean(const std::uint8_t* px, std::uint32_t w, std::uint32_t h) {
  const std::uint32_t s = std::min({w, h, 8u});
  const std::uint32_t xs[2] = {0, w - s};
  const std::uint32_t ys[2] = {0, h - s};
  std::uint64_t sum[3] = {0, 0, 0};
  for (std::uint32_t y0 : ys) {
    for (std::uint32_t x0 : xs) {
      for (std::uint32_t y = y0; y < y0 + s; ++y) {
        const std::uint8_t* row = px + (std::size_t(y) * w + x0) * 4;
        for (std::uint32_t x = 0; x < s; ++x) {
          sum[0] += row[x * 4];
          sum[1] += row[x * 4 + 1];
          sum[2] += row[x * 4 + 2];
        }
      }
    }
  }
  const std::uint64_t n = 4ull * s * s;
  return {static_cast<int>(sum[0] / n), static_cast<int>(sum[1] / n), static_cast<int>(sum[2] / n)};
}

}  // namespace

void remove_image_background(std::span<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
  assert(width >= 1 && height >= 1 && rgba.size() == std::size_t(width) * height * 4);
  assert(std::size_t(width) * height < (std::size_t(1) << 32));
  const std::size_t count = std::size_t(width) * height;
  std::uint8_t* px = rgba.data();

  // A picture whose non-opaque pixels are more than 1 % already has its
  // transparency.
  std::size_t translucent = 0;
  for (std::size_t i = 0; i < count; ++i) translucent += px[i * 4 + 3] < 250;
  if (translucent > count / 100) return;

  const Colour bg = corner_mean(px, width, height);
  auto distance = [&](std::size_t i) {
    const std::uint8_t* p = px + i * 4;
    return std::max({std::abs(p[0] - bg.r), std::abs(p[1] - bg.g), std::abs(p[2] - bg.b)});
  };

  // Which pixels the fill reaches does not depend on the order it visits
  // them in: the reached set is every pixel within the edge distance that is
  // joined to the border through such pixels. Marking a pixel when it is
  // queued (rather than when it is taken) keeps each pixel in the work list
  // at most once, so the list never outgrows the picture.
  std::vector<std::uint8_t> seen(count, 0);
  std::vector<std::uint32_t> work;
  work.reserve(std::size_t(2) * (width + height));
  auto push = [&](std::size_t i) {
    if (!seen[i]) {
      seen[i] = 1;
      work.push_back(static_cast<std::uint32_t>(i));
    }
  };
  for (std::uint32_t x = 0; x < width; ++x) {
    push(x);
    push(std::size_t(height - 1) * width + x);
  }
  for (std::uint32_t y = 1; y + 1 < height; ++y) {
    push(std::size_t(y) * width);
    push(std::size_t(y) * width + width - 1);
  }

  while (!work.empty()) {
    const std::uint32_t i = work.back();
    work.pop_back();
    const int m = distance(i);
    if (m > kBackgroundEdge) continue;  // the character's outline
    px[std::size_t(i) * 4 + 3] = background_alpha(m);
    // 32-bit division: the pixel count is below 2^32 (asserted above).
    const std::uint32_t y = i / width;
    const std::uint32_t x = i - y * width;
    if (x > 0) push(i - 1);
    if (x + 1 < width) push(i + 1);
    if (y > 0) push(i - width);
    if (y + 1 < height) push(std::size_t(i) + width);
  }
}

}  // namespace quellmar::companion
