#pragma once
// The application's fixed configuration: identity, the one window, the
// content security policy of the page, the updater settings and the tray.
// Everything here is a constant compiled into the executable; nothing is read
// from a file or the environment at run time (the updater alone lets two
// environment variables take the place of its shipped defaults, see
// shell/updater.hpp).

#include <cstdint>
#include <string_view>

namespace quellmar::shell::config {

// ---- identity -------------------------------------------------------------

inline constexpr std::string_view kIdentifier = "app.quellmar.client";
inline constexpr std::string_view kProductName = "Quellmar";
inline constexpr std::string_view kVersion = "1.1.0";

struct PackageInfo {
  std::string_view name;
  std::uint32_t major, minor, patch;
  std::string_view authors;
  std::string_view description;
  std::string_view crate_name;
};

inline constexpr PackageInfo kPackage{"Quellmar", 1, 1, 0, "Quellmar", "Quellmar cross-platform AI coding task client",
                                      "quellmar"};

// ---- the main window ------------------------------------------------------

struct Rgba {
  std::uint8_t r, g, b, a;
};

struct WindowConfig {
  std::string_view label;
  /// The page of the embedded assets, relative to the application's origin.
  std::string_view url;
  std::string_view title;
  int width, height;
  int min_width, min_height;
  bool center;
  /// The shell leaves dropped files to the page's own drag-and-drop events.
  bool drag_drop_enabled;
  /// Painted before the page has drawn anything: the page's own canvas colour.
  Rgba background;
};

inline constexpr WindowConfig kMainWindow{"main", "index.html", "Quellmar", 1440,  900,
                                          920,    640,          true,       false, {247, 247, 245, 255}};

// ---- the page's origin ----------------------------------------------------

/// The custom scheme the embedded page is served under; the page's origin is
/// quellmar://localhost.
inline constexpr std::string_view kScheme = "quellmar";
inline constexpr std::string_view kHost = "localhost";
/// The development server a development build takes the page from.
inline constexpr std::string_view kDevUrl = "http://127.0.0.1:1420/";

// ---- content security -----------------------------------------------------

/// The policy of the page, completed per response with a style nonce and the
/// script hashes (see assets.hpp).
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' asset: http://asset.localhost data: blob:; "
    "frame-src 'self' blob: data:; media-src 'self' blob: data:; style-src 'self' 'unsafe-inline'; "
    "connect-src 'self' ipc: http://ipc.localhost ws://127.0.0.1:1420; font-src 'self' data:; "
    "base-uri 'none'; form-action 'none'";

/// The placeholders the page carries where the shell puts a fresh nonce.
inline constexpr std::string_view kStyleNoncePlaceholder = "__QUELLMAR_STYLE_NONCE__";
inline constexpr std::string_view kScriptNoncePlaceholder = "__QUELLMAR_SCRIPT_NONCE__";

// ---- updater --------------------------------------------------------------

/// The update endpoint and the minisign public key of the maker's update
/// host. Empty until the maker's host and signing key exist: the updater then
/// reports that no update is available and never goes to the network.
/// These are the shipped defaults; QUELLMAR_UPDATE_ENDPOINT and
/// QUELLMAR_UPDATE_PUBKEY take their place when set (test hosts, deployments).
inline constexpr std::string_view kUpdateEndpoint = "";
inline constexpr std::string_view kUpdatePublicKey = "";
inline constexpr std::string_view kUpdatePath = "/api/v1/updates/latest";

// ---- tray -----------------------------------------------------------------

inline constexpr std::string_view kTrayId = "quellmar-tray";
inline constexpr std::string_view kTrayTooltip = "Quellmar";

struct MenuItem {
  std::string_view id;
  std::string_view text;
};

inline constexpr MenuItem kTrayMenu[] = {
    {"show-main-window", "打开 Quellmar"},
    {"quit-quellmar", "退出"},
};

}  // namespace quellmar::shell::config
