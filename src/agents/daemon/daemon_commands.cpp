#include "agents/daemon/daemon_commands.hpp"

#include <algorithm>
#include <set>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "agents/daemon/daemon_link.hpp"
#include "agents/launch/codex_launch.hpp"
#include "agents/launch/discovery.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace quellmar::json {

Result<agents::StartRuntimeConfig> Read<agents::StartRuntimeConfig>::read(const Json& value) {
  agents::StartRuntimeConfig config;
  if (value.is_array()) {
    // The record may also come as a sequence of its one field.
    if (value.size() != 1) {
      return Error{"invalid length " + std::to_string(value.size()) +
                   ", expected struct StartRuntimeConfig with 1 element"};
    }
    if (value[0].is_null()) return config;
    if (!value[0].is_string()) return Error{"invalid type: " + value[0].dump() + ", expected a string"};
    config.codex_binary = value[0].get<std::string>();
    return config;
  }
  ObjectReader reader(value, "struct StartRuntimeConfig");
  reader.optional("codexBinary", config.codex_binary);
  return reader.finish(std::move(config));
}

}  // namespace quellmar::json

namespace quellmar::agents {

namespace {

namespace fs = std::filesystem;

constexpr const char* kNoCli = "本机未找到 Codex CLI，请先安装 Codex";
constexpr const char* kNoDesktop = "本机未找到 Codex Desktop，请先安装 Codex";
constexpr const char* kNoCliToStop = "本机未找到 Codex CLI，无法关闭 daemon";
constexpr const char* kDaemonVariable = "CODEX_APP_SERVER_USE_LOCAL_DAEMON";

awaitable<void> pause(std::chrono::milliseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(use_awaitable);
}

std::vector<std::string> candidates_of(const CodexDaemonContext& ctx, const StartRuntimeConfig& config) {
  return codex_binary_candidates(config.codex_binary, ctx.env.discovery);
}

// Starts the desktop application detached, never waited for nor killed:
// with the daemon variable set to "1", or (for the exit) removed.
Result<void> start_desktop(const CodexDaemonContext& ctx, const std::string& executable, bool use_daemon) {
  core::ProcessOptions options;
  options.program = executable;
  options.env_overlay = ctx.env.child_overlay;
  if (use_daemon) {
    options.env_overlay[kDaemonVariable] = "1";
  } else {
    options.env_overlay[kDaemonVariable] = std::nullopt;
  }
  options.pipe_stdin = options.pipe_stdout = options.pipe_stderr = false;
  options.kill_on_drop = false;
  auto child = core::ChildProcess::start(ctx.runtime->executor(), options);
  if (!child) {
    return Error{std::string(use_daemon ? "无法启动 Codex Desktop: " : "无法重新启动 Codex Desktop: ") + child.error()};
  }
  return Result<void>{};
}

// Up to 50 checks 100 ms apart until the socket refuses.
awaitable<Result<void>> wait_codex_socket_gone(const CodexDaemonContext& ctx) {
  const bool gone = co_await wait_for_codex_socket(ctx.env.discovery, false);
  if (gone) co_return Result<void>{};
  co_return Error{"Codex daemon 进程已停止，但 socket 在 5 秒内仍可连接"};
}

std::vector<std::uint32_t> desktop_ids_of(const CodexDaemonContext& ctx, const std::vector<ProcessEntry>& processes) {
  std::vector<std::uint32_t> ids;
  for (const auto& p : processes) {
    if (is_codex_desktop_command(p.command, ctx.desktop_executables)) ids.push_back(p.pid);
  }
  return ids;
}

// The servers of this Codex home's daemon: a daemon server's command, and
// either holding a socket of this home (its control socket, or one in the
// daemon's state folder) or run from the daemon's install folder in it. A
// daemon of another Codex home (another application's, a person's) listens
// on "unix://" too, with its own home's socket, and is not ours to stop.
// Without a known socket path every daemon server counts, as none can be
// told apart.
awaitable<std::vector<std::uint32_t>> daemon_ids_of(const CodexDaemonContext& ctx,
                                                    const std::optional<std::string>& executable,
                                                    const std::vector<ProcessEntry>& processes) {
  std::vector<std::uint32_t> ids;
  for (const auto& p : processes) {
    if (is_codex_daemon_server_command(executable, p.command)) ids.push_back(p.pid);
  }
  auto socket = codex_daemon_socket_path(ctx.env.discovery);
  if (ids.empty() || !socket) co_return ids;
  const fs::path codex_home = socket.value().parent_path().parent_path();
  const std::string install_folder = (codex_home / "packages" / "app-server-daemon").string() + "/";
  std::set<std::uint32_t> holders;
  // A named list: g++ 12 cannot take a braced list as a coroutine's argument.
  std::vector<fs::path> folders{socket.value().parent_path(), codex_home / "app-server-daemon"};
  auto held = co_await socket_holders(*ctx.runtime, std::move(folders));
  if (held) holders.insert(held.value().begin(), held.value().end());
  std::erase_if(ids, [&](std::uint32_t pid) {
    if (holders.contains(pid)) return false;
    const auto entry =
        std::find_if(processes.begin(), processes.end(), [&](const ProcessEntry& p) { return p.pid == pid; });
    return entry == processes.end() || !entry->command.starts_with(install_folder);
  });
  co_return ids;
}

// The daemon's own processes: its servers and what they started, and
// whatever holds one of its sockets (Codex's daemon runs an updater of its
// own, holding a socket in the daemon's state folder, that its stop leaves
// running). Read before the stop: once a server is gone, what it started no
// longer descends from it. A process merely started from the daemon's
// install folder (a person's own Codex in a terminal) is none of them.
awaitable<std::vector<ProcessEntry>> daemon_processes(const CodexDaemonContext& ctx,
                                                      const std::vector<std::uint32_t>& daemon_ids) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::vector<ProcessEntry> found;
  std::vector<fs::path> folders;
  if (auto socket = codex_daemon_socket_path(ctx.env.discovery)) {
    const fs::path codex_home = socket.value().parent_path().parent_path();
    folders = {socket.value().parent_path(), codex_home / "app-server-daemon"};
  }
  // The list and the sockets' holders are read at the same time.
  auto read = co_await (list_processes() && socket_holders(*ctx.runtime, std::move(folders)));
  const Result<std::vector<ProcessEntry>>& listed = std::get<0>(read);
  const Result<std::vector<std::uint32_t>>& held = std::get<1>(read);
  if (!listed) co_return found;
  std::set<std::uint32_t> holders;
  if (held) holders.insert(held.value().begin(), held.value().end());
  for (const auto& p : listed.value()) {
    const bool started_by_server = std::any_of(daemon_ids.begin(), daemon_ids.end(), [&](std::uint32_t server) {
      return is_same_or_descendant(listed.value(), p.pid, server);
    });
    if (started_by_server || holders.contains(p.pid)) found.push_back(p);
  }
  co_return found;
}

// Ends what is left of the daemon's processes after its stop: those that
// still run under the same pid and command (a pid given to another process
// since is left alone).
awaitable<void> end_daemon_leftovers(const std::vector<ProcessEntry>& daemon_processes) {
  if (daemon_processes.empty()) co_return;
  auto listed = co_await list_processes();
  if (!listed) co_return;
  std::vector<std::uint32_t> left;
  for (const auto& p : listed.value()) {
    // The parent may differ: what a stopped server started has a new one.
    const bool same = std::any_of(daemon_processes.begin(), daemon_processes.end(), [&](const ProcessEntry& own) {
      return own.pid == p.pid && own.command == p.command;
    });
    if (same) left.push_back(p.pid);
  }
  if (!left.empty()) (void)co_await terminate_processes(std::move(left));
}

// The process list, then whether the daemon's socket accepts a connection.
awaitable<std::pair<Result<std::vector<ProcessEntry>>, bool>> list_and_try_socket(const CodexDaemonContext& ctx) {
  auto listed = co_await list_processes();
  if (!listed) co_return std::pair{std::move(listed), false};
  const bool accepts = co_await connect_codex_daemon_socket(ctx.env.discovery);
  co_return std::pair{std::move(listed), accepts};
}

// The full restart when a provider environment is given: the daemon comes
// back with that environment, and the desktop application with the daemon.
awaitable<Result<CodexStartupStatus>> restart_codex_stack(const CodexDaemonContext& ctx, const std::string& executable,
                                                          const std::string& desktop,
                                                          std::vector<std::string> candidates) {
  auto listed = co_await list_processes();
  if (!listed) co_return std::move(listed).take_error();
  const auto desktop_ids = desktop_ids_of(ctx, listed.value());
  const auto daemon_ids = co_await daemon_ids_of(ctx, executable, listed.value());
  const bool accepts = co_await connect_codex_daemon_socket(ctx.env.discovery);
  const bool running = accepts || !daemon_ids.empty();
  if (!running) {
    auto started = co_await start_codex_daemon_process(executable, ctx.env);
    if (!started) co_return std::move(started).take_error();
  }
  if (!desktop_ids.empty()) {
    auto stopped = co_await terminate_processes(desktop_ids);
    if (!stopped) co_return std::move(stopped).take_error();
  }
  if (running) {
    auto stopped = co_await stop_codex_daemon_process(ctx, executable, daemon_ids);
    if (!stopped) co_return std::move(stopped).take_error();
    auto started = co_await start_codex_daemon_process(executable, ctx.env);
    if (!started) co_return std::move(started).take_error();
  }
  auto launched = start_desktop(ctx, desktop, true);
  if (!launched) co_return std::move(launched).take_error();
  co_return co_await wait_codex_desktop_connected(ctx, std::move(candidates));
}

// The executable and the desktop application that a start needs.
Result<std::pair<std::string, std::string>> require_installed(const CodexStartupStatus& status) {
  if (!status.executable) return Error{kNoCli};
  if (!status.desktop_executable) return Error{kNoDesktop};
  return std::pair{*status.executable, *status.desktop_executable};
}

}  // namespace

