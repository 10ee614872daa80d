#pragma once
// The page build compiled into the executable (generated at build time).

#include <span>

#include "shell/assets.hpp"

namespace quellmar::platform {

/// The files of the page and the hashes of its scripts.
[[nodiscard]] shell::AssetBundle embedded_assets();

/// The application's 32 x 32 window and tray icon, as PNG.
[[nodiscard]] std::span<const unsigned char> window_icon_png();

}  // namespace quellmar::platform
