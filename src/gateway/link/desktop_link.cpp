#include "gateway/link/desktop_link.hpp"

#include <atomic>
#include <cstdint>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/url/parse.hpp>

#include "agents/hub.hpp"
#include "agents/runtime_tasks.hpp"
#include "core/channel.hpp"
#include "core/clock.hpp"
#include "gateway/link/desktop_client.hpp"
#include "gateway/server/identity.hpp"
#include "gateway/sessions/session.hpp"

namespace quellmar::gateway {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Texts queued for the other desktop; senders wait while this many do.
constexpr std::size_t kOutgoingTexts = 256;

// The deleter of a relayed text carries where it came from: the broadcast
// hands the same pointer to every session, which reads the origin back.
struct RelayOrigin {
  std::string desktop;
  void operator()(const std::string* text) const { delete text; }
};

// What the writer and the reader of one link share. Both run on the
// socket's strand, so the plain members need no lock.
struct Link {
  std::shared_ptr<WebSocketConnection> socket;
  std::shared_ptr<agents::OutgoingReceiver> outgoing;
  std::shared_ptr<std::atomic<std::uint64_t>> last_heard_at;
  DesktopLinkTimings timings;
  std::string origin;  // the other desktop's certificate pin
  bool writer_done = false;
  std::optional<std::string> writer_reason;
  bool reader_done = false;

  void heard() const { last_heard_at->store(now_ms(), std::memory_order_relaxed); }
};

// Sends the kind's texts and the heartbeat; answers why it stopped, nothing
// when the outgoing queue ended (disconnect, another connect, the reader).
awaitable<std::optional<std::string>> write_until_stopped(Link& link) {
  auto next_tick = Clock::now() + link.timings.heartbeat;
  for (;;) {
    core::ReceiveStatus status{};
    auto text = co_await link.outgoing->receive_until(next_tick, &status);
    if (status == core::ReceiveStatus::closed) co_return std::nullopt;
    if (text) {
      auto sent = co_await link.socket->write(std::move(*text));
      if (!sent) co_return "向桌面端发送消息失败: " + sent.error();
      continue;
    }
    next_tick += link.timings.heartbeat;
    const std::uint64_t now = now_ms();
    const std::uint64_t last = link.last_heard_at->load(std::memory_order_relaxed);
    const std::uint64_t silence = now > last ? now - last : 0;  // a clock that went back is no silence
    if (silence > static_cast<std::uint64_t>(link.timings.silence_limit.count())) {
      co_return std::string("桌面端心跳超时");
    }
    auto pinged = co_await link.socket->ping();
    if (!pinged) co_return "桌面端心跳发送失败: " + pinged.error();
  }
}

awaitable<void> desktop_connection_writer(std::shared_ptr<Link> link) {
  std::optional<std::string> reason;
  try {
    reason = co_await write_until_stopped(*link);
  } catch (const std::exception& e) {
    reason = std::string("桌面端连接任务异常: ") + e.what();
  }
  link->writer_done = true;
  link->writer_reason = reason;
  link->outgoing->close();
  // A link ended from this side says goodbye; a failed or silent one is not
  // waited for. Either way the socket is then shut, which ends the reader's
  // pending read so that it takes this writer's reason.
  if (!reason && !link->reader_done) co_await link->socket->close();
  link->socket->abort();
}

awaitable<void> desktop_connection_reader(agents::AgentContext ctx, std::shared_ptr<Link> link,
                                          agents::RuntimeHandles slots, std::uint64_t generation) {
  std::optional<std::string> reason;
  for (;;) {
    if (link->writer_done) {
      reason = link->writer_reason;
      break;
    }
    WebSocketFrame frame = co_await link->socket->read_frame();
    if (link->writer_done) {
      reason = link->writer_reason;
      break;
    }
    if (frame.kind == WebSocketFrame::Kind::text) {
      link->heard();
      auto [kind, message] = unwrap_provider_packet(frame.data);
      // This desktop's devices follow the other desktop's agents too, but a
      // device session of the desktop it came from never gets it back.
      if (ctx.device_events.receiver_count() > 0) ctx.device_events.send(relayed_text(message, link->origin));
      co_await agents::handle_provider_message(ctx, kind.value_or(slots.kind), message,
                                               agents::MessageOrigin::linked_desktop);
      continue;
    }
    if (frame.kind == WebSocketFrame::Kind::binary) {
      link->heard();
      continue;
    }
    if (frame.kind == WebSocketFrame::Kind::closed) {
      reason = "桌面端已关闭连接";
    } else if (frame.kind == WebSocketFrame::Kind::failed) {
      reason = "桌面端连接中断: " + frame.data;
    } else {
      reason = "桌面端连接已结束";
    }
    break;
  }
  link->reader_done = true;
  link->outgoing->close();  // stops the writer, if it still runs
  link->socket->abort();
  (void)co_await agents::end_link(ctx, slots, generation, std::move(reason), "桌面端连接已断开", false);
}

// The checks of a saved connection before anything of the runtime changes.
Result<DesktopWsRequest> link_request(const StoredConnection& entry) {
  if (entry.device_id.empty()) return Error{"该桌面连接尚未完成设备授权，请重新扫码配对"};
  auto url = boost::urls::parse_absolute_uri(entry.address);
  if (!url) return Error{"桌面连接地址无效"};
  // Only the other desktop's session route, as its pairing code gave it.
  if (url->scheme_id() != boost::urls::scheme::wss || url->encoded_path() != "/ws" || url->has_query()) {
    return Error{"桌面连接地址必须是 wss:// 地址，请重新扫码配对"};
  }
  return desktop_ws_request(entry.address, "Bearer", entry.token, entry.device_id);
}

}  // namespace

