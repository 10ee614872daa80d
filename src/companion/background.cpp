#include "companion/background.hpp"

#include <algorithm>
#include <array>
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

  // Distance of every pixel from the background colour, in one pass the
  // compiler can vectorise. A pixel the fill has taken is set to 255, which
  // also marks it as not to be entered again (255 is beyond the edge).
  std::vector<std::uint8_t> distance(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* p = px + i * 4;
    const int dr = std::abs(p[0] - bg.r), dg = std::abs(p[1] - bg.g), db = std::abs(p[2] - bg.b);
    distance[i] = static_cast<std::uint8_t>(std::max(dr, std::max(dg, db)));
  }
  std::array<std::uint8_t, 256> alpha{};
  for (int m = 0; m < 256; ++m) alpha[m] = background_alpha(std::min(m, kBackgroundEdge));
  constexpr std::uint8_t kTaken = 255;
  auto open = [&](std::size_t i) { return distance[i] <= kBackgroundEdge; };

  // Which pixels the fill reaches does not depend on the order it visits
  // them in: it is every pixel within the edge distance that is joined to the
  // border through such pixels, and each gets the alpha of its own distance.
  // So the fill goes row by row: a seed is widened to its whole run of open
  // pixels, which is taken, and the runs of open pixels next to it in the
  // rows above and below become seeds.
  struct Seed {
    std::uint32_t x, y;
  };
  std::vector<Seed> seeds;
  auto seed = [&](std::uint32_t x, std::uint32_t y) {
    if (open(std::size_t(y) * width + x)) seeds.push_back({x, y});
  };
  for (std::uint32_t x = 0; x < width; ++x) {
    seed(x, 0);
    if (height > 1) seed(x, height - 1);
  }
  for (std::uint32_t y = 1; y + 1 < height; ++y) {
    seed(0, y);
    if (width > 1) seed(width - 1, y);
  }

  while (!seeds.empty()) {
    const Seed s = seeds.back();
    seeds.pop_back();
    const std::size_t row = std::size_t(s.y) * width;
    if (!open(row + s.x)) continue;  // taken since it was queued
    std::uint32_t left = s.x, right = s.x;
    while (left > 0 && open(row + left - 1)) --left;
    while (right + 1 < width && open(row + right + 1)) ++right;
    for (std::uint32_t x = left; x <= right; ++x) {
      px[(row + x) * 4 + 3] = alpha[distance[row + x]];
      distance[row + x] = kTaken;
    }
    auto seed_runs = [&](std::uint32_t y) {
      const std::size_t next = std::size_t(y) * width;
      for (std::uint32_t x = left; x <= right; ++x) {
        if (open(next + x) && (x == left || !open(next + x - 1))) seeds.push_back({x, y});
      }
    };
    if (s.y > 0) seed_runs(s.y - 1);
    if (s.y + 1 < height) seed_runs(s.y + 1);
  }
}

}  // namespace quellmar::companion
