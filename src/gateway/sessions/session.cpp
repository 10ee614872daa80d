#include "gateway/sessions/session.hpp"

#include <atomic>
#include <iterator>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agents/pump.hpp"
#include "core/channel.hpp"
#include "core/clock.hpp"
#include "core/memory.hpp"
#include "core/random.hpp"
#include "core/sync.hpp"
#include "gateway/identifiers.hpp"
#include "gateway/link/desktop_client.hpp"
#include "gateway/link/desktop_link.hpp"
#include "gateway/shares/shares.hpp"
#include "gateway/status.hpp"

namespace quellmar::gateway {

namespace {

using boost::asio::use_awaitable;

constexpr std::string_view kProviderMember = "__quellmarProvider";

// The most broadcast texts a session holds for its device: the broadcast's
// own capacity. A device that takes them slower than they come loses the
// texts it fell behind by, as the broadcast tells it, rather than the
// desktop keeping them for it.
constexpr std::size_t kSessionPendingTexts = 1024;
// The texts of a burst a session keeps room for between bursts.
constexpr std::size_t kBurstRoomKept = 128;
// Replies (and what else the writer has to do) waiting for the writer: once
// this many wait, the loop waits for room before it reads the device's next
// message, so a device that sends but does not read holds back itself, not
// the desktop's memory.
constexpr std::size_t kOutgoingWaiting = 8;

// What the writer acts on, from whichever source gave it first.
struct WriteTexts {
  std::vector<core::SharedText> texts;  // in order, at least one
};
struct HeartbeatTick {};
struct EndWriter {};
using WriterEvent = std::variant<WriteTexts, HeartbeatTick, EndWriter>;
using WriterQueue = core::QueueSender<WriterEvent>;

// The state the loop and the writer share.
struct DeviceSession {
  std::string device_id;
  std::shared_ptr<SessionEnd> end;  // what a removal, a refresh or a stop ends
  std::shared_ptr<WebSocketConnection> socket;
  std::shared_ptr<GatewayServer> server;
  std::atomic<std::uint64_t> last_heard_at{0};
  std::atomic<bool> serving{false};
  // Held for every write to the socket: the broadcast pump writes its texts
  // itself, the writer everything else.
  core::AsyncMutex writing;

  void heard() { last_heard_at.store(now_ms()); }
};

// `linked_desktop`: the certificate pin of the desktop this session serves,
// when the device is another desktop linked to this one. What came from that
// desktop over this desktop's own link is not sent back to it.
awaitable<void> pump_broadcast(std::shared_ptr<DeviceSession> session,
                               std::shared_ptr<core::BroadcastReceiver> receiver, WriterQueue queue,
                               std::optional<std::string> linked_desktop) {
  // One vector for every burst: the texts are taken under the broadcast's
  // lock, which then never waits for the allocator.
  std::vector<core::SharedText> texts;
  texts.reserve(kBurstRoomKept);
  for (;;) {
    // Every text already there is taken at once (an agent's lines come in
    // bursts) and written as one burst.
    core::BroadcastItem item = co_await receiver->receive_some(texts, kSessionPendingTexts);
    if (item.kind == core::BroadcastItem::Kind::closed) {
      queue.send(EndWriter{});
      co_return;
    }
    // A device that fell behind loses the texts it missed.
    if (item.kind != core::BroadcastItem::Kind::text) continue;
    if (linked_desktop) {
      std::erase_if(texts, [&](const core::SharedText& text) {
        const std::string* origin = relayed_from(text);
        return origin != nullptr && *origin == *linked_desktop;
      });
      if (texts.empty()) continue;
    }
    // Written here rather than handed to the writer, so that a broadcast
    // reaches the device without waking another task first. Nothing more is
    // taken while these are written: what comes meanwhile waits in the
    // broadcast, which drops it for this device once it is full.
    Result<void> sent{};
    {
      auto guard = co_await session->writing.lock();
      sent = co_await session->socket->write_burst(texts);
    }
    // Written texts are let go at once, not held while the session waits.
    texts.clear();
    if (texts.capacity() > kBurstRoomKept) {
      std::vector<core::SharedText>().swap(texts);  // the room of a rare large burst is not kept
      texts.reserve(kBurstRoomKept);
    }
    if (!sent) {
      queue.send(EndWriter{});
      co_return;
    }
  }
}

// The silence rule is applied here, not by the writer, so that it holds
// while a write is stuck on a device that stopped reading.
awaitable<void> pump_heartbeat(std::weak_ptr<DeviceSession> weak, SessionTimings timings, WriterQueue queue) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += timings.heartbeat;
    timer.expires_at(next);
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(use_awaitable));
    auto session = weak.lock();
    if (ec || !session || queue.closed()) co_return;
    // A device waiting for a slow method has been heard: it is the desktop
    // that is busy.
    if (heartbeat_expired(now_ms(), session->last_heard_at.load(), timings.silence_limit) && !session->serving.load()) {
      queue.send(EndWriter{});
      session->socket->abort();
      co_return;
    }
    if (!queue.send(HeartbeatTick{})) co_return;
  }
}

