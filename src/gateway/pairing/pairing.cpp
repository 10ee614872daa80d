/*
 * Runs the gateway's side of pairing, from the code shown to the device up to the stored record
 * with a credential of its own. handle_pair_route admits a connection by its ticket, and
 * run_pairing_session then replaces that ticket, reads one device message, asks the user when the
 * device is unknown and stores the result. The user's answer comes in through
 * respond_gateway_pairing, which finds the waiting session by request id. Shared state lives in
 * the GatewayServer behind async locks; where two are held together, credentials come before
 * status and session counts before the device table.
 */
#include "gateway/pairing/pairing.hpp"

#include <boost/url/parse.hpp>

#include "core/clock.hpp"
#include "core/random.hpp"
#include "core/text.hpp"
#include "gateway/identifiers.hpp"
#include "gateway/sessions/session.hpp"
#include "gateway/status.hpp"

namespace quellmar::gateway {

namespace {

// A character's position is its six-bit value, and alphabet_value must remain the exact inverse.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Gives 26 for 'a', 52 for '0' and -1 for anything outside the alphabet. That includes '=', so
// padded text is refused by the decoder.
int alphabet_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

const Json* find(const Json& object, std::string_view key) { return member(object, key); }

// An optional text member: absent or null is none; another type fails.
bool optional_text(const Json* value, std::optional<std::string>& out) {
  if (!value || value->is_null()) return true;
  if (!value->is_string()) return false;
  out = value->get<std::string>();
  return true;
}

// Fills a local value first, so `out` stays untouched when a field is wrong. A missing flag keeps
// its default, but a null flag fails; an empty object still counts as preferences given.
bool read_preferences(const Json* value, std::optional<MobilePushPreferences>& out) {
  if (!value || value->is_null()) return true;
  if (!value->is_object()) return false;
  MobilePushPreferences p;
  for (auto [key, field] : {std::pair<const char*, bool*>{"enabled", &p.enabled},
                            {"approval", &p.approval},
                            {"error", &p.error},
                            {"completed", &p.completed}}) {
    const Json* v = find(*value, key);
    if (!v) continue;
    if (!v->is_boolean()) return false;
    *field = v->get<bool>();
  }
  out = p;
  return true;
}

// Refusals use the same five keys with empty texts, because the client's reader requires the first
// three to be present.
OrderedJson pairing_reply(std::string_view address, std::string_view token, std::string_view desktop,
                          AgentKind provider, std::string_view error) {
  OrderedJson reply = OrderedJson::object();
  reply["address"] = address;
  reply["token"] = token;
  reply["desktopName"] = desktop;
  reply["provider"] = agent_kind_id(provider);
  reply["error"] = error;
  return reply;
}

// The outcome of the write is ignored, as the connection is closed either way and a device that
// has left cannot be told anything.
awaitable<void> reply_and_close(WebSocketConnection& socket, const OrderedJson& reply) {
  std::string text = json::to_text(reply);
  auto written = co_await socket.write(std::move(text));
  (void)written;
  co_await socket.close();
}

// A connection shared with a read that may outlive the session's wait.
class SharedConnection final : public WebSocketConnection {
 public:
  // Lets the session go on with a unique_ptr while the reading coroutine may still hold the same
  // connection; the inner one lives until both have let go.
  explicit SharedConnection(std::shared_ptr<WebSocketConnection> inner) : inner_(std::move(inner)) {}
  awaitable<Result<std::string>> read() override { return inner_->read(); }
  awaitable<Result<WebSocketMessage>> read_message() override { return inner_->read_message(); }
  awaitable<Result<void>> write(std::string text) override { return inner_->write(std::move(text)); }
  awaitable<Result<void>> ping() override { return inner_->ping(); }
  void on_control_frame(std::function<void()> heard) override { inner_->on_control_frame(std::move(heard)); }
  awaitable<void> close() override { return inner_->close(); }
  void abort() override { inner_->abort(); }
  boost::asio::any_io_executor executor() override { return inner_->executor(); }

