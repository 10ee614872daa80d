/*
 * Takes a scanned pairing code to a saved connection: the code's ticket opens a pinned WebSocket,
 * one device message goes out, one reply comes back, and that reply becomes the first entry of the
 * saved list. exchange_pairing_code drives the steps in a fixed order and stops at the first
 * failure, so the list is touched only after a complete reply. The talk itself runs on the
 * socket's executor, and the id file is handled in the blocking pool. The context's lock is taken
 * only for the final list update, so the long wait for the other desktop's user does not hold up
 * other writers.
 */
#include "gateway/link/pairing_client.hpp"

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/random.hpp"
#include "core/text.hpp"
#include "gateway/file_io.hpp"
#include "gateway/identifiers.hpp"
#include "gateway/link/desktop_client.hpp"

namespace quellmar::gateway {

namespace {

namespace asio = boost::asio;

const Json* find(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

Json optional_value(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// The exchange on an open pairing connection: the device message out, the
// gateway's one reply in, within `limit`. Runs on the connection's strand,
// where the time limit's abort and the connection's end are ordered with the
// read; the connection ends here too.
struct PairingReply {
  std::optional<PairingResponse> response;
  std::string error;  // when there is no response
};

// Owns the socket for the whole talk, so `fail` can hold it by reference and the timer can use a
// plain pointer to it.
awaitable<PairingReply> exchange_on_strand(std::unique_ptr<WebSocketConnection> socket, std::string message,
                                           std::chrono::milliseconds limit) {
  // From here on a failure drops the connection without a goodbye.
  auto fail = [&socket](std::string text) {
    socket->abort();
    return PairingReply{std::nullopt, std::move(text)};
  };
  auto sent = co_await socket->write(std::move(message));
  if (!sent) co_return fail("无法发送设备信息: " + sent.error());

  // Shared with the timer's handler, which may still be queued when this coroutine has ended.
  struct Wait {
    bool expired = false;
    bool done = false;
  };
  auto wait = std::make_shared<Wait>();
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  timer.async_wait([connection = socket.get(), wait](boost::system::error_code ec) {
    // Cancelling does not recall a handler that is already queued, and that handler arrives
    // without an error. `done` then keeps it from using a socket that may be gone.
    if (ec || wait->done) return;
    wait->expired = true;
    connection->abort();
  });
  WebSocketFrame frame = co_await socket->read_frame();
  wait->done = true;
  timer.cancel();

  // Tested before the frame's kind: the abort also ends the read, and that would otherwise be
  // reported as a lost connection instead of a timeout.
  if (wait->expired) co_return fail("桌面端授权超时，请重新扫码");
  switch (frame.kind) {
    case WebSocketFrame::Kind::ended:
      co_return fail("配对已失效，请刷新桌面端二维码后重试");
    case WebSocketFrame::Kind::failed:
      co_return fail("无法读取配对信息: " + frame.data);
    case WebSocketFrame::Kind::binary:
    case WebSocketFrame::Kind::closed:
      co_return fail("桌面端返回了无效的配对信息");
    case WebSocketFrame::Kind::text:
      break;
  }
  auto response = read_pairing_response(frame.data);
  if (!response) co_return fail("桌面端返回了无效的连接信息");
  // Refusals carry an empty address and token along with their text, so the error has to be looked
  // at first or the user would see only the general message.
  if (!response->error.empty()) co_return fail(response->error);
  if (response->address.empty() || response->token.empty()) co_return fail("桌面端返回了无效的连接信息");
  // Success is the one path that closes the connection properly.
  co_await socket->close();
  co_return PairingReply{std::move(response), {}};
}

}  // namespace

std::string_view default_mobile_device_name() { return "移动设备"; }

// A failure to read ends the call instead of making a new id, since a new one would make this
// desktop a stranger to the gateways that know it.
Result<std::string> load_own_device_id(const std::function<Result<std::filesystem::path>()>& data_dir) {
  auto dir = data_dir();
  if (!dir) return Error{"无法确定手机设备号存储目录: " + dir.error()};
  const std::filesystem::path path = *dir / std::string(kOwnDeviceIdFile);
  auto stored = read_optional_file(path);
  if (!stored) return Error{"无法读取手机设备号: " + stored.error()};
  if (stored->has_value()) {
    // Bytes that are not UTF-8 are an error and leave the file alone, while readable text that is
    // no valid id is replaced below.
    if (!is_valid_utf8(**stored)) return Error{"无法读取手机设备号: stream did not contain valid UTF-8"};
    const std::string_view trimmed = trim_unicode(**stored);
    if (valid_device_id(trimmed)) return ascii_lower(trimmed);
  }
  std::string id = random_token();
  if (!path.has_parent_path()) return Error{"手机设备号存储目录无效"};
  auto made = make_directories(path.parent_path());
  if (!made) return Error{"无法创建手机设备号存储目录: " + made.error()};
  // The id is handed out only once it is saved; otherwise the next call would make a different
  // one.
  auto written = write_file_atomic(path, id);
  if (!written) return Error{"无法保存手机设备号: " + written.error()};
  return id;
}

// All six keys are written, with null for what is absent, which read_pairing_device takes as not
// given.
std::string pairing_device_json(const PairingDevice& device) {
  OrderedJson o = OrderedJson::object();
  o["deviceId"] = device.id;
  o["deviceName"] = device.name;
  o["platform"] = device.platform;
  o["pushToken"] = optional_value(device.push_token);
  o["pushAuthorization"] = optional_value(device.push_authorization);
  if (device.push_preferences) {
    OrderedJson p = OrderedJson::object();
    p["enabled"] = device.push_preferences->enabled;
    p["approval"] = device.push_preferences->approval;
    p["error"] = device.push_preferences->error;
    p["completed"] = device.push_preferences->completed;
    o["pushPreferences"] = std::move(p);
  } else {
    o["pushPreferences"] = nullptr;
  }
  return json::to_text(o);
}

// Both accepted shapes are reduced to five pointers in the order of kKeys and then checked by the
// same code. The array ["a","t","d"] fills the first three, so the provider stays codex and the
// error stays empty.
std::optional<PairingResponse> read_pairing_response(std::string_view text) {
  json::ParseOptions options;
  options.refuse_duplicates = true;
  auto parsed = json::parse(text, options);
  if (!parsed) return std::nullopt;
  static constexpr const char* kKeys[] = {"address", "token", "desktopName", "provider", "error"};
  const Json* values[5] = {};
  if (parsed->is_object()) {
    for (std::size_t i = 0; i < 5; ++i) values[i] = find(*parsed, kKeys[i]);
  } else if (parsed->is_array()) {
    if (parsed->size() < 3 || parsed->size() > 5) return std::nullopt;
    for (std::size_t i = 0; i < parsed->size(); ++i) values[i] = &(*parsed)[i];
  } else {
    return std::nullopt;
  }
  PairingResponse response;
  std::string* texts[] = {&response.address, &response.token, &response.desktop_name};
  for (std::size_t i = 0; i < 3; ++i) {
    // Empty texts pass here, as a refusal has them; exchange_on_strand decides what an empty
    // address or token means.
    if (values[i] == nullptr || !values[i]->is_string()) return std::nullopt;
    *texts[i] = values[i]->get<std::string>();
  }
  // A key that is present with a JSON null is not the same as an absent key: it fails the text
  // check.
  if (values[3] != nullptr) {
    if (!values[3]->is_string()) return std::nullopt;
    auto kind = agent_kind_from_id(values[3]->get_ref<const std::string&>());
    if (!kind) return std::nullopt;
    response.provider = *kind;
  }
  if (values[4] != nullptr) {
    if (!values[4]->is_string()) return std::nullopt;
    response.error = values[4]->get<std::string>();
  }
  return response;
}

awaitable<Result<OrderedJson>> exchange_pairing_code(SavedConnectionsContext ctx, PairingExchange exchange,
                                                     PairingClientTimings timings) {
  // The id comes first: even a code that turns out unusable leaves it made.
  auto load_id = [data_dir = ctx.data_dir] { return load_own_device_id(data_dir); };
  auto own_id = co_await ctx.runtime.run_blocking(std::move(load_id));
  if (!own_id) co_return std::move(own_id).take_error();

  auto payload = parse_pairing_code(exchange.value, now_ms());
  if (!payload) co_return std::move(payload).take_error();
  // The ticket travels in the upgrade request, where handle_pair_route checks it before any socket
  // exists.
  auto request = desktop_ws_request(payload->address, "Quellmar-Pairing", payload->ticket, std::nullopt);
  if (!request) co_return std::move(request).take_error();
  auto tls = pinned_tls_config(payload->certificate_sha256);
  if (!tls) co_return std::move(tls).take_error();

  std::shared_ptr<const PinnedTlsConfig> config = std::move(tls).value();
  const std::chrono::steady_clock::duration limit = timings.connect;
  DesktopConnectOutcome connected = co_await with_connect_timeout(*request, std::move(config), limit);
  if (connected.timed_out) co_return Error{"配对超时，请确认手机与桌面端在同一局域网"};
  if (!connected.socket) co_return Error{"无法兑换配对信息: " + connected.error};

  PairingDevice device;
  device.id = *own_id;
  device.name = std::string(default_mobile_device_name());
  device.platform = "macos";
  device.push_token = valid_push_token(exchange.push_token);
  device.push_authorization = valid_push_authorization(exchange.push_authorization);
  device.push_preferences = exchange.push_preferences;
  // Must be taken before the socket is moved into the coroutine below, after which
  // `connected.socket` is empty.
  const auto strand = connected.socket->executor();
  std::string message = pairing_device_json(device);
  auto talk = exchange_on_strand(std::move(connected.socket), std::move(message), timings.reply);
  // Awaiting the spawned talk brings this coroutine back to its own executor when the reply is in.
  auto replied = co_await asio::co_spawn(strand, std::move(talk), asio::use_awaitable);
  if (!replied.response) co_return Error{std::move(replied.error)};
  const PairingResponse& response = *replied.response;

  StoredConnection entry;
  entry.id = response.address;
  entry.provider = response.provider;
  entry.name = response.desktop_name.empty() ? std::string(kDefaultDesktopName) : response.desktop_name;
  entry.address = response.address;
  entry.token = response.token;
  // The pin comes from the scanned code, not from the reply.
  entry.certificate_sha256 = payload->certificate_sha256;
  entry.device_id = *own_id;
  entry.last_used_at = now_ms();

  // The same read-modify-write lock as the other writers of the list.
  auto guard = co_await ctx.lock.lock();
  auto list = co_await read_saved_connections(ctx);
  if (!list) co_return std::move(list).take_error();
  const auto same = [&entry](const StoredConnection& e) { return e.id == entry.id || e.address == entry.address; };
  // The list was read sorted, so with several matches the most recently used one gives the custom
  // name, even when it has none.
  for (const auto& e : *list) {
    if (same(e)) {
      entry.custom_name = e.custom_name;
      break;
    }
  }
  std::erase_if(*list, same);
  list->insert(list->begin(), entry);
  // The new entry stands first, so the cut hits the end: eight other entries and this one make
  // nine, and the least recently used goes.
  if (list->size() > kSavedConnectionLimit) list->resize(kSavedConnectionLimit);
  auto written = co_await write_saved_connections(ctx, std::move(*list));
  if (!written) co_return std::move(written).take_error();
  co_return saved_connection_summary(entry);
}

}  // namespace quellmar::gateway