// Writes what is not a broadcast (replies, heartbeats) and ends the session.
awaitable<void> device_session_writer(std::shared_ptr<DeviceSession> session, core::QueueReceiver<WriterEvent> events,
                                      std::vector<std::shared_ptr<core::BroadcastReceiver>> subscriptions) {
  WebSocketConnection& socket = *session->socket;
  std::optional<WriterEvent> held;  // taken while gathering a burst, handled next
  for (bool open = true; open;) {
    std::optional<WriterEvent> event;
    if (held) {
      event = std::move(held);
      held.reset();
    } else {
      event = co_await events.receive();
    }
    if (!event) break;
    if (auto* texts = std::get_if<WriteTexts>(&*event)) {
      // Texts already waiting leave with these (a streamed answer comes in
      // bursts).
      std::vector<core::SharedText> burst = std::move(texts->texts);
      const auto already_past = std::chrono::steady_clock::time_point::min();
      for (;;) {
        std::optional<WriterEvent> next = co_await events.receive_until(already_past);
        if (!next) break;
        if (auto* more = std::get_if<WriteTexts>(&*next)) {
          burst.insert(burst.end(), std::make_move_iterator(more->texts.begin()),
                       std::make_move_iterator(more->texts.end()));
        } else {
          held = std::move(next);
          break;
        }
      }
      auto guard = co_await session->writing.lock();
      auto sent = co_await socket.write_burst(burst);
      open = static_cast<bool>(sent);
    } else if (std::holds_alternative<HeartbeatTick>(*event)) {
      // A device waiting for a slow method has been heard: it is the desktop
      // that is busy.
      if (heartbeat_expired(now_ms(), session->last_heard_at.load(), session->server->timings.silence_limit) &&
          !session->serving.load()) {
        break;
      }
      auto guard = co_await session->writing.lock();
      auto pinged = co_await socket.ping();
      open = static_cast<bool>(pinged);
    } else {
      break;
    }
  }
  events.close();
  for (auto& subscription : subscriptions) subscription->close();
  // Ends the loop's read: the session ends with its writer.
  session->socket->abort();
}

