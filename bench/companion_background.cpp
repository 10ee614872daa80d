// Background removal of a 1024 × 1024 companion picture: the fill alone, and
// decode + fill + PNG encode as the images client does it, beside
// ImageMagick's flood fill of the same picture (when Debian's imagemagick is
// installed; its figures include starting the program).
//
//   build/bench/bench_companion_background --benchmark_min_time=2

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "companion/background.hpp"
#include "companion/picture.hpp"

namespace {

using quellmar::companion::RgbaPicture;

// A character-like picture: a white background, a filled disc with a darker
// ring and a white highlight enclosed by it, and a soft grey edge.
RgbaPicture character_picture() {
  constexpr std::uint32_t kSize = 1024;
  RgbaPicture p{kSize, kSize, std::vector<std::uint8_t>(std::size_t(kSize) * kSize * 4, 255)};
  for (std::uint32_t y = 0; y < kSize; ++y) {
    for (std::uint32_t x = 0; x < kSize; ++x) {
      const double d = std::hypot(double(x) - 512.0, double(y) - 560.0);
      std::uint8_t* px = &p.pixels[(std::size_t(y) * kSize + x) * 4];
      auto set = [&](int r, int g, int b) {
        px[0] = std::uint8_t(r);
        px[1] = std::uint8_t(g);
        px[2] = std::uint8_t(b);
      };
      if (d < 60.0) {
        set(255, 255, 255);  // highlight enclosed by the body
      } else if (d < 330.0) {
        set(250, 200, 40);
      } else if (d < 340.0) {
        set(90, 60, 20);
      } else if (d < 350.0) {
        const int v = 200 + int((d - 340.0) * 5);  // anti-aliased edge
        set(v, v, v);
      }
    }
  }
  return p;
}

const RgbaPicture& picture() {
  static const RgbaPicture p = character_picture();
  return p;
}

const std::string& picture_png() {
  static const std::string png = quellmar::companion::encode_png(picture()).value();
  return png;
}

void BM_Fill(benchmark::State& state) {
  RgbaPicture work = picture();
  for (auto _ : state) {
    state.PauseTiming();
    work.pixels = picture().pixels;
    state.ResumeTiming();
    quellmar::companion::remove_image_background(work.pixels, work.width, work.height);
    benchmark::DoNotOptimize(work.pixels.data());
  }
  state.SetItemsProcessed(state.iterations() * 1024 * 1024);
}
BENCHMARK(BM_Fill)->Unit(benchmark::kMillisecond);

void BM_DecodeFillEncodePng(benchmark::State& state) {
  for (auto _ : state) {
    auto decoded = quellmar::companion::decode_picture(picture_png());
    quellmar::companion::remove_image_background(decoded->pixels, decoded->width, decoded->height);
    auto png = quellmar::companion::encode_png(*decoded);
    benchmark::DoNotOptimize(png->data());
  }
}
BENCHMARK(BM_DecodeFillEncodePng)->Unit(benchmark::kMillisecond);

// Debian's ImageMagick 6 (the "convert" earlier on PATH may be something
// else, so the binary is named).
std::string imagemagick() {
  for (const char* candidate : {"/usr/bin/convert-im6.q16", "/usr/bin/convert"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return {};
}

std::filesystem::path input_file() {
  static const std::filesystem::path path = [] {
    auto p = std::filesystem::temp_directory_path() / ("companion-bench-" + std::to_string(::getpid()) + ".png");
    std::ofstream(p, std::ios::binary) << picture_png();
    return p;
  }();
  return path;
}

void run_imagemagick(benchmark::State& state, const std::string& operation) {
  const std::string program = imagemagick();
  if (program.empty()) {
    state.SkipWithError("ImageMagick is not installed (apt-get install imagemagick)");
    return;
  }
  const auto out =
      std::filesystem::temp_directory_path() / ("companion-bench-out-" + std::to_string(::getpid()) + ".png");
  const std::string command = program + " " + input_file().string() + " " + operation + " PNG32:" + out.string();
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError(("failed: " + command).c_str());
      break;
    }
  }
  std::filesystem::remove(out);
}

// Decode and encode only: what starting the program and its PNG coders cost.
void BM_ImageMagickDecodeEncode(benchmark::State& state) { run_imagemagick(state, "-alpha set"); }
BENCHMARK(BM_ImageMagickDecodeEncode)->Unit(benchmark::kMillisecond)->UseRealTime();

// The flood fill from the top-left corner through colours within 28 % of it
// (72 of 255), made transparent; the argument is how many fills one run of
// the program makes, so that the fill's own cost shows as the difference
// between 11 and 1 divided by 10 (the later fills cover the same region).
void BM_ImageMagickFloodFill(benchmark::State& state) {
  std::string operation = "-alpha set -fuzz 28% -fill none";
  for (int i = 0; i < state.range(0); ++i) operation += " -draw \"color 0,0 floodfill\"";
  run_imagemagick(state, operation);
}
BENCHMARK(BM_ImageMagickFloodFill)->Arg(1)->Arg(11)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
