#include "agents/daemon/daemon_link.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "agents/launch/discovery.hpp"
#include "agents/runtime_tasks.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"

namespace quellmar::agents {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// What the writer and the reader of one link share. Both run on the
// WebSocket's strand, so the plain members need no lock.
struct Link {
  std::shared_ptr<DaemonWebSocket> ws;
  std::shared_ptr<OutgoingReceiver> outgoing;
  std::shared_ptr<std::atomic<std::uint64_t>> last_activity;
  DaemonLinkTimings timings;

  bool writer_done = false;
  std::optional<std::string> writer_reason;  // why the writer stopped, if it says
  bool reader_done = false;
};

std::uint64_t silence_ms(const Link& link) {
  const std::uint64_t now = now_ms();
  const std::uint64_t last = link.last_activity->load(std::memory_order_relaxed);
  return now > last ? now - last : 0;  // a clock that went back counts as no silence
}

// Sends the Codex kind's texts and the heartbeat. Its answer is why it
// stopped: nothing when the outgoing queue ended (the kind was disconnected
// or replaced, or the reader ended the link).
awaitable<std::optional<std::string>> write_until_stopped(Link& link) {
  auto next_tick = Clock::now() + link.timings.interval;
  for (;;) {
    core::ReceiveStatus status{};
    auto text = co_await link.outgoing->receive_until(next_tick, &status);
    if (status == core::ReceiveStatus::closed) co_return std::nullopt;
    if (text) {
      auto sent = co_await link.ws->write_text(std::move(*text));
      if (!sent) co_return "向 Codex daemon 发送消息失败: " + sent.error();
      continue;
    }
    // A tick. Ticks missed while busy come one after another at once.
    next_tick += link.timings.interval;
    if (silence_ms(link) >= static_cast<std::uint64_t>(link.timings.silence_limit.count())) {
      co_return std::string("Codex daemon 心跳超时");
    }
    auto pinged = co_await link.ws->ping();
    if (!pinged) co_return "Codex daemon 心跳发送失败: " + pinged.error();
  }
}

awaitable<void> writer_task(std::shared_ptr<Link> link) {
  std::optional<std::string> reason;
  try {
    reason = co_await write_until_stopped(*link);
  } catch (const std::exception& e) {
    reason = std::string("Codex daemon 连接任务异常: ") + e.what();
  }
  link->writer_done = true;
  link->writer_reason = reason;
  link->outgoing->close();
  // A link that failed (or whose reader has ended) is not worth a goodbye:
  // a silent daemon would never answer it. Otherwise the daemon is told with
  // a close frame. Either way the socket is then shut, so that the reader's
  // pending read ends and the reader sees this writer's reason.
  if (!reason && !link->reader_done) co_await link->ws->close();
  link->ws->shut_down();
}

awaitable<void> reader_task(AgentContext ctx, std::shared_ptr<Link> link, RuntimeHandles slots,
                            std::uint64_t generation) {
  std::optional<std::string> reason;
  for (;;) {
    if (link->writer_done) {
      reason = link->writer_reason;
      break;
    }
    DaemonFrame frame = co_await link->ws->read();
    if (link->writer_done) {
      reason = link->writer_reason;
      break;
    }
    if (frame.kind == DaemonFrame::Kind::text) {
      link->last_activity->store(now_ms(), std::memory_order_relaxed);
      auto parsed = json::parse(frame.text);
      // Devices get the daemon's own words before any translation; with no
      // device listening the envelope would be dropped unread.
      if (ctx.device_events.receiver_count() > 0) {
        ctx.device_events.send(wrap_provider_packet(AgentKind::codex, parsed, frame.text));
      }
      co_await handle_provider_message(ctx, AgentKind::codex, std::move(parsed));
      continue;
    }
    if (frame.kind == DaemonFrame::Kind::other) {
      link->last_activity->store(now_ms(), std::memory_order_relaxed);
      continue;
    }
    if (frame.kind == DaemonFrame::Kind::closed) {
      reason = "Codex daemon 已关闭连接";
    } else if (frame.kind == DaemonFrame::Kind::failed) {
      reason = "Codex daemon 连接中断: " + frame.text;
    } else {
      reason = "Codex daemon 连接已结束";
    }
    break;
  }
  // Stop the writer (a no-op when it has stopped already).
  link->reader_done = true;
  link->outgoing->close();
  (void)co_await end_link(ctx, slots, generation, std::move(reason), "Codex daemon 连接已断开", true);
}

}  // namespace

