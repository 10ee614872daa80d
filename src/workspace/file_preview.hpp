#pragma once
// Previews of local files named in a conversation, as data URLs. A file is
// served only when it lies within the conversation's working directory or is
// itself one of the paths the conversation names (attachments staged
// elsewhere), never from a protected folder such as the application data
// directory, and never larger than 5 MiB.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/env_lookup.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace quellmar::workspace {

inline constexpr std::uint64_t kPreviewLimit = 5 * 1024 * 1024;

struct LocalFilePreview {
  std::string name;       // last component of the canonical path, or "file"
  std::string mime_type;  // by extension; text types carry "; charset=utf-8"
  std::uint64_t size = 0;
  std::string data_url;
};

/// {"name", "mimeType", "size", "dataUrl"} in that order.
[[nodiscard]] OrderedJson to_json(const LocalFilePreview& preview);

/// What a link names: a "file:" URL (host empty or "localhost"), an absolute
/// path, or a path relative to `base`. Fails with "本机文件链接无效".
[[nodiscard]] Result<std::filesystem::path> local_file_path(std::string_view link, const std::filesystem::path& base);

/// The application data directory, when it can be found: keys, tokens and
/// device records that no preview may serve.
[[nodiscard]] std::vector<std::filesystem::path> application_protected_dirs();

/// The folders where the agents keep their logins, keys and settings: Codex's
/// home (CODEX_HOME, else ~/.codex), Cursor Agent's (~/.cursor,
/// ~/.config/cursor and its settings under ~/Library/Application Support) and
/// Grok's (~/.grok). `env` gives HOME and CODEX_HOME as the agents see them.
[[nodiscard]] std::vector<std::filesystem::path> agent_config_dirs(const core::EnvLookup& env);

/// What previews may never serve, whatever working directory and session
/// paths a call names. Every caller (the page's command, a device's file
/// method) gets the application data directory by default.
struct PreviewScope {
  std::vector<std::filesystem::path> protected_dirs = application_protected_dirs();
};

/// Reads the file a link names, after resolving every symbolic link and
/// checking where it lies. Blocking: call it on the blocking pool.
[[nodiscard]] Result<LocalFilePreview> read_local_file_preview(const PreviewScope& scope, std::string_view link,
                                                               std::string_view cwd,
                                                               const std::vector<std::string>& session_paths);

/// The same on the runtime's blocking pool.
awaitable<Result<LocalFilePreview>> preview_local_file(core::Runtime& runtime, PreviewScope scope, std::string link,
                                                       std::string cwd, std::vector<std::string> session_paths);

}  // namespace quellmar::workspace