// `written_id`: the request id as the device wrote it, when a value would
// write it otherwise (json::ParseOptions::id_number_text). A request
// answered on this side in place of the agent is answered through `writer`.
awaitable<void> forward_to_runtime(DeviceSession& session, const WriterQueue& writer, Json message,
                                   std::optional<AgentKind> envelope_kind, std::string_view written_id) {
  GatewayServer& server = *session.server;
  const bool is_object = message.is_object();
  std::optional<AgentKind> kind;
  if (is_object) {
    if (auto params = message.find("params"); params != message.end() && params->is_object()) {
      if (auto named = params->find(kProviderMember); named != params->end()) {
        if (named->is_string()) kind = agent_kind_from_text(named->get_ref<const std::string&>());
        params->erase(named);
      }
    }
  }
  if (!kind) kind = envelope_kind;
  std::optional<std::string> id_text;
  bool answer = false;
  if (is_object) {
    if (auto id = message.find("id"); id != message.end()) {
      id_text = json::to_text(*id);
      answer = !message.contains("method");
    }
  }
  if (!kind && id_text) kind = server.request_kinds.find(*id_text);
  if (!kind) kind = server.provider;

  if (id_text) {
    // An answer closes its request; only requests are remembered.
    if (answer) {
      server.request_kinds.forget(*id_text);
    } else {
      server.request_kinds.remember(*id_text, *kind);
    }
  }
  auto& slot = server.senders[static_cast<std::size_t>(*kind)];
  // An ended session hands nothing on, not even what it read before it
  // ended but had not sent yet.
  if (!slot || session.end->ended()) co_return;
  if (!answer && server.device_request_sent) {
    // Only a kind that runs hears of the request: for any other it goes
    // nowhere, and its translator must not wait for answers to it.
    bool running = false;
    {
      auto sender = co_await slot->lock();
      running = sender->has_value();
    }
    if (running) server.device_request_sent(*kind, message);
  }
  if (!answer && server.send_device_request) {
    std::string text = json::to_text_with_id(message, written_id);
    if (text.size() > kDeviceMessageMaxBytes) co_return;
    // The request may wait for the agent to take its conversation up: the
    // device is heard meanwhile, it is the desktop that is busy.
    session.serving.store(true);
    DeviceRequestSent sent = co_await server.send_device_request(*kind, *slot, message, std::move(text));
    session.serving.store(false);
    session.heard();
    if (!sent.error || !id_text) co_return;
    Json reply = Json::object();
    reply["id"] = message["id"];
    reply["error"] = std::move(*sent.error);
    std::string written = json::to_text_with_id(reply, written_id);
    if (envelope_kind) written = agents::wrap_valid_packet(*envelope_kind, written);
    WriteTexts texts;
    texts.texts.emplace_back(std::make_shared<const std::string>(std::move(written)));
    (void)co_await writer.send_when_room(std::move(texts));
    co_return;
  }
  auto sent = co_await send_runtime_message(*slot, message, written_id);
  if (!sent || !answer || !server.clear_answered_request) co_return;
  Json id = message["id"];
  co_await server.clear_answered_request(*kind, std::move(id));
}

awaitable<std::optional<Json>> provider_status_reply(GatewayServer& server, const Json& request) {
  Json connected = Json::array();
  for (AgentKind kind : kAllAgentKinds) {
    auto& slot = server.senders[static_cast<std::size_t>(kind)];
    if (!slot) continue;
    auto sender = co_await slot->lock();
    if (sender->has_value()) connected.push_back(agent_kind_id(kind));
  }
  Json reply = Json::object();
  reply["id"] = request.contains("id") ? request["id"] : Json(nullptr);
  reply["result"] = Json{{"connectedProviders", std::move(connected)}};
  co_return reply;
}

// "quellmar/share/…" on this gateway's share pages: the JSON-RPC reply, or
// nothing when the method is not one of them.
awaitable<std::optional<Json>> share_method_reply(GatewayServer& server, const Json& request, std::string_view method) {
  if (!method.starts_with("quellmar/share/") || !server.shares) co_return std::nullopt;
  std::optional<std::string> address;
  {
    auto status = co_await server.status->lock();
    address = status->address;
  }
  const Json* params = member(request, "params");
  const Json none = Json::object();
  auto answer = serve_share_method(*server.shares, address, method, params != nullptr ? *params : none);
  if (!answer) co_return std::nullopt;
  Json reply = Json::object();
  reply["id"] = request.contains("id") ? request["id"] : Json(nullptr);
  if (auto* result = std::get_if<Json>(&*answer)) {
    reply["result"] = std::move(*result);
  } else {
    const auto& failure = std::get<MethodFailure>(*answer);
    reply["error"] = Json{{"code", failure.code}, {"message", failure.message}};
  }
  co_return reply;
}

