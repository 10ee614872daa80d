#pragma once
// The embedded web page: the table of brotli-compressed files made at build
// time, and the answers the shell gives to the web view's requests for the
// page's own origin. Every answer for the page completes its content security
// policy with a fresh style nonce and the hashes of its scripts.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "shell/app_config.hpp"

namespace quellmar::shell {

/// One file of the table: its absolute path ("/index.html", "/assets/...")
/// and one complete brotli stream of its bytes.
struct EmbeddedFile {
  std::string_view path;
  std::span<const unsigned char> brotli;
};

/// What the build produced: the files and the script hashes
/// ("'sha256-<base64>'", in the order boot script, share-document script,
/// application script, Markdown reader, pairing QR drawer, dialogs, screens).
struct AssetBundle {
  std::span<const EmbeddedFile> files;
  std::span<const std::string_view> script_hashes;
};

/// One answer to the web view.
struct AssetResponse {
  /// The table entry that answered (a path naming no file gets the page).
  std::string path;
  std::string content_type;
  std::string body;
  /// Set for the page only.
  std::optional<std::string> content_security_policy;
};

/// Makes one nonce: 8 bytes of the system's entropy read as an unsigned
/// 64-bit number, in decimal.
using NonceSource = std::function<std::string()>;
[[nodiscard]] std::string random_nonce();

class AssetServer {
 public:
  explicit AssetServer(AssetBundle bundle, std::string_view policy = config::kContentSecurityPolicy,
                       NonceSource nonces = random_nonce);

  /// The decompressed bytes under an exact path, or none.
  [[nodiscard]] std::optional<std::string> lookup(std::string_view path) const;

  /// Answers a request for `request_path` (the path of the requested address,
  /// still percent-encoded). Fails only when a stored file is not a valid
  /// brotli stream, which a build of ours never produces.
  [[nodiscard]] Result<AssetResponse> respond(std::string_view request_path) const;

 private:
  [[nodiscard]] const EmbeddedFile* find(std::string_view path) const;

  AssetBundle bundle_;
  std::string policy_;
  NonceSource nonces_;
};

// ---- the steps, exposed for tests -----------------------------------------

/// Decompresses one complete brotli stream.
[[nodiscard]] Result<std::string> brotli_decompress(std::span<const unsigned char> data);

/// The table key candidates for a request path, in the order they are tried.
[[nodiscard]] std::vector<std::string> asset_candidates(std::string_view request_path);

/// The content type of a served file, by its extension.
[[nodiscard]] std::string_view content_type_for(std::string_view path);

struct CompletedPage {
  std::string html;
  std::string policy;
};

/// Replaces every nonce placeholder in `html` with its own fresh nonce and
/// returns the page with the policy those nonces and `script_hashes` complete.
[[nodiscard]] CompletedPage complete_page_policy(std::string html, std::string_view policy,
                                                 std::span<const std::string_view> script_hashes,
                                                 const NonceSource& nonces);

}  // namespace quellmar::shell
