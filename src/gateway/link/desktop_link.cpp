#include "gateway/link/desktop_link.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/url/parse.hpp>

#include "agents/hub.hpp"
#include "agents/runtime_tasks.hpp"
#include "core/channel.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/random.hpp"
#include "gateway/link/desktop_client.hpp"
#include "gateway/server/identity.hpp"
#include "gateway/sessions/session.hpp"

namespace quellmar::gateway {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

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
  // Put before the id of each request this desktop sends over the link
  // (link_request_tag): the other desktop numbers its own requests the same
  // way, and both reach the same agent.
  std::string request_tag;
  // What each kind the link serves queues for the other desktop, before its
  // envelope is put around it.
  std::vector<std::shared_ptr<agents::OutgoingReceiver>> kind_queues;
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

// One kind the link serves: its runtime slots and the generation the link
// holds them with.
struct ServedKind {
  agents::RuntimeHandles slots;
  std::uint64_t generation = 0;
};

// Puts the envelope of `kind` around each text the kind queues and hands it
// to the link. The link's own kind ends the whole link when its queue ends
// (a disconnect or another connect of that kind); another kind only stops
// being served.
awaitable<void> pump_kind(std::shared_ptr<Link> link, std::shared_ptr<agents::OutgoingReceiver> queue,
                          agents::OutgoingSender to_link, AgentKind kind, bool link_kind) {
  for (;;) {
    auto text = co_await queue->receive();
    if (!text) break;
    Result<Json> parsed = json::parse(*text);
    if (parsed) tag_link_request(*parsed, link->request_tag);
    if (!co_await to_link.send_when_room(agents::wrap_provider_packet(kind, parsed, *text))) break;
  }
  queue->close();
  if (link_kind) link->outgoing->close();
}

awaitable<void> desktop_connection_reader(agents::AgentContext ctx, std::shared_ptr<Link> link,
                                          std::vector<ServedKind> served) {
  const AgentKind link_kind = served.front().slots.kind;
  const auto serves = [&served](AgentKind kind) {
    return std::any_of(served.begin(), served.end(), [kind](const ServedKind& s) { return s.slots.kind == kind; });
  };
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
      // A message of a kind the link does not serve is not this desktop's
      // runtime's to handle, nor an answer to another desktop's request.
      const AgentKind to = kind.value_or(link_kind);
      Result<Json> parsed = json::parse(message);
      if (serves(to) && parsed && take_link_answer(*parsed, link->request_tag)) {
        co_await agents::handle_provider_message(ctx, to, std::move(parsed), agents::MessageOrigin::linked_desktop);
      }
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
  for (auto& queue : link->kind_queues) queue->close();
  link->socket->abort();
  for (const ServedKind& kind : served) {
    (void)co_await agents::end_link(ctx, kind.slots, kind.generation, reason, "桌面端连接已断开", false);
  }
}

// The kinds the other desktop has connected, as its "quellmar/provider/status"
// answers; nothing when the link fails or stays silent until `deadline`.
constexpr std::string_view kKindsRequestId = "quellmar-link-kinds";

awaitable<std::optional<std::vector<AgentKind>>> remote_kinds(std::shared_ptr<WebSocketConnection> socket,
                                                              Clock::time_point deadline) {
  std::string request = Json{{"id", kKindsRequestId}, {"method", "quellmar/provider/status"}}.dump();
  if (!co_await socket->write(std::move(request))) co_return std::nullopt;
  auto [sender, receiver] = core::make_oneshot<std::vector<AgentKind>>();
  // Reads until the answer; what the other desktop sends before it (its
  // agents' traffic of before the link) is not this link's.
  asio::co_spawn(
      socket->executor(),
      [socket, sender = std::move(sender)]() mutable -> awaitable<void> {
        for (;;) {
          WebSocketFrame frame = co_await socket->read_frame();
          if (frame.kind == WebSocketFrame::Kind::binary) continue;
          if (frame.kind != WebSocketFrame::Kind::text) co_return;
          auto parsed = json::parse(frame.data);
          if (!parsed || !parsed->is_object() || member_str(*parsed, "id") != kKindsRequestId) continue;
          std::vector<AgentKind> kinds;
          if (const Json* result = member(*parsed, "result"); result != nullptr && result->is_object()) {
            if (const Json* listed = member(*result, "connectedProviders"); listed != nullptr && listed->is_array()) {
              for (const Json& id : *listed) {
                if (!id.is_string()) continue;
                if (auto kind = agent_kind_from_text(id.get_ref<const std::string&>())) kinds.push_back(*kind);
              }
            }
          }
          sender.send(std::move(kinds));
          co_return;
        }
      },
      asio::detached);
  const auto left = deadline - Clock::now();
  auto kinds = co_await receiver.receive_for(left > Clock::duration::zero() ? left : Clock::duration::zero());
  co_return kinds;
}

// Ends what ran for the kind before the link takes its slots: its tasks find
// the generation moved, its waiting requests fail, a local agent of it stops.
awaitable<void> end_previous_runtime(const agents::AgentContext& ctx, agents::ProviderRuntime& runtime) {
  (void)co_await agents::retire_runtime(runtime);
  std::string reconnecting = "Provider 正在重新连接";
  std::string turn_text = reconnecting;
  co_await agents::end_kind_work(ctx, runtime.kind(), std::move(reconnecting), std::move(turn_text));
  agents::emit_text_event(*ctx.events, provider_status_event(runtime.kind()), "connecting");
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

std::string new_link_request_tag() { return "quellmar-link-" + random_token().substr(0, 16) + ":"; }

void tag_link_request(Json& message, std::string_view tag) {
  if (!message.is_object() || !message.contains("method")) return;
  auto id = message.find("id");
  if (id == message.end() || !id->is_string()) return;
  const std::string& text = id->get_ref<const std::string&>();
  if (text.starts_with(kOwnRequestIdPrefix)) *id = std::string(tag) + text;
}

bool take_link_answer(Json& message, std::string_view tag) {
  if (!message.is_object() || message.contains("method")) return true;
  auto id = message.find("id");
  if (id == message.end() || !id->is_string()) return true;
  const std::string& text = id->get_ref<const std::string&>();
  if (text.starts_with(tag)) {
    *id = text.substr(tag.size());
    return true;
  }
  return !text.starts_with(kOwnRequestIdPrefix);
}

const std::string* relayed_from(const core::SharedText& text) {
  const auto* origin = std::get_deleter<RelayOrigin>(text.owner());
  return origin != nullptr ? &origin->desktop : nullptr;
}

std::shared_ptr<const std::string> relayed_text(std::string text, std::string origin) {
  return std::shared_ptr<const std::string>(new std::string(std::move(text)), RelayOrigin{std::move(origin)});
}

awaitable<Result<agents::RuntimeStatus>> connect_desktop_link(DesktopLinkContext ctx,
                                                              agents::ProviderRuntimes& runtimes, AgentKind kind,
                                                              std::string connection_id) {
  agents::ProviderRuntime& runtime = runtimes[kind];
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

  co_await end_previous_runtime(ctx.agents, runtime);

  std::shared_ptr<const PinnedTlsConfig> config = std::move(tls).value();
  const Clock::duration limit = ctx.timings.connect;
  const Clock::time_point deadline = Clock::now() + limit;
  DesktopConnectOutcome connected = co_await with_connect_timeout(*request, std::move(config), limit);
  std::shared_ptr<WebSocketConnection> socket;
  std::optional<std::vector<AgentKind>> remote;
  if (connected.socket) {
    socket = std::shared_ptr<WebSocketConnection>(std::move(connected.socket));
    // The other desktop's kinds are served through this one link, each in
    // its envelope. They are asked within the connect's time.
    remote = co_await remote_kinds(socket, deadline);
    if (!remote) {
      socket->abort();
      connected.timed_out = true;
    }
  }
  if (connected.timed_out || !socket) {
    // Whatever ran for the kind was ended above: the status says so now.
    std::string text = connected.timed_out ? "连接桌面端超时" : "无法连接桌面端: " + connected.error;
    {
      auto slot = co_await runtime.status->lock();
      *slot = agents::RuntimeStatus{false, std::nullopt, std::nullopt, text};
    }
    agents::emit_text_event(*ctx.agents.events, provider_status_event(kind), "disconnected");
    co_return Error{std::move(text)};
  }

  // The linked kind first, then every other kind the other desktop runs.
  std::vector<AgentKind> kinds{kind};
  for (AgentKind other : kAllAgentKinds) {
    if (other != kind && std::find(remote->begin(), remote->end(), other) != remote->end()) kinds.push_back(other);
  }
  for (std::size_t i = 1; i < kinds.size(); ++i) co_await end_previous_runtime(ctx.agents, runtimes[kinds[i]]);

  auto link = std::make_shared<Link>();
  link->socket = socket;
  auto [sender, receiver] = core::make_queue<std::string>(agents::kOutgoingTexts);
  link->outgoing = std::make_shared<agents::OutgoingReceiver>(std::move(receiver));
  link->last_heard_at = std::make_shared<std::atomic<std::uint64_t>>(now_ms());
  link->timings = ctx.timings;
  link->origin = entry.certificate_sha256;
  link->request_tag = new_link_request_tag();
  // Pings and pongs of the other desktop count as traffic; the socket
  // answers pings itself.
  link->socket->on_control_frame([heard = link->last_heard_at] { heard->store(now_ms(), std::memory_order_relaxed); });

  const agents::RuntimeStatus status{true, std::nullopt, std::nullopt, std::nullopt};
  const auto strand = link->socket->executor();
  std::vector<ServedKind> served;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    agents::ProviderRuntime& served_runtime = runtimes[kinds[i]];
    // Room for one text: the link's own queue is where texts wait.
    auto [kind_sender, kind_receiver] = core::make_queue<std::string>(1);
    auto queue = std::make_shared<agents::OutgoingReceiver>(std::move(kind_receiver));
    link->kind_queues.push_back(queue);
    const std::uint64_t generation = served_runtime.generation->fetch_add(1, std::memory_order_acq_rel) + 1;
    {
      auto slot = co_await served_runtime.sender->lock();
      *slot = std::move(kind_sender);
      // As a new process: what the other desktop's agent holds, it takes up
      // again on this link's first turn in a conversation.
      ctx.agents.hub->holders.process_started(kinds[i]);
    }
    {
      auto slot = co_await served_runtime.status->lock();
      *slot = status;
    }
    served.push_back(ServedKind{served_runtime.handles(), generation});
    asio::co_spawn(strand, pump_kind(link, queue, sender, kinds[i], i == 0), asio::detached);
  }
  // Only the pumps send to the link: it ends when they have all gone.
  { auto dropped = std::move(sender); }
  asio::co_spawn(strand, desktop_connection_writer(link), asio::detached);
  asio::co_spawn(strand, desktop_connection_reader(ctx.agents, link, std::move(served)), asio::detached);
  for (AgentKind served_kind : kinds) {
    agents::emit_text_event(*ctx.agents.events, provider_status_event(served_kind), "connected");
  }
  co_return status;
}

}  // namespace quellmar::gateway