awaitable<void> handle_device_text(DeviceSession& session, const WriterQueue& writer, std::string_view text) {
  auto [envelope_kind, inner] = unwrap_provider_packet(text);
  // A numeric id goes back, and on to the agent, exactly as it was written.
  std::string id_text;
  json::ParseOptions options;
  options.id_number_text = &id_text;
  auto parsed = json::parse(inner, options);
  if (!parsed) co_return;
  GatewayServer& server = *session.server;
  if (parsed->is_object()) {
    if (auto method = member_str(*parsed, "method")) {
      std::optional<Json> reply;
      bool served = false;
      session.serving.store(true);
      if (*method == "quellmar/provider/status") {
        reply = co_await provider_status_reply(server, *parsed);
        served = true;
      } else if (auto found = server.methods.find(*method); found != server.methods.end()) {
        reply = co_await found->second(*parsed, session.device_id);
        served = true;
      } else if (auto shared = co_await share_method_reply(server, *parsed, *method)) {
        reply = std::move(shared);
        served = true;
      }
      session.serving.store(false);
      if (served) {
        session.heard();
        if (reply) {
          std::string written = json::to_text_with_id(*reply, id_text);
          // A request that came in an envelope (from another desktop's link)
          // is answered in one naming the same kind: that desktop routes the
          // answer to the kind that asked.
          if (envelope_kind) written = agents::wrap_valid_packet(*envelope_kind, written);
          // Made before the co_await: g++ 12 mishandles a braced temporary
          // inside one.
          WriteTexts texts;
          texts.texts.emplace_back(std::make_shared<const std::string>(std::move(written)));
          (void)co_await writer.send_when_room(std::move(texts));
        }
        co_return;
      }
    }
  }
  co_await forward_to_runtime(session, writer, std::move(parsed).value(), envelope_kind, id_text);
}

// A session's place among the live sessions, from before its route's checks
// until the last of the route's answer and the session lets go of it.
struct SessionPlace {
  std::shared_ptr<GatewayServer> server;
  std::string device_id;
  std::shared_ptr<SessionEnd> end;

  SessionPlace(std::shared_ptr<GatewayServer> s, std::string id)
      : server(std::move(s)), device_id(std::move(id)), end(server->sessions.open(device_id)) {}
  ~SessionPlace() { server->sessions.leave(device_id, *end); }
  SessionPlace(const SessionPlace&) = delete;
  SessionPlace& operator=(const SessionPlace&) = delete;
};

awaitable<void> gateway_session_loop(std::shared_ptr<WebSocketConnection> socket, std::shared_ptr<GatewayServer> server,
                                     std::shared_ptr<SessionPlace> place,
                                     std::shared_ptr<core::BroadcastReceiver> broadcasts,
                                     std::optional<std::string> linked_desktop) {
  const std::string& device_id = place->device_id;
  // Ended already (removed, refreshed or stopped since the route's checks):
  // the socket is aborted at once and the loop below reads nothing.
  place->end->attach(socket);
  co_await update_device_connection(*server, device_id, true);

  auto session = std::make_shared<DeviceSession>();
  session->device_id = device_id;
  session->end = place->end;
  session->socket = socket;
  session->server = server;
  session->heard();
  // Weak: the socket keeps this callback, and the session keeps the socket.
  socket->on_control_frame([weak = std::weak_ptr<DeviceSession>(session)] {
    if (auto alive = weak.lock()) alive->heard();
  });

  auto [writer, writer_events] = core::make_queue<WriterEvent>(kOutgoingWaiting);
  auto executor = socket->executor();
  boost::asio::co_spawn(executor, pump_broadcast(session, broadcasts, writer, std::move(linked_desktop)),
                        boost::asio::detached);
  boost::asio::co_spawn(executor, pump_heartbeat(session, server->timings, writer), boost::asio::detached);
  std::vector<std::shared_ptr<core::BroadcastReceiver>> subscriptions{broadcasts};
  boost::asio::co_spawn(executor, device_session_writer(session, std::move(writer_events), std::move(subscriptions)),
                        boost::asio::detached);

  for (;;) {
    auto message = co_await socket->read_message();
    // What an ended session reads is dropped unread: its end aborted the
    // socket, but a message may have been read meanwhile.
    if (!message || session->end->ended()) break;
    session->heard();
    if (!message->text || message->data.size() > kDeviceMessageMaxBytes) continue;
    co_await handle_device_text(*session, writer, message->data);
  }

  // The writer ends too (it holds the socket until it has).
  writer.send(EndWriter{});
  socket->abort();
  co_await update_device_connection(*server, device_id, false);
}

}  // namespace

