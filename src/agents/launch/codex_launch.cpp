/*
 * Connects Codex through the shared daemon's socket or, failing that, through a private app-server
 * child. launch_codex builds one candidate list for both attempts and lets the daemon attempt's
 * result decide: a status or an Error ends the launch, and only DaemonUnreachable leads on to the
 * child, with its text carried into any later failure. Both ways install their connection in the
 * same runtime first and then queue the same handshake through its sender slot, which refuses
 * messages while it is empty.
 */
#include "agents/launch/codex_launch.hpp"
#include "agents/launch/candidates.hpp"

#include <boost/asio/strand.hpp>

#include "agents/daemon/daemon_link.hpp"
#include "agents/launch/discovery.hpp"
#include "agents/runtime_tasks.hpp"
#include "core/clock.hpp"

namespace quellmar::agents {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kDaemonUnreachable =
    "无法连接 Codex 共享 daemon。请确认 Codex Desktop 已使用 CODEX_APP_SERVER_USE_LOCAL_DAEMON=1 启动。";
constexpr std::string_view kNoCodex = "未找到可运行的 Codex CLI。请在设置中指定 Codex 可执行文件。";
constexpr std::size_t kMaxRuntimeMessage = 8 * 1024 * 1024;

// Queues one message on the Codex sender, with the texts of the Codex link.
awaitable<Result<void>> send_runtime_message(SenderSlot& slot, const Json& message) {
  std::string text = json::to_text(message);
  // Counts the bytes of the serialized text. Exactly 8,388,608 still passes; one more is refused
  // before the slot is touched.
  if (text.size() > kMaxRuntimeMessage) co_return Error{"消息超过 8 MB 限制"};
  std::optional<OutgoingSender> sender;
  {
    // The sender is copied out so that the lock is free again before the wait for room below. Held
    // across that wait, it would make a full queue block everyone else who needs the slot.
    auto held = co_await slot.lock();
    if (!held->has_value()) co_return Error{"Codex 尚未运行"};
    sender = **held;
  }
  if (!co_await sender->send_when_room(std::move(text))) co_return Error{"Codex 连接已断开"};
  co_return Result<void>{};
}

// The daemon's reasons come first and the child's own failure follows. The status and the returned
// error carry the same text.
awaitable<Error> standalone_failed(ProviderRuntime& runtime, const std::string& daemon_text, std::string reason) {
  std::string text = daemon_text + "\n独立 app-server 启动失败: " + reason;
  {
    auto status = co_await runtime.status->lock();
    *status = RuntimeStatus{false, std::nullopt, std::nullopt, text};
  }
  co_return Error{std::move(text)};
}

}  // namespace

awaitable<std::optional<std::string>> probe_codex_version(std::vector<std::string> candidates,
                                                          std::map<std::string, std::optional<std::string>> env_overlay,
                                                          std::chrono::seconds limit) {
  // Candidates run one at a time, so the limits add up: four that hang for 3 seconds each delay
  // the answer by about 12 seconds.
  for (auto& candidate : candidates) {
    core::ProcessOptions options;
    options.program = candidate;
    options.args = {"--version"};
    options.env_overlay = env_overlay;
    options.kill_on_drop = true;  // a run past its limit is killed
    auto run = co_await run_command_with_limit(std::move(options), limit);
    // A timeout, a failed run and a non-zero exit all just move on to the next candidate. The
    // printed version is not looked at.
    if (auto* output = std::get_if<core::CommandOutput>(&run); output != nullptr && output->status.success()) {
      co_return std::move(candidate);
    }
  }
  co_return std::nullopt;
}

awaitable<Result<void>> send_codex_initialize(SenderSlot& sender) {
  const Json initialize = {{"id", "quellmar:initialize"},
                           {"method", "initialize"},
                           {"params",
                            {{"clientInfo", {{"name", "quellmar"}, {"title", "Quellmar"}, {"version", "1.1.0"}}},
                             {"capabilities", {{"experimentalApi", true}, {"requestAttestation", false}}}}}};
  auto sent = co_await send_runtime_message(sender, initialize);
  // The notification is queued only after the request was, which keeps the two in order on the
  // sender.
  if (!sent) co_return sent;
  const Json initialized = {{"method", "initialized"}};
  co_return co_await send_runtime_message(sender, initialized);
}

