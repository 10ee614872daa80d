#pragma once
// The sealed provider configuration: the user's provider settings (base URLs,
// tokens, environment values) kept encrypted in the application data
// directory, so that no secret lies in plain text on disk.
//
// Two files: "provider-configs.key" holds the raw 32-byte AES-256 key;
// "provider-configs.enc" holds one line "v1." + base64(nonce) + "." +
// base64(ciphertext || tag), sealed with AES-256-GCM. The document itself is
// opaque text here: the store neither parses nor checks it.
//
// Nothing is kept in memory: every read and save reads the key file again.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace quellmar::agents {

inline constexpr std::string_view kSealedConfigFileName = "provider-configs.enc";
inline constexpr std::string_view kConfigKeyFileName = "provider-configs.key";

using ConfigKey = std::array<unsigned char, 32>;

struct ProviderStorePaths {
  std::filesystem::path sealed;  // provider-configs.enc
  std::filesystem::path key;     // provider-configs.key
};

/// Both paths inside the application data directory. `data_dir` is what the
/// directory resolver gave; its failure becomes
/// "无法确定 Provider 加密存储目录: {}".
[[nodiscard]] Result<ProviderStorePaths> provider_config_store_paths(const Result<std::filesystem::path>& data_dir);

/// The key from its file, made (and written 0600 from the start) when the
/// file does not exist. Two first callers racing never end up with different
/// keys: the file is published with link(2), which refuses to replace one
/// that appeared meanwhile, and the loser reads the winner's key.
[[nodiscard]] Result<ConfigKey> load_or_create_provider_config_key(const ProviderStorePaths& paths);

/// The stored document, or nothing when nothing is stored.
[[nodiscard]] Result<std::optional<std::string>> read_encrypted_provider_configs(const ProviderStorePaths& paths);

/// Seals `document` and replaces the stored file whole (a temporary file
/// renamed over it), so a failed save never damages what was stored.
[[nodiscard]] Result<void> save_encrypted_provider_configs(const ProviderStorePaths& paths, std::string_view document);

/// The sealed-file content for `document` under `key` with a fresh nonce.
[[nodiscard]] Result<std::string> seal_provider_document(const ConfigKey& key, std::string_view document);

/// A copy of `entry[member]` when `entry` is an object and that member is a
/// non-empty string; nothing otherwise.
[[nodiscard]] std::optional<std::string> stored_entry_secret(const Json& entry, std::string_view member);

// ---- command bodies ---------------------------------------------------------
// The file work runs on the runtime's blocking pool.

/// `provider_config_read`: the stored document as a JSON string, or null.
awaitable<Result<OrderedJson>> provider_config_read(core::Runtime& runtime, Result<std::filesystem::path> data_dir);

/// `provider_config_write`: seals and stores `payload` whole; null.
awaitable<Result<OrderedJson>> provider_config_write(core::Runtime& runtime, Result<std::filesystem::path> data_dir,
                                                     std::string payload);

}  // namespace quellmar::agents
