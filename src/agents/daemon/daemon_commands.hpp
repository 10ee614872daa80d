#pragma once
// The commands that arrange for the Codex desktop application to use the
// shared daemon, and undo that before this application quits: inspect the
// state, start the daemon (and the desktop application), restart a running
// desktop application onto the daemon, and stop the daemon for exit,
// bringing the desktop application back on its own Codex.
//
// Nothing is kept between calls: every step reads the process list, the
// control socket and the file system afresh. A link of this application to
// the daemon that these commands stop ends through its own reader.

#include <optional>
#include <string>

#include "agents/daemon/process_inspection.hpp"
#include "agents/settings/provider_env.hpp"

namespace quellmar::agents {

/// The `config` argument of the daemon commands.
struct StartRuntimeConfig {
  std::optional<std::string> codex_binary;
};

/// Whether the daemon and the desktop application run: {daemonRunning,
/// codexRunning}.
struct CodexExitStatus {
  bool daemon_running = false;
  bool codex_running = false;
  bool operator==(const CodexExitStatus&) const = default;
};
[[nodiscard]] OrderedJson to_json(const CodexExitStatus& status);

awaitable<Result<CodexStartupStatus>> inspect_codex_startup(const CodexDaemonContext& ctx, StartRuntimeConfig config);
/// `ctx.env.connection` is the provider environment the daemon is started
/// with (already applied by the caller).
awaitable<Result<CodexStartupStatus>> start_codex_daemon(const CodexDaemonContext& ctx, StartRuntimeConfig config);
awaitable<Result<CodexStartupStatus>> restart_codex_as_daemon(const CodexDaemonContext& ctx, StartRuntimeConfig config);
awaitable<Result<CodexExitStatus>> inspect_codex_exit_cleanup(const CodexDaemonContext& ctx, StartRuntimeConfig config);
awaitable<Result<CodexExitStatus>> cleanup_codex_daemon_for_exit(const CodexDaemonContext& ctx,
                                                                 StartRuntimeConfig config);

/// "app-server daemon stop" with `executable`; when that fails and server
/// processes of the daemon are known, they are ended instead. Either way the
/// socket must then refuse within about 5 s.
awaitable<Result<void>> stop_codex_daemon_process(const CodexDaemonContext& ctx, const std::string& executable,
                                                  std::vector<std::uint32_t> daemon_ids);

/// Inspects every 250 ms for up to `limit` until the desktop application is
/// connected to the daemon.
awaitable<Result<CodexStartupStatus>> wait_codex_desktop_connected(
    const CodexDaemonContext& ctx, std::vector<std::string> candidates,
    std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace quellmar::agents

namespace quellmar::json {
template <>
struct Read<agents::StartRuntimeConfig> {
  static Result<agents::StartRuntimeConfig> read(const Json& value);
};
}  // namespace quellmar::json