OrderedJson to_json(const CodexExitStatus& status) {
  OrderedJson out = OrderedJson::object();
  out["daemonRunning"] = status.daemon_running;
  out["codexRunning"] = status.codex_running;
  return out;
}

awaitable<Result<void>> stop_codex_daemon_process(const CodexDaemonContext& ctx, const std::string& executable,
                                                  std::vector<std::uint32_t> daemon_ids) {
  const std::vector<ProcessEntry> own = co_await daemon_processes(ctx, daemon_ids);
  core::ProcessOptions options;
  options.program = executable;
  options.args = {"app-server", "daemon", "stop"};
  options.env_overlay = ctx.env.child_overlay;
  options.kill_on_drop = true;
  const auto run = co_await run_command_with_limit(std::move(options), std::chrono::seconds(10));
  std::string managed_failure;
  if (const auto* failed = std::get_if<CommandFailed>(&run)) {
    managed_failure = "无法关闭 Codex daemon: " + failed->error;
  } else if (std::holds_alternative<CommandTimedOut>(run)) {
    managed_failure = "关闭 Codex daemon 超时";
  } else if (const auto& output = std::get<core::CommandOutput>(run); !output.status.success()) {
    const std::string text(trim_unicode(lossy_utf8(output.stderr_text)));
    managed_failure =
        text.empty() ? "关闭 Codex daemon 失败，退出码 " + output.status.describe() : "关闭 Codex daemon 失败: " + text;
  } else {
    auto gone = co_await wait_codex_socket_gone(ctx);
    if (gone) {
      co_await end_daemon_leftovers(own);
      co_return gone;
    }
    managed_failure = gone.error();
  }
  if (daemon_ids.empty()) co_return Error{managed_failure};
  auto ended = co_await terminate_processes(std::move(daemon_ids));
  if (!ended) co_return Error{managed_failure + "；停止未托管 daemon 也失败: " + ended.error()};
  auto gone = co_await wait_codex_socket_gone(ctx);
  if (!gone) co_return Error{managed_failure + "；" + gone.error()};
  co_await end_daemon_leftovers(own);
  co_return Result<void>{};
}

