#pragma once
// Making the flat background of a generated picture transparent.
//
// The images service is asked for a character on plain white. The background
// colour is estimated from the four corners, and a fill from every border
// pixel spreads through the pixels close to it, giving each an alpha that
// rises with its distance from the background colour. A picture that already
// has a transparent area is left alone.

#include <cstdint>
#include <span>

namespace quellmar::companion {

/// Distance (largest channel difference) up to which a pixel becomes fully
/// transparent, and above which the fill stops: the character starts there.
inline constexpr int kBackgroundClear = 18;
inline constexpr int kBackgroundEdge = 72;

/// The alpha a reached pixel gets for its distance `m` (0 to 72) from the
/// background colour: 0 up to 18, then a ramp to 255 at 72.
[[nodiscard]] constexpr std::uint8_t background_alpha(int m) {
  if (m <= kBackgroundClear) return 0;
  const int ramp = (m - kBackgroundClear) * 255 / (kBackgroundEdge - kBackgroundClear);
  return static_cast<std::uint8_t>(ramp > 255 ? 255 : ramp);
}

/// Changes the alpha bytes of `rgba` (width × height pixels, 4 bytes each,
/// row by row) in place. Width and height are at least 1. Time and memory are
/// linear in the pixel count. Never fails.
void remove_image_background(std::span<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);

}  // namespace quellmar::companion