void RequestKinds::remember(const std::string& id_text, AgentKind kind) {
  std::lock_guard lock(mutex_);
  if (auto it = kinds_.find(id_text); it != kinds_.end()) {
    order_.erase(it->second.second);
    kinds_.erase(it);
  }
  while (!order_.empty() && kinds_.size() >= capacity_) {
    kinds_.erase(order_.begin()->second);
    order_.erase(order_.begin());
  }
  const std::uint64_t n = next_++;
  kinds_.emplace(id_text, std::make_pair(kind, n));
  order_.emplace(n, id_text);
}

std::optional<AgentKind> RequestKinds::find(const std::string& id_text) const {
  std::lock_guard lock(mutex_);
  auto it = kinds_.find(id_text);
  if (it == kinds_.end()) return std::nullopt;
  return it->second.first;
}

void RequestKinds::forget(const std::string& id_text) {
  std::lock_guard lock(mutex_);
  auto it = kinds_.find(id_text);
  if (it == kinds_.end()) return;
  order_.erase(it->second.second);
  kinds_.erase(it);
}

std::size_t RequestKinds::size() const {
  std::lock_guard lock(mutex_);
  return kinds_.size();
}

bool heartbeat_expired(std::uint64_t now, std::uint64_t last_heard, std::chrono::milliseconds silence_limit) {
  const std::uint64_t silent = now > last_heard ? now - last_heard : 0;
  return silent > static_cast<std::uint64_t>(silence_limit.count());
}

std::optional<AgentKind> agent_kind_from_text(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  if (*text == "codex") return AgentKind::codex;
  if (*text == "cursor") return AgentKind::cursor;
  if (*text == "grok") return AgentKind::grok;
  return std::nullopt;
}

std::pair<std::optional<AgentKind>, std::string> unwrap_provider_packet(std::string_view text) {
  // The packet's numeric id is written again as the device wrote it.
  std::string id_text;
  json::ParseOptions options;
  options.id_number_text = &id_text;
  options.id_holder = "packet";
  auto parsed = json::parse(text, options);
  if (!parsed || !parsed->is_object()) return {std::nullopt, std::string(text)};
  auto kind = agent_kind_from_text(member_str(*parsed, kProviderMember));
  if (!kind) return {std::nullopt, std::string(text)};
  const Json* packet = member(*parsed, "packet");
  return {kind, packet ? json::to_text_with_id(*packet, id_text) : std::string("null")};
}

awaitable<Result<void>> send_runtime_message(RuntimeSenderSlot& slot, const Json& message, std::string_view id_text) {
  std::string text = json::to_text_with_id(message, id_text);
  if (text.size() > kDeviceMessageMaxBytes) co_return Error{"消息超过 8 MB 限制"};
  std::optional<core::QueueSender<std::string>> sender;
  {
    auto held = co_await slot.lock();
    sender = *held;
  }
  if (!sender) co_return Error{"Codex 尚未运行"};
  if (!co_await sender->send_when_room(std::move(text))) co_return Error{"Codex 连接已断开"};
  co_return Result<void>{};
}