awaitable<Result<CodexStartupStatus>> wait_codex_desktop_connected(const CodexDaemonContext& ctx,
                                                                   std::vector<std::string> candidates,
                                                                   std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<CodexStartupStatus> last_status;
  std::optional<std::string> last_error;
  while (std::chrono::steady_clock::now() < deadline) {
    auto status = co_await inspect_codex_daemon_connection(ctx, candidates);
    if (status && status.value().kind == "daemonRunning") co_return status;
    if (status) {
      last_status = std::move(status).value();
    } else {
      last_error = status.error();
    }
    co_await pause(std::chrono::milliseconds(250));
  }
  if (last_status && last_status->codex_running) co_return Error{"Codex Desktop 已启动，但在 20 秒内未连接当前 daemon"};
  if (last_status) co_return Error{"已启动 Codex Desktop，但在 20 秒内未检测到进程"};
  if (last_error) co_return Error{*last_error};
  co_return Error{"等待 Codex Desktop 连接 daemon 超时"};
}

awaitable<Result<CodexStartupStatus>> inspect_codex_startup(const CodexDaemonContext& ctx, StartRuntimeConfig config) {
  std::vector<std::string> candidates = candidates_of(ctx, config);
  co_return co_await inspect_codex_daemon_connection(ctx, std::move(candidates));
}

awaitable<Result<CodexStartupStatus>> start_codex_daemon(const CodexDaemonContext& ctx, StartRuntimeConfig config) {
  std::vector<std::string> candidates = candidates_of(ctx, config);
  auto inspected = co_await inspect_codex_daemon_connection(ctx, candidates);
  if (!inspected) co_return inspected;
  const CodexStartupStatus& status = inspected.value();
  if (status.kind == "runningWithoutDaemon") co_return Error{"检测到非 daemon 模式的 Codex，请先确认是否重启"};
  if (status.kind == "notInstalled") co_return Error{kNoCli};
  if (status.kind == "daemonRunning" && ctx.env.connection.empty()) co_return inspected;
  auto installed = require_installed(status);
  if (!installed) co_return std::move(installed).take_error();
  const auto [executable, desktop] = installed.value();
  if (status.kind == "daemonRunning") co_return co_await restart_codex_stack(ctx, executable, desktop, candidates);
  auto started = co_await start_codex_daemon_process(executable, ctx.env);
  if (!started) co_return std::move(started).take_error();
  auto launched = start_desktop(ctx, desktop, true);
  if (!launched) co_return std::move(launched).take_error();
  std::vector<std::string> fresh = candidates_of(ctx, config);
  co_return co_await wait_codex_desktop_connected(ctx, std::move(fresh));
}