 private:
  std::shared_ptr<WebSocketConnection> inner_;
};

// Everything is taken by value, and the shared pointer keeps the server alive through the long
// waits even if the gateway's slot is emptied meanwhile.
awaitable<void> run_pairing_session(std::unique_ptr<WebSocketConnection> socket, std::string session_address,
                                    std::shared_ptr<GatewayServer> server, std::string ticket) {
  // 1. Consume the ticket; only the first connection with it goes on.
  std::string token;
  {
    auto guard = co_await server->credentials_lock.lock();
    const std::uint64_t now = now_ms();
    // The route has already checked the ticket, but under a shared lock, so two connections can
    // both get this far. The exclusive lock lets one replace the ticket, and the other then finds
    // a mismatch.
    if (server->credentials.ticket != ticket || now >= server->credentials.expires_at) {
      // Released before the close, which waits on the network and would otherwise hold up everyone
      // who needs the credentials.
      guard = {};
      co_await socket->close();
      co_return;
    }
    server->credentials.ticket = random_token();
    server->credentials.expires_at = now + kPairingTicketLifetimeMs;
    // Remembered under the same lock, to be compared after the waits in step 8.
    token = server->credentials.token;
  }
  // 2. Announce the new ticket before anything is read.
  (void)co_await publish_pairing_ticket(*server);

  const auto failure = [&](std::string_view text) { return pairing_reply("", "", "", server->provider, text); };

  // 3. The device's one message, within the wait. The read runs on its own
  // and holds the socket until it completes.
  std::optional<PairingDevice> device;
  {
    std::shared_ptr<WebSocketConnection> shared = std::move(socket);
    auto executor = co_await boost::asio::this_coro::executor;
    // Carries the message text, or an empty value when the read failed or the message was not
    // text, so the session below need not tell these cases apart.
    auto [sender, receiver] = core::make_oneshot<std::optional<std::string>>();
    boost::asio::co_spawn(
        executor,
        [shared, sender = std::move(sender)]() mutable -> awaitable<void> {
          auto message = co_await shared->read_message();
          if (message && message->text) {
            sender.send(std::move(message->data));
          } else {
            sender.send(std::nullopt);
          }
        },
        boost::asio::detached);
    core::ReceiveStatus status = core::ReceiveStatus::value;
    auto received = co_await receiver.receive_for(server->timings.pairing_message_wait, &status);
    // The size is checked before parsing. A timeout, a failed read, an oversized message and a
    // malformed one all leave `device` empty and get the same reply.
    if (received && *received && received->value().size() <= kPairingDeviceMaxBytes) {
      device = read_pairing_device(**received);
    }
    if (!device) {
      co_await reply_and_close(*shared, failure("手机设备信息无效"));
      // A read still waiting for the device ends with the socket.
      if (status == core::ReceiveStatus::timed_out) shared->abort();
      co_return;
    }
    socket = std::make_unique<SharedConnection>(std::move(shared));
  }
  // 4. A device id already authorised is approved without asking. A push
  // token alone never is: it could belong to another device's record.
  bool known = false;
  {
    // Only a snapshot: the device may be removed before the pairing is stored, which is why
    // store_paired_device is told whether the user was asked.
    auto table = co_await server->devices->lock.lock_shared();
    known = is_authorized_device(server->devices->devices, device->id);
  }

  bool approved = known;
  if (!known) {
    // 5–7. Ask the user and wait for the answer.
    const std::string request_id = uuid_v4_simple();
    auto [sender, receiver] = core::make_oneshot<bool>();
    {
      auto pending = co_await server->pending_pairings.lock();
      // Registered before the event goes out, or a quick answer would find no request to match.
      pending->insert_or_assign(request_id, std::move(sender));
    }
    OrderedJson request = OrderedJson::object();
    request["requestId"] = request_id;
    request["deviceId"] = device->id;
    request["deviceName"] = device->name;
    request["platform"] = device->platform;
    if (server->events) {
      server->events->emit(kPairingRequestedEvent, request);
      if (server->bring_window_forward) server->bring_window_forward();
      auto decision = co_await receiver.receive_for(server->timings.pairing_decision_wait);
      // No answer in time counts as a refusal.
      approved = decision.value_or(false);
      {
        auto pending = co_await server->pending_pairings.lock();
        // An answered request has already been taken out by respond_gateway_pairing; this removes
        // one that timed out.
        pending->erase(request_id);
      }
      // Sent after an answer and after a timeout alike, so a listener can drop the question in
      // both cases.
      server->events->emit(kPairingFinishedEvent, Json(request_id));
    } else {
      // With no event sink nobody can be asked, so the request is withdrawn and `approved` stays
      // false.
      auto pending = co_await server->pending_pairings.lock();
      pending->erase(request_id);
    }
  }

  // 8. The pairing must still belong to the current token.
  bool token_unchanged = false;
  {
    auto guard = co_await server->credentials_lock.lock_shared();
    // The token may have been changed while the user was deciding, and a credential must not be
    // made from one that is no longer in force.
    token_unchanged = server->credentials.token == token;
  }
  if (!approved) {
    co_await reply_and_close(*socket, failure("桌面端已拒绝此次配对"));
    co_return;
  }
  if (!token_unchanged) {
    co_await reply_and_close(*socket, failure("配对请求已失效，请刷新二维码后重试"));
    co_return;
  }
  // 9–11.
  auto credential = co_await store_paired_device(*server, *device, token, !known);
  // A device removed during the pairing and a table that could not be saved both end here, and the
  // device is told to scan again.
  if (!credential) {
    co_await reply_and_close(*socket, failure("配对请求已失效，请刷新二维码后重试"));
    co_return;
  }
  // The device's own credential travels where the gateway token did.
  co_await reply_and_close(*socket,
                           pairing_reply(session_address, *credential, server->desktop_name, server->provider, ""));
}

}  // namespace

// Writes no padding. The reserved size is the exact length: 1, 2, 3 and 4 bytes give 2, 3, 4 and 6
// characters.
std::string base64url_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form one 24-bit number, cut into four six-bit values: "Man" gives 19, 22, 5 and
    // 46, which is "TWFu". The casts to uint8_t matter where char is signed, since a byte from
    // 0x80 up would otherwise spill ones into the higher bits.
    const std::uint32_t n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                            (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One byte needs two characters, the second ending in four zero bits: "M" becomes "TQ". Two
  // bytes need three characters, with two zero bits at the end.
  if (rest == 1) {
    const std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
  } else if (rest == 2) {
    const std::uint32_t n =
        (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  // A single character left over holds six bits, too few for a byte, so no encoder output has this
  // length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const int v = alphabet_value(c);
    if (v < 0) return std::nullopt;
    // `count` tells how many low bits are not yet written out; older bits stay above them and are
    // masked away. For "TQ" the value is 19 * 64 + 16 = 1232 with 12 bits, so the byte is 1232 >>
    // 4 = 77, "M", and four zero bits remain. "TR" would leave 0001 and is refused, which gives
    // each byte string just one accepted spelling.
    bits = (bits << 6) | std::uint32_t(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  // Bits left over after the last whole byte must be zero.
  if (count > 0 && (bits & ((1u << count) - 1)) != 0) return std::nullopt;
  return out;
}

// Each of the four status values is required, and the first one missing decides the message.
Result<std::string> create_pairing_code(const GatewayStatus& status) {
  if (!status.pairing_address) return Error{"网关尚未生成配对地址"};
  if (!status.pairing_ticket) return Error{"网关尚未生成配对票据"};
  if (!status.pairing_expires_at) return Error{"网关尚未生成配对有效期"};
  if (!status.certificate_sha256) return Error{"网关尚未生成 TLS 证书"};
  OrderedJson payload = OrderedJson::object();
  // Must match the version that parse_pairing_code accepts.
  payload["version"] = 5;
  payload["address"] = *status.pairing_address;
  payload["ticket"] = *status.pairing_ticket;
  payload["expiresAt"] = *status.pairing_expires_at;
  payload["certificateSha256"] = *status.certificate_sha256;
  const std::string text = json::to_text(payload);
  // Measured before encoding, against the same limit that the reader applies to the decoded text.
  if (text.size() > kPairingPayloadMaxBytes) return Error{"配对信息过长，无法生成二维码"};
  return std::string(kPairingCodePrefix) + base64url_encode(text);
}

Result<void> check_pairing_address(std::string_view address) {
  auto url = boost::urls::parse_uri(address);
  if (!url || url->scheme() != "wss" || url->encoded_path() != "/pair" || url->has_query()) {
    return Error{"二维码中的配对地址无效"};
  }
  return {};
}

// `now` is in milliseconds since the epoch, like the expiry in the code. Cheap checks on the text
// come first, and decoding and parsing only after them.
Result<PairingPayload> parse_pairing_code(std::string_view input, std::uint64_t now) {
  const std::string_view text = trim_unicode(input);
  if (text.size() < kPairingCodePrefix.size()) return Error{"这不是 Quellmar 配对二维码"};
  // Recognised separately so that the user is told to update instead of being told that this is no
  // pairing code.
  if (text.starts_with(kOldPairingCodePrefix)) {
    return Error{"二维码来自旧版 Quellmar，请同时更新桌面端和手机端后重试"};
  }
  if (!text.starts_with(kPairingCodePrefix)) return Error{"这不是 Quellmar 配对二维码"};
  const std::string_view rest = text.substr(kPairingCodePrefix.size());
  // Bounds the decoding work: 8192 characters make at most 6144 bytes. The decoded size then has
  // its own limit.
  if (rest.size() > 8192) return Error{"二维码配对信息过长"};
  auto decoded = base64url_decode(rest);
  if (!decoded) return Error{"二维码配对信息格式无效"};
  if (decoded->size() > kPairingPayloadMaxBytes) return Error{"二维码配对信息过长"};

  const Error invalid{"二维码配对信息无效"};
  json::ParseOptions options;
  options.refuse_duplicates = true;
  auto parsed = json::parse(*decoded, options);
  if (!parsed) return invalid;
  const Json* version = nullptr;
  const Json* address = nullptr;
  const Json* ticket = nullptr;
  const Json* expires = nullptr;
  const Json* fingerprint = nullptr;
  // Any other shape, including an array of another length, leaves the pointers null and fails in
  // the one check below.
  if (parsed->is_object()) {
    version = find(*parsed, "version");
    address = find(*parsed, "address");
    ticket = find(*parsed, "ticket");
    expires = find(*parsed, "expiresAt");
    fingerprint = find(*parsed, "certificateSha256");
  } else if (parsed->is_array() && parsed->size() == 5) {
    version = &(*parsed)[0];
    address = &(*parsed)[1];
    ticket = &(*parsed)[2];
    expires = &(*parsed)[3];
    fingerprint = &(*parsed)[4];
  }
  if (!version || !address || !ticket || !expires || !fingerprint) return invalid;
  // The range is checked before the narrowing cast, as 261 would otherwise turn into 5 and pass
  // for the current version.
  if (!version->is_number_unsigned() || version->get<std::uint64_t>() > 255) return invalid;
  if (!expires->is_number_unsigned()) return invalid;
  if (!address->is_string() || !ticket->is_string() || !fingerprint->is_string()) return invalid;

  PairingPayload payload;
  payload.version = static_cast<std::uint8_t>(version->get<std::uint64_t>());
  payload.address = address->get<std::string>();
  payload.ticket = ticket->get<std::string>();
  payload.expires_at = expires->get<std::uint64_t>();
  payload.certificate_sha256 = fingerprint->get<std::string>();
  // A code whose expiry equals `now` has already expired, the same boundary as in the gateway's
  // own checks. Another version number gets this message too.
  if (payload.version != 5 || payload.expires_at <= now) return Error{"二维码已过期，请刷新桌面端二维码后重试"};
  auto checked = check_pairing_address(payload.address);
  if (!checked) return std::move(checked).take_error();
  return payload;
}

awaitable<GatewayStatus> publish_pairing_ticket(GatewayServer& server) {
  GatewayStatus published;
  {
    // Held while the status is updated, so the ticket cannot change between the copy and its
    // publication, and ticket and expiry belong together.
    auto guard = co_await server.credentials_lock.lock_shared();
    auto status = co_await server.status->lock();
    status->pairing_ticket = server.credentials.ticket;
    status->pairing_expires_at = server.credentials.expires_at;
    published = *status;
  }
  // Emitted from a copy after both locks are released, so listeners do not run under them.
  if (server.events) emit_gateway_status(*server.events, published);
  co_return published;
}

awaitable<Result<GatewayStatus>> refresh_pairing_ticket(GatewaySlots& slots) {
  std::shared_ptr<GatewayServer> server;
  {
    auto slot = co_await slots.gateway.lock();
    // The pointer is copied out, so the slot is not locked during the work and the server stays
    // alive for it.
    server = *slot;
  }
  if (!server) co_return Error{"请先开启手机连接"};
  {
    auto guard = co_await server->credentials_lock.lock();
    // The code shown until now stops working at once. A session that has already consumed its
    // ticket goes on, since it later compares only the token.
    server->credentials.ticket = random_token();
    server->credentials.expires_at = now_ms() + kPairingTicketLifetimeMs;
  }
  co_return co_await publish_pairing_ticket(*server);
}

// Takes an object, or an array of three to six values in the same order, where the last three may
// be absent or null. A wrong type anywhere refuses the whole message.
std::optional<PairingDevice> read_pairing_device(std::string_view text) {
  json::ParseOptions options;
  options.refuse_duplicates = true;
  auto parsed = json::parse(text, options);
  if (!parsed) return std::nullopt;
  const Json* id = nullptr;
  const Json* name = nullptr;
  const Json* platform = nullptr;
  const Json* push_token = nullptr;
  const Json* push_authorization = nullptr;
  const Json* preferences = nullptr;
  if (parsed->is_object()) {
    id = find(*parsed, "deviceId");
    name = find(*parsed, "deviceName");
    platform = find(*parsed, "platform");
    push_token = find(*parsed, "pushToken");
    push_authorization = find(*parsed, "pushAuthorization");
    preferences = find(*parsed, "pushPreferences");
  } else if (parsed->is_array() && parsed->size() >= 3 && parsed->size() <= 6) {
    const Json& a = *parsed;
    id = &a[0];
    name = &a[1];
    platform = &a[2];
    if (a.size() > 3) push_token = &a[3];
    if (a.size() > 4) push_authorization = &a[4];
    if (a.size() > 5) preferences = &a[5];
  } else {
    return std::nullopt;
  }
  if (!id || !name || !platform || !id->is_string() || !name->is_string() || !platform->is_string()) {
    return std::nullopt;
  }
  std::optional<std::string> token_text;
  PairingDevice device;
  if (!optional_text(push_token, token_text) || !optional_text(push_authorization, device.push_authorization) ||
      !read_preferences(preferences, device.push_preferences)) {
    return std::nullopt;
  }
  // Normalised before it is checked and used as the map key, so a device that sends its id in
  // capitals still finds its own record.
  device.id = ascii_lower(trim_unicode(id->get_ref<const std::string&>()));
  device.name = first_chars(trim_unicode(name->get_ref<const std::string&>()), 80);
  device.platform = first_chars(trim_unicode(platform->get_ref<const std::string&>()), 32);
  // A push token that does not qualify is no reason to refuse the pairing, unlike the device id
  // below.
  device.push_token = valid_push_token(token_text ? std::optional<std::string_view>(*token_text) : std::nullopt);
  if (!valid_device_id(device.id)) return std::nullopt;
  // Names that are empty after trimming get a default, so the user is not asked about a blank
  // device.
  if (device.name.empty()) device.name = "移动设备";
  if (device.platform.empty()) device.platform = "mobile";
  return device;
}

// `asked` is true when the user approved this pairing, and false when the device was let in
// because it was known. The result is the new credential in plain form, for the one reply that
// carries it.
awaitable<Result<std::string>> store_paired_device(GatewayServer& server, const PairingDevice& device,
                                                   std::string_view gateway_token, bool asked) {
  const std::uint64_t now = now_ms();
  // A new credential at each pairing: one the device held before ends here.
  DeviceCredential credential = make_device_credential(gateway_token);
  std::vector<std::string> replaced;
  {
    // Both locks are held for the whole change, so the counts and the table lose a replaced device
    // together.
    auto counts = co_await server.session_counts.lock();
    auto table = co_await server.devices->lock.lock();
    DeviceMap& devices = server.devices->devices;
    // Only the device's own record is carried over: a push token shared with
    // another record never hands that record to this device.
    std::optional<GatewayDevice> previous;
    // Copied, because the record it comes from is overwritten at the end of this block.
    if (auto it = devices.find(device.id); it != devices.end()) previous = it->second;
    // Known when the pairing began, removed since: it stays removed.
    if (!asked && !previous) co_return Error{"配对请求已失效，请刷新二维码后重试"};
    // The same phone under a new id: its stale records go, so that it is
    // neither listed nor pushed to twice.
    if (asked && device.push_token) {
      for (auto it = devices.begin(); it != devices.end();) {
        if (it->first != device.id && it->second.push_token == device.push_token) {
          // Only noted here; the sessions are ended after the locks are released.
          replaced.push_back(it->first);
          counts->erase(it->first);
          // erase gives the next position, so the loop steps forward itself only when it keeps an
          // entry.
          it = devices.erase(it);
        } else {
          ++it;
        }
      }
    }

    GatewayDevice record;
    record.id = device.id;
    record.name = device.name;
    record.platform = device.platform;
    record.custom_name = previous ? previous->custom_name : std::nullopt;
    // Pairing again keeps the date of the first authorisation.
    record.authorized_at = previous ? previous->authorized_at : now;
    record.last_seen_at = now;
    record.push_token = device.push_token ? device.push_token : (previous ? previous->push_token : std::nullopt);
    // An old authorization is carried over only with the token it came with. If the record had
    // token A and the device now sends B without an authorization, none is kept and push is
    // unavailable until one arrives.
    if (device.push_authorization) {
      record.push_authorization = device.push_authorization;
    } else if (previous && record.push_token == previous->push_token) {
      record.push_authorization = previous->push_authorization;
    }
    // An existing identifier survives a change of token; only a record without one gets it from
    // the current token.
    if (previous && previous->push_identifier) {
      record.push_identifier = previous->push_identifier;
    } else if (record.push_token) {
      record.push_identifier = hashed_identifier(*record.push_token);
    }
    // Preferences that were sent replace the stored set as a whole, with no merging of single
    // flags.
    record.push_preferences = device.push_preferences ? *device.push_preferences
                              : previous              ? previous->push_preferences
                                                      : MobilePushPreferences{};
    // The running state is kept, so sessions already open under this id do not lose track of their
    // threads.
    if (previous) {
      record.active_thread_id = previous->active_thread_id;
      record.threads = previous->threads;
      record.auto_approve_turn_ids = previous->auto_approve_turn_ids;
      record.connected = previous->connected;
      record.foreground = previous->foreground;
      record.active_thread_reported = previous->active_thread_reported;
    }
    record.push_available = record.push_token.has_value() && record.push_authorization.has_value();
    // The table keeps only the digest; the plain credential leaves through the return value.
    record.credential_digest = credential.digest;
    devices.insert_or_assign(device.id, std::move(record));
  }
  // Their sessions end whether or not the save below succeeds.
  for (const std::string& id : replaced) server.sessions.end_device(id);
  // Runs after the block above has released its locks, so the file work does not hold up the
  // table.
  auto saved = co_await save_device_table(*server.runtime, server.data_dir(), *server.devices);
  if (!saved) co_return std::move(saved).take_error();
  (void)co_await publish_device_status(server);
  co_return std::move(credential.credential);
}

awaitable<RouteAnswer> handle_pair_route(const GatewayRouteState& state, const HttpRequest& request) {
  // Answered before the credential is looked at, so a plain request learns nothing about the
  // ticket.
  if (!request.websocket_upgrade) co_return WebSocketUpgrade{};
  HttpResponse unauthorized;
  unauthorized.status = 401;
  auto server = state.server.lock();
  auto credential = credential_from_authorization(request.header("authorization"), "Quellmar-Pairing");
  // A gateway that is gone gets the same 401 as a missing or wrong ticket.
  if (!server || !credential) co_return unauthorized;
  {
    auto guard = co_await server->credentials_lock.lock_shared();
    // Only looks at the ticket and leaves it valid, so an upgrade that fails does not use it up.
    // The comparison takes the same time wherever the first difference lies.
    if (!constant_time_equal(*credential, server->credentials.ticket) || now_ms() >= server->credentials.expires_at) {
      co_return unauthorized;
    }
  }
  // Holds its own copies, as `state` and `request` are only references and the session runs after
  // this call has returned.
  WebSocketSession session = [server, address = state.session_address,
                              ticket = *credential](std::unique_ptr<WebSocketConnection> socket) -> awaitable<void> {
    co_await run_pairing_session(std::move(socket), address, server, ticket);
  };
  co_return WebSocketUpgrade{std::move(session)};
}

awaitable<Result<void>> respond_gateway_pairing(GatewaySlots& slots, std::string request_id, bool approved) {
  std::shared_ptr<GatewayServer> server;
  {
    auto slot = co_await slots.gateway.lock();
    server = *slot;
  }
  if (!server) co_return Error{"手机连接网关未开启"};
  // Taken out of the map under the lock and used after it. Removing it makes the first answer the
  // only one: a second finds nothing.
  std::optional<core::OneshotSender<bool>> sender;
  {
    auto pending = co_await server->pending_pairings.lock();
    if (auto it = pending->find(request_id); it != pending->end()) {
      sender.emplace(std::move(it->second));
      pending->erase(it);
    }
  }
  // Fails for an unknown, already answered or timed-out request, and also when the session no
  // longer takes the answer.
  if (!sender || !sender->send(approved)) co_return Error{"该配对请求已失效"};
  co_return Result<void>{};
}

}  // namespace quellmar::gateway