awaitable<void> update_device_connection(GatewayServer& server, const std::string& device_id, bool connected) {
  std::uint32_t clients = 0;
  {
    // The count and the record change under the count's lock, so that a
    // session opening while another ends can never leave them apart.
    auto counts = co_await server.session_counts.lock();
    bool still_connected = false;
    if (connected) {
      ++(*counts)[device_id];
      still_connected = true;
    } else if (auto it = counts->find(device_id); it != counts->end()) {
      if (it->second > 1) {
        --it->second;
        still_connected = true;
      } else {
        counts->erase(it);
      }
    }
    clients = static_cast<std::uint32_t>(counts->size());
    auto table = co_await server.devices->lock.lock();
    if (auto it = server.devices->devices.find(device_id); it != server.devices->devices.end()) {
      GatewayDevice& device = it->second;
      if (connected) {
        // A device's first session starts without what an earlier one reported.
        if (!device.connected) device.disconnect();
        device.connected = true;
        device.foreground = true;
        device.last_seen_at = now_ms();
      } else if (!still_connected) {
        device.disconnect();
      }
    }
  }
  // Only a session's start is stored; a failed save changes nothing here.
  if (connected && server.runtime != nullptr && server.data_dir) {
    (void)co_await save_device_table(*server.runtime, server.data_dir(), *server.devices);
  }
  // The last session gone: what the sessions held goes back to the system.
  if (!connected && clients == 0 && server.runtime != nullptr) {
    co_await server.runtime->run_blocking([] {
      core::return_free_memory();
      return true;
    });
  }
  (void)co_await publish_device_status(server);
}

awaitable<GatewayStatus> publish_device_status(GatewayServer& server) {
  auto counts = co_await server.session_counts.lock();
  auto table = co_await server.devices->lock.lock_shared();
  auto status = co_await server.status->lock();
  if (!status->running) co_return *status;
  status->connected_clients = static_cast<std::uint32_t>(counts->size());
  status->devices = list_gateway_devices(server.devices->devices);
  if (server.events) emit_gateway_status(*server.events, *status);
  co_return *status;
}

awaitable<RouteAnswer> handle_ws_route(const GatewayRouteState& state, const HttpRequest& request) {
  // A request that is not an upgrade gets the upgrade refusal before its
  // credentials are looked at.
  if (!request.websocket_upgrade) co_return WebSocketUpgrade{};
  HttpResponse unauthorized;
  unauthorized.status = 401;
  auto server = state.server.lock();
  if (!server) co_return unauthorized;
  auto id_header = request.header(kDeviceIdHeader);
  if (!id_header) co_return unauthorized;
  for (char c : *id_header) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) co_return unauthorized;
  }
  const std::string device_id(*id_header);
  auto credential = credential_from_authorization(request.header("authorization"), "Bearer");
  if (!credential) co_return unauthorized;
  // Taken before the checks, so that a removal, a refresh or a stop from now
  // on ends the session, however long it takes to get going after the
  // upgrade.
  auto place = std::make_shared<SessionPlace>(server, device_id);
  if (server->stopping) {
    HttpResponse stopping;
    stopping.status = 503;
    co_return stopping;
  }
  std::string gateway_token;
  {
    auto guard = co_await server->credentials_lock.lock_shared();
    gateway_token = server->credentials.token;
  }
  {
    // The credential must be this device's own: another device's, or one
    // that removal or a new pairing ended, is refused.
    auto table = co_await server->devices->lock.lock_shared();
    auto it = server->devices->devices.find(device_id);
    if (it == server->devices->devices.end() || !device_credential_matches(it->second, gateway_token, *credential)) {
      co_return unauthorized;
    }
  }
  // Taken once the device is known, so that whatever changes after the
  // upgrade reaches it, however long its session takes to get going (the
  // device table is saved first).
  auto broadcasts = std::make_shared<core::BroadcastReceiver>(server->device_events.subscribe());
  // Another desktop that links to this one names its own certificate; only
  // a well-formed pin counts.
  std::optional<std::string> linked_desktop;
  if (auto pin = request.header(kDesktopCertificateHeader); pin && decode_certificate_pin(*pin)) {
    linked_desktop = std::string(*pin);
  }
  WebSocketSession session = [server, place, broadcasts,
                              linked_desktop](std::unique_ptr<WebSocketConnection> socket) -> awaitable<void> {
    std::shared_ptr<WebSocketConnection> shared = std::move(socket);
    co_await gateway_session_loop(shared, server, place, broadcasts, linked_desktop);
  };
  co_return WebSocketUpgrade{std::move(session), true};
}

}  // namespace quellmar::gateway
