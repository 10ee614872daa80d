#pragma once
// What runs on this machine around the shared Codex daemon: the process
// list, which processes are the Codex desktop application and which the
// daemon's own server, which of the desktop's processes hold a connection
// to the daemon's socket, and stopping processes. The process list and the
// stops use the system's "/bin/ps" and "/bin/kill"; which processes hold a
// socket connection is asked of the platform (socket_clients_*.cpp).
//
// The desktop application's executables are injectable: tests and other
// platforms name their own.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents/launch/acp_launch.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace quellmar::agents {

/// One line of the process list.
struct ProcessEntry {
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  std::string command;  // the full command line
  bool operator==(const ProcessEntry&) const = default;
};

/// The desktop application's main executables where it is installed.
[[nodiscard]] std::vector<std::filesystem::path> default_codex_desktop_executables();

/// What the daemon commands need: the runtime (blocking file checks), the
/// environment children get and executables are found with, and where the
/// desktop application would be.
struct CodexDaemonContext {
  core::Runtime* runtime = nullptr;
  LaunchEnvironment env;
  std::vector<std::filesystem::path> desktop_executables = default_codex_desktop_executables();
};

/// "  123 1 /path --opt" -> {123, 1, "/path --opt"}; nothing for a line
/// without two unsigned 32-bit numbers and a command.
[[nodiscard]] std::optional<ProcessEntry> parse_process_line(std::string_view line);
/// Every line of "/bin/ps -axo pid=,ppid=,command=" that parses, in order.
awaitable<Result<std::vector<ProcessEntry>>> list_processes();

/// True when `pid` is `ancestor` or descends from it; a loop answers false.
[[nodiscard]] bool is_same_or_descendant(const std::vector<ProcessEntry>& processes, std::uint32_t pid,
                                         std::uint32_t ancestor);
/// A desktop main process: the command is one of `executables`, alone or
/// followed by white space.
[[nodiscard]] bool is_codex_desktop_command(std::string_view command,
                                            const std::vector<std::filesystem::path>& executables);
/// The daemon's server: "codex" (or `executable`'s name) "app-server" with a
/// "--listen unix://…" address, and not the "daemon" management command.
[[nodiscard]] bool is_codex_daemon_server_command(const std::optional<std::string>& executable,
                                                  std::string_view command);

/// The first of `executables` that is a regular file (symbolic links
/// followed), or nothing.
awaitable<std::optional<std::string>> find_codex_desktop_executable(core::Runtime& runtime,
                                                                    std::vector<std::filesystem::path> executables);

/// SIGTERM each, wait up to about 2 s for them to go, then SIGKILL what is
/// left.
awaitable<Result<void>> terminate_processes(std::vector<std::uint32_t> pids);

/// The pids of `family` holding a connection to the daemon's socket at
/// `socket_path`, the daemon's own sockets being those of `daemon_ids`
/// (repeats possible). Platform-specific.
awaitable<Result<std::vector<std::uint32_t>>> daemon_socket_clients(core::Runtime& runtime,
                                                                    const std::vector<std::uint32_t>& daemon_ids,
                                                                    const std::vector<std::uint32_t>& family,
                                                                    const std::filesystem::path& socket_path);

/// The pids of the processes holding a Unix socket bound at one of the
/// socket files in `folders` (symbolic links to sockets followed): a daemon's
/// servers, however they were started. Platform-specific.
awaitable<Result<std::vector<std::uint32_t>>> socket_holders(core::Runtime& runtime,
                                                             std::vector<std::filesystem::path> folders);

/// The same read from "lsof -n -a -U -p …" output: the daemon's sockets are
/// the lines (8 words or more) naming `socket_path` last, their address the
/// sixth word; a client is a line of a `family` pid whose last word is
/// "->" and one of those addresses. The header line is skipped.
[[nodiscard]] std::vector<std::uint32_t> daemon_clients_from_lsof(std::string_view output, std::string_view socket_path,
                                                                  const std::set<std::uint32_t>& family);

/// The state of the desktop application and the daemon.
struct CodexStartupStatus {
  std::string kind;  // "daemonRunning", "notRunning", "runningWithoutDaemon", "notInstalled"
  std::optional<std::string> executable;
  std::optional<std::string> desktop_executable;
  std::vector<std::uint32_t> process_ids;
  std::vector<std::uint32_t> connected_process_ids;
  bool codex_running = false;
  bool codex_connected_to_daemon = false;
  std::optional<std::string> message;
  bool operator==(const CodexStartupStatus&) const = default;
};
[[nodiscard]] OrderedJson to_json(const CodexStartupStatus& status);

/// Looks at the Codex CLI of `candidates`, the desktop application, the
/// process list and the daemon's socket, and says how they stand.
awaitable<Result<CodexStartupStatus>> inspect_codex_daemon_connection(const CodexDaemonContext& ctx,
                                                                      std::vector<std::string> candidates);

}  // namespace quellmar::agents