const std::string* relayed_from(const core::SharedText& text) {
  const auto* origin = std::get_deleter<RelayOrigin>(text.owner());
  return origin != nullptr ? &origin->desktop : nullptr;
}

std::shared_ptr<const std::string> relayed_text(std::string text, std::string origin) {
  return std::shared_ptr<const std::string>(new std::string(std::move(text)), RelayOrigin{std::move(origin)});
}

awaitable<Result<agents::RuntimeStatus>> connect_desktop_link(DesktopLinkContext ctx, agents::ProviderRuntime& runtime,
                                                              std::string connection_id) {
  const AgentKind kind = runtime.kind();
  // Found, stamped and stored before anything is checked.
  StoredConnection entry;
  {
    auto guard = co_await ctx.saved.lock.lock();
    auto list = co_await read_saved_connections(ctx.saved);
    if (!list) co_return std::move(list).take_error();
    auto found = std::find_if(list->begin(), list->end(),
                              [&connection_id](const StoredConnection& e) { return e.id == connection_id; });
    if (found == list->end()) co_return Error{"找不到已保存的桌面连接"};
    found->last_used_at = now_ms();
    entry = *found;
    sort_saved_connections(*list);
    auto written = co_await write_saved_connections(ctx.saved, std::move(*list));
    if (!written) co_return std::move(written).take_error();
  }
  auto request = link_request(entry);
  if (!request) co_return std::move(request).take_error();
  auto tls = pinned_tls_config(entry.certificate_sha256);
  if (!tls) co_return std::move(tls).take_error();
  // This desktop's own pin, so that the other one can tell this link's
  // session apart; the identity is its gateway's (made now if needed).
  {
    Result<std::filesystem::path> dir = ctx.saved.data_dir();
    auto identity = co_await load_gateway_identity(ctx.saved.runtime, std::move(dir));
    if (identity) request->headers.emplace_back(kDesktopCertificateHeader, identity->certificate_sha256);
  }

  // The kind's previous runtime ends here: its tasks find the generation
  // moved, its waiting requests fail, and a local agent of the kind stops.
  runtime.generation->fetch_add(1, std::memory_order_acq_rel);
  {
    auto sender = co_await runtime.sender->lock();
    sender->reset();
  }
  std::unique_ptr<core::ChildProcess> child;
  {
    auto slot = co_await runtime.child.lock();
    child = std::move(*slot);
    slot->reset();
  }
  if (child) (void)co_await agents::stop_provider_child(*child);
  std::string reconnecting = "Provider 正在重新连接";
  std::string turn_text = reconnecting;
  co_await agents::end_kind_work(ctx.agents, kind, std::move(reconnecting), std::move(turn_text));
  agents::emit_text_event(*ctx.agents.events, provider_status_event(kind), "connecting");

  std::shared_ptr<const PinnedTlsConfig> config = std::move(tls).value();
  const Clock::duration limit = ctx.timings.connect;
  DesktopConnectOutcome connected = co_await with_connect_timeout(*request, std::move(config), limit);
  if (connected.timed_out || !connected.socket) {
    // Whatever ran for the kind was ended above: the status says so now.
    std::string text = connected.timed_out ? "连接桌面端超时" : "无法连接桌面端: " + connected.error;
    {
      auto slot = co_await runtime.status->lock();
      *slot = agents::RuntimeStatus{false, std::nullopt, std::nullopt, text};
    }
    agents::emit_text_event(*ctx.agents.events, provider_status_event(kind), "disconnected");
    co_return Error{std::move(text)};
  }

  auto link = std::make_shared<Link>();
  link->socket = std::shared_ptr<WebSocketConnection>(std::move(connected.socket));
  auto [sender, receiver] = core::make_queue<std::string>(kOutgoingTexts);
  link->outgoing = std::make_shared<agents::OutgoingReceiver>(std::move(receiver));
  link->last_heard_at = std::make_shared<std::atomic<std::uint64_t>>(now_ms());
  link->timings = ctx.timings;
  link->origin = entry.certificate_sha256;
  // Pings and pongs of the other desktop count as traffic; the socket
  // answers pings itself.
  link->socket->on_control_frame([heard = link->last_heard_at] { heard->store(now_ms(), std::memory_order_relaxed); });

  const std::uint64_t generation = runtime.generation->fetch_add(1, std::memory_order_acq_rel) + 1;
  {
    auto slot = co_await runtime.sender->lock();
    *slot = std::move(sender);
  }
  const agents::RuntimeStatus status{true, std::nullopt, std::nullopt, std::nullopt};
  {
    auto slot = co_await runtime.status->lock();
    *slot = status;
  }
  const auto strand = link->socket->executor();
  asio::co_spawn(strand, desktop_connection_writer(link), asio::detached);
  asio::co_spawn(strand, desktop_connection_reader(ctx.agents, link, runtime.handles(), generation), asio::detached);
  agents::emit_text_event(*ctx.agents.events, provider_status_event(kind), "connected");
  co_return status;
}

}  // namespace quellmar::gateway
