/*
 * Checks the removal of a picture's background, which spreads inwards from the border through
 * colours close to the mean of the four corners and fades them by distance. Each test draws a
 * small picture, runs the removal on it in place and reads the alpha values back. A slower fill
 * written out here serves as the yardstick: it and the real one start from copies of the same
 * random picture and must end with identical bytes.
 */
#include "companion/background.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "pictures.hpp"

namespace quellmar::companion {
namespace {

using testing::alpha_at;
using testing::fill_rect;
using testing::put;
using testing::Rgba;
using testing::solid;

constexpr Rgba kWhite{255, 255, 255, 255};
constexpr Rgba kBlack{0, 0, 0, 255};

// Works in place. Pixels lie row by row, four bytes each with alpha last, so pixel (x, y) begins
// at byte (y * width + x) * 4.
void remove(RgbaPicture& p) { remove_image_background(p.pixels, p.width, p.height); }

TEST(BackgroundRemoval, alpha_ramp_matches_the_worked_values) {
  // The values follow (m - 18) * 255 / 54 in whole numbers, and 0 up to m = 18. For m = 45 that is
  // 27 * 255 / 54 = 127, and m = 72 reaches the full 255.
  const std::pair<int, int> cases[] = {{0, 0},    {10, 0},   {18, 0},   {19, 4},   {20, 9},  {30, 56},
                                       {40, 103}, {45, 127}, {60, 198}, {71, 250}, {72, 255}};
  for (auto [m, alpha] : cases) EXPECT_EQ(background_alpha(m), alpha) << "m = " << m;
}

TEST(BackgroundRemoval, a_white_picture_becomes_fully_transparent) {
  RgbaPicture p = solid(1024, 1024, kWhite);
  remove(p);
  for (std::size_t i = 3; i < p.pixels.size(); i += 4) ASSERT_EQ(p.pixels[i], 0) << "pixel " << i / 4;
}

TEST(BackgroundRemoval, the_subject_and_a_hole_it_encloses_stay_opaque) {
  RgbaPicture p = solid(64, 64, kWhite);
  fill_rect(p, 16, 16, 48, 48, kBlack);
  // The hole has the background's own colour, so a test of colour alone would clear it. It stays
  // because the fill moves from neighbour to neighbour and cannot cross the black ring.
  fill_rect(p, 28, 28, 36, 36, kWhite);  // a white hole inside the square
  remove(p);
  EXPECT_EQ(alpha_at(p, 0, 0), 0);
  EXPECT_EQ(alpha_at(p, 15, 30), 0);
  EXPECT_EQ(alpha_at(p, 16, 16), 255);
  EXPECT_EQ(alpha_at(p, 47, 47), 255);
  EXPECT_EQ(alpha_at(p, 30, 30), 255);  // the hole is not reached
  // Only alpha bytes change.
  EXPECT_EQ(p.pixels[0], 255);
  EXPECT_EQ(p.pixels[(16 * 64 + 16) * 4], 0);
}

TEST(BackgroundRemoval, a_near_background_pixel_gets_the_ramp_alpha) {
  RgbaPicture p = solid(32, 32, kWhite);
  // The distance is the largest difference in one channel, not the sum. Here it is 40, giving 22 *
  // 255 / 54 = 103. The grey pixel below is 15 off in three channels; a sum of 45 would give 127,
  // but the largest is 15, so it is cleared.
  put(p, 10, 10, Rgba{255, 215, 255, 255});  // 40 off in one channel
  put(p, 11, 10, Rgba{240, 240, 240, 255});  // 15 off: cleared
  remove(p);
  EXPECT_EQ(alpha_at(p, 10, 10), 103);
  EXPECT_EQ(alpha_at(p, 11, 10), 0);
}

TEST(BackgroundRemoval, a_gradient_background_fades_with_its_distance_from_the_corner_mean) {
  // Columns darken from 255 to 255 - 2 * 63; the corner mean lies between.
  RgbaPicture p = solid(64, 8, kWhite);
  for (std::uint32_t y = 0; y < 8; ++y) {
    for (std::uint32_t x = 0; x < 64; ++x) {
      const auto v = static_cast<std::uint8_t>(255 - 2 * x);
      put(p, x, y, Rgba{v, v, v, 255});
    }
  }
  // Corners: columns 0..7 (255..241) and 56..63 (143..129). Mean of the
  // four squares: (sum of both column groups) / 16.
  int sum = 0;
  // The left columns add up to 1984 and the right ones to 1088, so the mean is 3072 / 16 = 192.
  // The distance is greatest at the two ends, 63, where alpha is 45 * 255 / 54 = 212.
  for (int x = 0; x < 8; ++x) sum += (255 - 2 * x) + (255 - 2 * (56 + x));
  const int mean = sum / 16;
  remove(p);
  for (std::uint32_t x = 0; x < 64; ++x) {
    const int m = std::abs((255 - 2 * int(x)) - mean);
    // Every column touches the border, so every pixel within reach is set.
    EXPECT_EQ(alpha_at(p, x, 4), m > kBackgroundEdge ? 255 : background_alpha(m)) << "column " << x;
  }
}

TEST(BackgroundRemoval, a_subject_touching_the_border_blocks_the_fill_only_where_it_is) {
  RgbaPicture p = solid(40, 40, kWhite);
  // The block covers rows 10 to 29 and so stays out of the 8-pixel corner squares; the background
  // mean remains pure white.
  fill_rect(p, 0, 10, 20, 30, kBlack);  // touches the left edge
  remove(p);
  EXPECT_EQ(alpha_at(p, 0, 20), 255);
  EXPECT_EQ(alpha_at(p, 19, 20), 255);
  EXPECT_EQ(alpha_at(p, 25, 20), 0);
  EXPECT_EQ(alpha_at(p, 0, 5), 0);
}

TEST(BackgroundRemoval, a_picture_that_already_has_transparency_is_left_alone) {
  // 100 × 10 = 1000 pixels: 10 may be translucent, 11 may not.
  for (int translucent : {10, 11}) {
    RgbaPicture p = solid(100, 10, kWhite);
    // 249 is the highest alpha that counts as translucent; the limit is 250.
    for (int i = 0; i < translucent; ++i) put(p, 40 + i, 5, Rgba{255, 255, 255, 249});
    const auto before = p.pixels;
    remove(p);
    if (translucent == 11) {
      EXPECT_EQ(p.pixels, before);
    } else {
      EXPECT_EQ(alpha_at(p, 0, 0), 0);
    }
  }
}

TEST(BackgroundRemoval, a_non_white_corner_colour_is_the_background) {
  // White is the subject here, which shows that the background colour is read from the corners and
  // not assumed.
  RgbaPicture p = solid(32, 32, Rgba{20, 120, 200, 255});
  fill_rect(p, 10, 10, 20, 20, kWhite);
  remove(p);
  EXPECT_EQ(alpha_at(p, 0, 0), 0);
  EXPECT_EQ(alpha_at(p, 15, 15), 255);
}

// A side shorter than 8 shrinks the corner squares. For one pixel all four squares are that pixel,
// so the mean is its own colour and the distance is 0.
TEST(BackgroundRemoval, tiny_pictures_are_their_own_background) {
  RgbaPicture one = solid(1, 1, Rgba{10, 200, 30, 255});
  remove(one);
  EXPECT_EQ(alpha_at(one, 0, 0), 0);

  RgbaPicture row = solid(5, 1, kWhite);
  remove(row);
  for (std::uint32_t x = 0; x < 5; ++x) EXPECT_EQ(alpha_at(row, x, 0), 0);

  RgbaPicture column = solid(1, 5, kWhite);
  remove(column);
  for (std::uint32_t y = 0; y < 5; ++y) EXPECT_EQ(alpha_at(column, 0, y), 0);
}

// The fill exactly as first described: a first-in first-out queue of pixels,
// each marked when it is taken. The implementation fills row by row; both
// must change the same pixels to the same alpha.
void reference_removal(RgbaPicture& p) {
  const std::uint32_t w = p.width, h = p.height;
  auto at = [&](std::uint32_t x, std::uint32_t y) { return &p.pixels[(std::size_t(y) * w + x) * 4]; };
  std::size_t translucent = 0;
  for (std::size_t i = 0; i < std::size_t(w) * h; ++i) translucent += p.pixels[i * 4 + 3] < 250;
  // The division is in whole numbers, so below 100 pixels the limit is 0 and a single translucent
  // pixel leaves the picture unchanged.
  if (translucent > std::size_t(w) * h / 100) return;
  const std::uint32_t s = std::min({w, h, 8u});
  long sum[3] = {0, 0, 0};
  // The squares overlap when a side is under 16: with w = 10 they start at columns 0 and 2. Shared
  // pixels are then added more than once, which keeps the divisor at 4 * s * s.
  for (auto [x0, y0] : {std::pair{0u, 0u}, {w - s, 0u}, {0u, h - s}, {w - s, h - s}}) {
    for (std::uint32_t y = y0; y < y0 + s; ++y) {
      for (std::uint32_t x = x0; x < x0 + s; ++x) {
        for (int c = 0; c < 3; ++c) sum[c] += at(x, y)[c];
      }
    }
  }
  const long mean[3] = {sum[0] / (4 * s * s), sum[1] / (4 * s * s), sum[2] / (4 * s * s)};
  std::vector<bool> visited(std::size_t(w) * h);
  std::deque<std::pair<std::uint32_t, std::uint32_t>> queue;
  for (std::uint32_t x = 0; x < w; ++x) {
    queue.emplace_back(x, 0);
    // Keeps a one-row picture from queueing the same row twice. The loop below skips the first and
    // last rows, whose ends are already queued.
    if (h > 1) queue.emplace_back(x, h - 1);
  }
  for (std::uint32_t y = 1; y + 1 < h; ++y) {
    queue.emplace_back(0, y);
    if (w > 1) queue.emplace_back(w - 1, y);
  }
  while (!queue.empty()) {
    auto [x, y] = queue.front();
    queue.pop_front();
    // Several neighbours can queue the same pixel. Taking it once is what ends the loop, since
    // neighbours keep queueing each other.
    if (visited[std::size_t(y) * w + x]) continue;
    visited[std::size_t(y) * w + x] = true;
    long m = 0;
    for (int c = 0; c < 3; ++c) m = std::max(m, std::labs(at(x, y)[c] - mean[c]));
    // A pixel this far off is a wall: it keeps its alpha and does not pass the fill on. At exactly
    // 72 the fill still passes, though alpha is 255.
    if (m > 72) continue;
    at(x, y)[3] = m <= 18 ? 0 : static_cast<std::uint8_t>(std::min(255L, (m - 18) * 255 / 54));
    if (x > 0) queue.emplace_back(x - 1, y);
    if (x + 1 < w) queue.emplace_back(x + 1, y);
    if (y > 0) queue.emplace_back(x, y - 1);
    if (y + 1 < h) queue.emplace_back(x, y + 1);
  }
}

TEST(BackgroundRemoval, matches_the_queue_fill_on_random_blotchy_pictures) {
  // The fixed seed draws the same pictures each time a build runs, so a failing round can be
  // reached again.
  std::mt19937 engine(2604);
  auto random = [&] { return static_cast<std::uint32_t>(engine()); };
  for (int round = 0; round < 200; ++round) {
    // Sides from 1 to 40 take in single rows and columns as well as overlapping corner squares.
    const auto w = static_cast<std::uint32_t>(1 + random() % 40);
    const auto h = static_cast<std::uint32_t>(1 + random() % 40);
    RgbaPicture p = solid(w, h, kWhite);
    // Blotches of colours near and far from white, some of them maze-like.
    for (int blotch = 0; blotch < 12; ++blotch) {
      // About half the blotches get a value of 156 to 255, near enough to white to fall on both
      // sides of the limits; the rest may take any value.
      const auto v = static_cast<std::uint8_t>(random() % 2 ? 255 - random() % 100 : random() % 256);
      const std::uint32_t x0 = random() % w, y0 = random() % h;
      fill_rect(p, x0, y0, std::min(w, x0 + 1 + random() % 12), std::min(h, y0 + 1 + random() % 12),
                Rgba{v, static_cast<std::uint8_t>(255 - random() % 80), v, 255});
    }
    // Copied before either fill runs, so both start from the same pixels.
    RgbaPicture expected = p;
    reference_removal(expected);
    remove(p);
    ASSERT_EQ(p.pixels, expected.pixels) << "round " << round << ", " << w << "x" << h;
  }
}

}  // namespace
}  // namespace quellmar::companion
