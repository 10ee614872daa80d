#pragma once
// The desktop's self-updater: ask the update host for its manifest, compare
// versions, download the package for this platform with progress, check its
// minisign signature against the configured public key, and unpack it (a
// gzip-compressed tar archive) into a staging folder beside the install
// folder, which then takes the install folder's place.
//
// The manifest the update host serves at the endpoint:
//   {
//     "version": "1.2.0",                       // semantic version
//     "notes": "release notes",                 // optional
//     "pub_date": "2026-12-01T10:00:00Z",       // optional
//     "platforms": {
//       "linux-x86_64": {"url": "https://…/quellmar-1.2.0-linux-x86_64.tar.gz",
//                        "signature": "<base64 of the .minisig file>"},
//       "darwin-aarch64": {…}
//     }
//   }
// A 204 answer means there is no update.
//
// Calls block (network, disk): run them off the main thread.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env_lookup.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace quellmar::updater {

// ---- versions ----------------------------------------------------------------

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  /// Dot-separated pre-release identifiers; empty for a release.
  std::vector<std::string> pre;
};

/// "1.2.3", "1.2.3-beta.1", "1.2.3+build" (the build part is ignored).
[[nodiscard]] Result<Version> parse_version(std::string_view text);
/// Semantic version precedence: negative, zero or positive.
[[nodiscard]] int compare_versions(const Version& a, const Version& b);

// ---- the manifest ---------------------------------------------------------------

struct PlatformPackage {
  std::string url;
  std::string signature;  // base64 of the minisign signature file
};

struct Manifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::map<std::string, PlatformPackage> platforms;
  Json raw;
};

[[nodiscard]] Result<Manifest> parse_manifest(std::string_view text);

/// The manifest's key for the platform this executable was built for, e.g.
/// "linux-x86_64" or "darwin-aarch64".
[[nodiscard]] std::string current_platform();

// ---- minisign ----------------------------------------------------------------------

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

/// Accepts the key line ("RW…", base64 of "Ed" + key id + key), the whole
/// public key file, or base64 of the whole file (the 152-character form).
[[nodiscard]] Result<PublicKey> parse_public_key(std::string_view text);

/// Checks a minisign signature file (its text, or base64 of it) over `data`:
/// the key id must match, the signature (plain or BLAKE2b-prehashed) must
/// verify, and so must the global signature over the trusted comment.
[[nodiscard]] Result<void> verify_signature(std::string_view data, std::string_view signature, const PublicKey& key);

// ---- settings ------------------------------------------------------------------------

struct Settings {
  /// Empty: no update host; a check answers "no update" without the network.
  std::string endpoint;
  std::string public_key;
  /// The folder the package replaces (on Linux, the one holding the executable).
  std::filesystem::path install_dir;
  std::string platform = current_platform();
  std::string current_version;
  /// When set to true, a running check or download is abandoned (the
  /// application is ending). Not owned.
  const std::atomic<bool>* cancelled = nullptr;
  /// A check or download that receives no data for this long fails, instead
  /// of waiting out its whole time limit.
  std::uint32_t stall_ms = 30'000;
};

/// The shipped defaults, with QUELLMAR_UPDATE_ENDPOINT and
/// QUELLMAR_UPDATE_PUBKEY from `env` taking their place when set.
[[nodiscard]] Settings settings_from(const core::EnvLookup& env);

/// https, or plain http to 127.0.0.1 / localhost only.
[[nodiscard]] Result<void> check_url(std::string_view url);

// ---- check, download, install -------------------------------------------------------------

struct Update {
  std::string current_version;
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> body;
  Json raw_json;
  PlatformPackage package;
};

/// What the page receives for an update, given its resource id.
[[nodiscard]] Json update_to_json(const Update& update, std::uint64_t rid);

struct DownloadEvent {
  enum class Kind { Started, Progress, Finished } kind;
  std::optional<std::uint64_t> content_length;  // Started
  std::uint64_t chunk_length = 0;               // Progress
};
using OnDownloadEvent = std::function<void(const DownloadEvent&)>;

/// Larger packages are refused rather than held in memory.
inline constexpr std::size_t kMaxPackageBytes = 512u * 1024 * 1024;
inline constexpr std::size_t kMaxManifestBytes = 1024u * 1024;

/// Nothing when there is no update host, the host answers 204, or its
/// version is not newer than the running one.
[[nodiscard]] Result<std::optional<Update>> check(const Settings& settings, std::uint32_t timeout_ms);

/// Downloads the package (events: Started, Progress per chunk, Finished once
/// the body is complete), verifies it and installs it.
[[nodiscard]] Result<void> download_and_install(const Settings& settings, const Update& update,
                                                std::uint32_t timeout_ms, const OnDownloadEvent& on_event,
                                                std::size_t max_bytes = kMaxPackageBytes);

/// Unpacks a .tar.gz held in `archive` into a staging folder beside
/// `target` and swaps it into place. Entries with absolute paths or "..",
/// links that leave the folder and special files are refused; then nothing
/// outside the staging folder is written and `target` is unchanged.
[[nodiscard]] Result<void> install_archive(std::string_view archive, const std::filesystem::path& target);

}  // namespace quellmar::updater