awaitable<Result<CodexStartupStatus>> restart_codex_as_daemon(const CodexDaemonContext& ctx,
                                                              StartRuntimeConfig config) {
  std::vector<std::string> candidates = candidates_of(ctx, config);
  auto inspected = co_await inspect_codex_daemon_connection(ctx, candidates);
  if (!inspected) co_return inspected;
  const CodexStartupStatus& status = inspected.value();
  if (status.kind == "notInstalled") co_return Error{kNoCli};
  if (status.kind == "daemonRunning" && ctx.env.connection.empty()) co_return inspected;
  auto installed = require_installed(status);
  if (!installed) co_return std::move(installed).take_error();
  const auto [executable, desktop] = installed.value();
  if (!ctx.env.connection.empty()) co_return co_await restart_codex_stack(ctx, executable, desktop, candidates);
  if (!status.process_ids.empty()) {
    auto stopped = co_await terminate_processes(status.process_ids);
    if (!stopped) co_return std::move(stopped).take_error();
  }
  auto started = co_await start_codex_daemon_process(executable, ctx.env);
  if (!started) co_return std::move(started).take_error();
  auto launched = start_desktop(ctx, desktop, true);
  if (!launched) co_return std::move(launched).take_error();
  std::vector<std::string> fresh = candidates_of(ctx, config);
  co_return co_await wait_codex_desktop_connected(ctx, std::move(fresh));
}

awaitable<Result<CodexExitStatus>> inspect_codex_exit_cleanup(const CodexDaemonContext& ctx,
                                                              StartRuntimeConfig config) {
  auto listed = co_await list_processes();
  if (!listed) co_return std::move(listed).take_error();
  CodexExitStatus status;
  status.codex_running = !desktop_ids_of(ctx, listed.value()).empty();
  status.daemon_running = co_await connect_codex_daemon_socket(ctx.env.discovery);
  if (status.daemon_running) {
    std::vector<std::string> candidates = candidates_of(ctx, config);
    const auto executable = co_await probe_codex_version(std::move(candidates), ctx.env.child_overlay);
    if (!executable) co_return Error{kNoCliToStop};
  }
  co_return status;
}

awaitable<Result<CodexExitStatus>> cleanup_codex_daemon_for_exit(const CodexDaemonContext& ctx,
                                                                 StartRuntimeConfig config) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The executable is looked for while the processes are listed and the
  // socket is tried: when the socket refuses, it is not needed.
  std::vector<std::string> candidates = candidates_of(ctx, config);
  auto found = co_await (list_and_try_socket(ctx) && probe_codex_version(std::move(candidates), ctx.env.child_overlay));
  Result<std::vector<ProcessEntry>>& listed = std::get<0>(found).first;
  const bool accepts = std::get<0>(found).second;
  const std::optional<std::string>& executable = std::get<1>(found);
  if (!listed) co_return std::move(listed).take_error();
  const auto desktop_ids = desktop_ids_of(ctx, listed.value());
  const bool desktop_running = !desktop_ids.empty();
  if (!accepts) co_return CodexExitStatus{false, desktop_running};
  if (!executable) co_return Error{kNoCliToStop};
  const auto daemon_ids = co_await daemon_ids_of(ctx, executable, listed.value());

  std::optional<std::string> desktop;
  if (desktop_running) {
    desktop = co_await find_codex_desktop_executable(*ctx.runtime, ctx.desktop_executables);
    if (!desktop) co_return Error{"无法定位 Codex Desktop 可执行文件"};
    auto stopped = co_await terminate_processes(desktop_ids);
    if (!stopped) co_return std::move(stopped).take_error();
  }
  auto stopped = co_await stop_codex_daemon_process(ctx, *executable, daemon_ids);
  if (!stopped) {
    if (desktop) (void)start_desktop(ctx, *desktop, false);
    co_return std::move(stopped).take_error();
  }
  if (desktop) {
    auto restarted = start_desktop(ctx, *desktop, false);
    if (!restarted) co_return std::move(restarted).take_error();
  }
  co_return CodexExitStatus{false, desktop_running};
}

}  // namespace quellmar::agents
