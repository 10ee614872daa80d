#pragma once
// Which files to run for each agent kind, the home folders the agents use,
// the Codex daemon's control socket, and short-lived commands with a time
// limit.
//
// Discovery never touches the file system: a candidate is listed whether or
// not a file is there, and a bare name is looked up in the search path only
// when a child is started from it. The lists keep duplicates on purpose;
// their users try them in order.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/awaitable.hpp"
#include "core/env_lookup.hpp"
#include "core/process_fwd.hpp"
#include "core/result.hpp"

namespace quellmar::agents {

/// The Codex CLI candidates. A non-blank `codex_binary` is the only one.
[[nodiscard]] std::vector<std::string> codex_binary_candidates(const std::optional<std::string>& codex_binary,
                                                               const core::EnvLookup& env = core::process_env_lookup());
[[nodiscard]] std::vector<std::string> find_cursor_agent_binary(
    const core::EnvLookup& env = core::process_env_lookup());
[[nodiscard]] std::vector<std::string> find_grok_binary(const core::EnvLookup& env = core::process_env_lookup());

/// `HOME`, else `USERPROFILE`, else nothing.
[[nodiscard]] std::optional<std::filesystem::path> user_home_dir(
    const core::EnvLookup& env = core::process_env_lookup());
/// `CODEX_HOME` when set, else `home`/.codex.
[[nodiscard]] std::filesystem::path codex_home_dir(const std::filesystem::path& home,
                                                   const core::EnvLookup& env = core::process_env_lookup());
/// {CODEX_HOME or HOME/.codex}/app-server-control/app-server-control.sock;
/// "无法确定 Codex home 目录" when neither variable is set.
[[nodiscard]] Result<std::filesystem::path> codex_daemon_socket_path(
    const core::EnvLookup& env = core::process_env_lookup());

/// A path as text; bytes that are not UTF-8 become U+FFFD.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

/// How a bounded command run ended.
struct CommandTimedOut {};
struct CommandFailed {
  std::string error;  // the system's description
};
using CommandRunResult = std::variant<core::CommandOutput, CommandFailed, CommandTimedOut>;

/// Runs `options` (standard input inherited, output and error collected)
/// for at most `limit`; `options.kill_on_drop` says whether a run that
/// passed its limit is killed (else it runs on and is reaped when it ends).
/// Any exit status counts as finished.
awaitable<CommandRunResult> run_command_with_limit(core::ProcessOptions options, std::chrono::seconds limit);

}  // namespace quellmar::agents