awaitable<DaemonAttempt> attach_codex_daemon(const AgentContext& ctx, ProviderRuntime& runtime,
                                             const std::vector<std::string>& candidates, const LaunchEnvironment& env) {
  auto socket_path = codex_daemon_socket_path(env.discovery);
  // Fails only when neither CODEX_HOME nor HOME is set. That is an Error, not DaemonUnreachable,
  // so the private child is not tried either.
  if (!socket_path) co_return std::move(socket_path).take_error();
  // Only names the executable in the link's status; none found is no reason
  // not to attach.
  std::optional<std::string> executable = co_await probe_codex_version(candidates, env.child_overlay);

  // The link's socket operations all run on one strand: its reader and
  // writer share the stream.
  const auto strand = asio::make_strand(ctx.runtime->executor());
  // Used only in messages, as the conversion to text may lose bytes that are not UTF-8. The
  // connects use the path itself.
  const std::string socket_text = path_text(socket_path.value());
  std::vector<std::string> failures;
  auto stream = co_await connect_unix_stream(strand, socket_path.value());
  if (!stream) {
    failures.push_back("连接 " + socket_text + " 失败: " + stream.error());
    // A candidate that starts a daemon does not end the loop by itself; only a successful connect
    // does. If the first of two fails to start and the second starts but the socket still refuses,
    // `failures` holds three lines, counting the first connect.
    for (const std::string& candidate : candidates) {
      auto started = co_await start_codex_daemon_process(candidate, env);
      if (!started) {
        failures.push_back(candidate + ": " + started.error());
        continue;
      }
      stream = co_await connect_unix_stream(strand, socket_path.value());
      if (stream) break;
      failures.push_back(candidate + ": daemon 已启动，但连接 " + socket_text + " 失败: " + stream.error());
    }
  }
  if (!stream) {
    // Daemons started above keep running: the next connect may reach them.
    std::string text(kDaemonUnreachable);
    for (const auto& line : failures) text += "\n" + line;
    co_return DaemonUnreachable{std::move(text)};
  }

  // Shared between the control frame callback and the installed link. It starts at the current
  // time, so a new link does not look idle before its first frame.
  auto last_activity = std::make_shared<std::atomic<std::uint64_t>>(now_ms());
  // A named std::function, not a lambda converted inside the co_await (the
  // g++ 12 trap).
  std::function<void()> on_control_frame = [last_activity] {
    // Relaxed order is enough, since the time stamp stands alone and no other data is published
    // through it.
    last_activity->store(now_ms(), std::memory_order_relaxed);
  };
  auto ws = co_await open_daemon_websocket(std::move(stream).value(), on_control_frame);
  if (!ws) co_return Error{"Codex daemon WebSocket 握手失败: " + ws.error()};

  RuntimeStatus status =
      co_await install_daemon_link(ctx, runtime, std::move(ws).value(), last_activity, std::move(executable));
  // A handshake that cannot be queued ends the connect; the link stays, and
  // its reader ends it with the connection.
  auto sent = co_await send_codex_initialize(*runtime.sender);
  if (!sent) co_return std::move(sent).take_error();
  co_return status;
}

awaitable<Result<RuntimeStatus>> launch_codex_standalone(const AgentContext& ctx, ProviderRuntime& runtime,
                                                         const std::vector<std::string>& candidates,
                                                         std::string daemon_text, const LaunchEnvironment& env) {
  core::ProcessOptions options;
  options.args = {"app-server", "--stdio", "--enable", "browser_use", "--enable", "in_app_browser"};
  options.env_overlay = env.child_overlay;
  options.kill_on_drop = true;
  options.end_descendants = true;

  StartedCandidate started = start_first_candidate(ctx.runtime->executor(), options, candidates);
  std::optional<core::ChildProcess>& child = started.child;
  std::string& executable = started.executable;
  const std::string& failures = started.failures;
  if (!child) {
    // The final text reads: the daemon's reasons, the line about the private server, the missing
    // CLI text, then one line per failed candidate.
    std::string reason = std::string(kNoCodex) + failures;
    co_return co_await standalone_failed(runtime, daemon_text, std::move(reason));
  }

  // Named, not defaulted: no temporary may be made inside the co_await.
  std::shared_ptr<StderrTail> no_tail;
  auto installed = co_await install_child_runtime(ctx, runtime, std::move(*child), std::move(executable), no_tail);
  if (!installed) {
    std::string reason = installed.error();
    co_return co_await standalone_failed(runtime, daemon_text, std::move(reason));
  }
  // The child, its sender and tasks stay even when the handshake cannot be
  // queued: the reader ends the runtime once the child's output ends.
  auto sent = co_await send_codex_initialize(*runtime.sender);
  if (!sent) {
    std::string reason = sent.error();
    co_return co_await standalone_failed(runtime, daemon_text, std::move(reason));
  }
  co_return installed;
}

awaitable<Result<RuntimeStatus>> launch_codex(const AgentContext& ctx, ProviderRuntime& runtime,
                                              const std::optional<std::string>& codex_binary,
                                              const LaunchEnvironment& env) {
  // A configured binary that is not blank is the whole list, so neither attempt falls back to
  // another Codex.
  const std::vector<std::string> candidates = codex_binary_candidates(codex_binary, env.discovery);
  DaemonAttempt daemon = co_await attach_codex_daemon(ctx, runtime, candidates, env);
  if (auto* status = std::get_if<RuntimeStatus>(&daemon)) co_return std::move(*status);
  if (auto* failure = std::get_if<Error>(&daemon)) co_return std::move(*failure);
  // Cannot throw: the other two alternatives have returned by now.
  std::string daemon_text = std::move(std::get<DaemonUnreachable>(daemon).text);
  co_return co_await launch_codex_standalone(ctx, runtime, candidates, std::move(daemon_text), env);
}

}  // namespace quellmar::agents