awaitable<bool> connect_codex_daemon_socket(const core::EnvLookup& env) {
  auto path = codex_daemon_socket_path(env);
  if (!path) co_return false;
  auto executor = co_await asio::this_coro::executor;
  auto stream = co_await connect_unix_stream(executor, path.value());
  if (!stream) co_return false;
  boost::system::error_code ignored;
  stream.value().close(ignored);
  co_return true;
}

awaitable<bool> wait_for_codex_socket(const core::EnvLookup& env, bool accepted, int attempts,
                                      std::chrono::milliseconds pause) {
  auto executor = co_await asio::this_coro::executor;
  for (int i = 0; i < attempts; ++i) {
    const bool accepts = co_await connect_codex_daemon_socket(env);
    if (accepts == accepted) co_return true;
    asio::steady_timer timer(executor, pause);
    co_await timer.async_wait(use_awaitable);
  }
  co_return false;
}

awaitable<Result<void>> start_codex_daemon_process(const std::string& executable, const LaunchEnvironment& env) {
  core::ProcessOptions options;
  options.program = executable;
  options.args = {"app-server", "daemon", "start", "--enable", "browser_use", "--enable", "in_app_browser"};
  options.env_overlay = env.child_overlay;
  options.kill_on_drop = true;
  const auto run = co_await run_command_with_limit(std::move(options), std::chrono::seconds(10));
  if (const auto* failed = std::get_if<CommandFailed>(&run)) co_return Error{"无法启动 daemon: " + failed->error};
  if (std::holds_alternative<CommandTimedOut>(run)) co_return Error{"启动 Codex daemon 超时"};
  const auto& output = std::get<core::CommandOutput>(run);
  if (!output.status.success()) {
    std::string text(trim_unicode(lossy_utf8(output.stderr_text)));
    // The environment may hold keys; whatever of it the tool echoes is
    // hidden (other values too: nothing tells a secret from the rest).
    for (const auto& [name, value] : env.connection) {
      if (value.empty()) continue;
      for (auto at = text.find(value); at != std::string::npos; at = text.find(value, at + 3)) {
        text.replace(at, value.size(), "***");
      }
    }
    if (!text.empty()) co_return Error{"daemon 启动失败: " + text};
    co_return Error{"daemon 启动失败，退出码 " + output.status.describe()};
  }
  const bool listening = co_await wait_for_codex_socket(env.discovery, true);
  if (listening) co_return Result<void>{};
  co_return Error{"Codex daemon 已启动，但在 5 秒内未能连接"};
}

awaitable<RuntimeStatus> install_daemon_link(const AgentContext& ctx, ProviderRuntime& runtime,
                                             std::shared_ptr<DaemonWebSocket> ws,
                                             std::shared_ptr<std::atomic<std::uint64_t>> last_activity,
                                             std::optional<std::string> executable) {
  auto [sender, receiver] = core::make_queue<std::string>(kOutgoingTexts);
  last_activity->store(now_ms(), std::memory_order_relaxed);
  const std::uint64_t generation = runtime.generation->fetch_add(1) + 1;
  {
    auto slot = co_await runtime.sender->lock();
    *slot = std::move(sender);
    // A new link holds none of the conversations the one before took up:
    // the daemon may have been restarted meanwhile, and a conversation it
    // still holds is resumed at little cost.
    ctx.hub->holders.process_started(runtime.kind());
  }
  const RuntimeStatus status{true, std::move(executable), std::nullopt, std::nullopt};
  {
    auto slot = co_await runtime.status->lock();
    *slot = status;
  }
  auto link = std::make_shared<Link>();
  link->ws = std::move(ws);
  link->outgoing = std::make_shared<OutgoingReceiver>(std::move(receiver));
  link->last_activity = std::move(last_activity);
  link->timings = ctx.daemon_link;
  const auto strand = link->ws->executor();
  asio::co_spawn(
      strand, [link]() { return writer_task(link); }, asio::detached);
  asio::co_spawn(
      strand,
      [ctx, link, slots = runtime.handles(), generation]() { return reader_task(ctx, link, slots, generation); },
      asio::detached);
  co_return status;
}

}  // namespace quellmar::agents
