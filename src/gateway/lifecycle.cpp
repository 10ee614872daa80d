#include "gateway/lifecycle.hpp"

#include <charconv>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/random.hpp"
#include "core/text.hpp"
#include "gateway/file_io.hpp"
#include "gateway/identifiers.hpp"
#include "gateway/server/routes.hpp"
#include "gateway/server/server.hpp"

namespace quellmar::gateway {

namespace {

using boost::asio::ip::tcp;

Result<std::filesystem::path> token_path(const Result<std::filesystem::path>& dir) {
  if (!dir) return Error{"无法确定网关密钥目录: " + dir.error()};
  return *dir / std::string(kTokenFile);
}

Result<std::filesystem::path> port_path(const Result<std::filesystem::path>& dir) {
  if (!dir) return Error{"无法确定网关端口存储目录: " + dir.error()};
  return *dir / std::string(kPortFile);
}

// Sets the published sleep flag; the start resets it when it fails later.
awaitable<void> set_sleep_flag(core::Locked<GatewayStatus>& status, bool active) {
  auto s = co_await status.lock();
  s->sleep_prevention_active = active;
}

Result<tcp::acceptor> bind_listener(boost::asio::any_io_executor executor, const std::string& address,
                                    std::uint16_t port) {
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(address, ec);
  if (ec) return Error{"无法监听局域网端口: " + ec.message()};
  tcp::acceptor acceptor(executor);
  const tcp::endpoint endpoint(ip, port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) return Error{"无法监听局域网端口: " + ec.message()};
  return acceptor;
}

// Step 17 of a start: the stored port, when no port was asked for.
awaitable<Result<std::optional<std::uint16_t>>> stored_port(GatewayContext ctx) {
  auto path = port_path(ctx.settings.data_dir());
  if (!path) co_return std::move(path).take_error();
  auto work = [p = *path] { return read_optional_file(p); };
  auto read = co_await ctx.runtime.run_blocking(std::move(work));
  if (!read) co_return Error{"无法读取网关端口: " + read.error()};
  if (!read->has_value()) co_return std::optional<std::uint16_t>{};
  co_return parse_stored_port(**read);
}

}  // namespace

GatewaySlots::GatewaySlots()
    : status(std::make_shared<core::Locked<GatewayStatus>>()), devices(std::make_shared<DeviceTable>()) {}

GatewaySlots::~GatewaySlots() = default;

Result<void> write_gateway_token(const Result<std::filesystem::path>& data_dir, std::string_view token) {
  auto path = token_path(data_dir);
  if (!path) return std::move(path).take_error();
  auto dir = make_directories(path->parent_path());
  if (!dir) return Error{"无法创建网关密钥目录: " + dir.error()};
  auto written = write_file_atomic(*path, token, 0600);
  if (!written) return Error{"无法保存网关密钥: " + written.error()};
  return {};
}

Result<std::optional<std::string>> read_gateway_token(const std::filesystem::path& path) {
  auto read = read_optional_file(path);
  if (!read) return Error{"无法读取网关密钥: " + read.error()};
  if (!read->has_value()) return std::optional<std::string>{};
  const std::string& text = **read;
  if (!is_valid_utf8(text)) return Error{"无法读取网关密钥: stream did not contain valid UTF-8"};
  const std::string_view trimmed = trim_unicode(text);
  if (!is_hex64(trimmed)) return std::optional<std::string>{};
  return std::optional<std::string>{std::string(trimmed)};
}

std::optional<std::uint16_t> parse_stored_port(std::string_view text) {
  std::string_view digits = trim_unicode(text);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::string desktop_name(const core::EnvLookup& env) {
  std::optional<std::string> chosen;
  if (auto name = env("COMPUTERNAME"); name && is_valid_utf8(*name)) {
    chosen = std::move(name);
  } else if (auto host = env("HOSTNAME"); host && is_valid_utf8(*host)) {
    chosen = std::move(host);
  }
  if (!chosen || trim_unicode(*chosen).empty()) return "Quellmar 桌面端";
  return *chosen;
}

awaitable<Result<GatewayStatus>> start_gateway(GatewayContext ctx, std::vector<AgentKind> running_kinds,
                                               StartOptions options) {
  // Starts and stops take turns, so that two overlapping starts never leave
  // two servers and a stop never misses a start that is half done.
  auto turn = co_await ctx.slots.start_stop.lock();

  // 1. A running gateway is answered as it is, whatever the arguments: its
  // provider, port and sleep hold stay.
  bool running = false;
  {
    auto slot = co_await ctx.slots.gateway.lock();
    running = *slot != nullptr;
  }
  if (running) {
    auto status = co_await ctx.slots.status->lock();
    co_return GatewayStatus(*status);
  }

  // 2–3. The gateway's provider.
  std::optional<AgentKind> provider;
  if (options.provider) {
    for (auto kind : running_kinds) {
      if (kind == *options.provider) provider = kind;
    }
  }
  if (!provider && !running_kinds.empty()) provider = running_kinds.front();
  if (!provider) co_return Error{"请先连接 Codex、Cursor 或 Grok"};

  // 4–6. The gateway token: kept from the file when it has the right form,
  // else new; written back either way, so the file holds exactly the token.
  const Result<std::filesystem::path> data_dir = ctx.settings.data_dir();
  auto path = token_path(data_dir);
  if (!path) co_return std::move(path).take_error();
  auto read_token = [p = *path] { return read_gateway_token(p); };
  auto stored_token = co_await ctx.runtime.run_blocking(std::move(read_token));
  if (!stored_token) co_return std::move(stored_token).take_error();
  std::string token = stored_token->has_value() ? **stored_token : random_token();
  auto write_token = [data_dir, token] { return write_gateway_token(data_dir, token); };
  auto written = co_await ctx.runtime.run_blocking(std::move(write_token));
  if (!written) co_return std::move(written).take_error();

  // 7. The TLS identity.
  auto identity = co_await load_gateway_identity(ctx.runtime, data_dir);
  if (!identity) co_return std::move(identity).take_error();

  // 8–9. The authorised devices replace the table's content.
  auto stored_devices = co_await read_authorized_devices(ctx.runtime, data_dir);
  if (!stored_devices) co_return std::move(stored_devices).take_error();
  DeviceMap map = device_map_from_list(std::move(stored_devices).value());
  std::vector<GatewayDevice> device_list = list_gateway_devices(map);
  {
    auto guard = co_await ctx.slots.devices->lock.lock();
    ctx.slots.devices->devices = std::move(map);
  }

  // 10–13. Credentials, channels and the optional sleep hold.
  const std::uint64_t now = now_ms();
  std::unique_ptr<SleepHold> sleep_hold;
  if (options.prevent_system_sleep) {
    if (!ctx.settings.sleep_inhibitor) co_return Error{"无法创建系统防休眠断言"};
    auto acquire = [inhibitor = ctx.settings.sleep_inhibitor] { return inhibitor->acquire(); };
    auto held = co_await ctx.runtime.run_blocking(std::move(acquire));
    if (!held) co_return std::move(held).take_error();
    sleep_hold = std::move(held).value();
  }

  auto server = std::make_shared<GatewayServer>();
  server->credentials = GatewayCredentials{token, random_token(), now + kPairingTicketLifetimeMs};
  server->desktop_name = desktop_name(ctx.settings.env);
  server->provider = *provider;
  server->status = ctx.slots.status;
  server->devices = ctx.slots.devices;
  server->tls = identity->tls;
  server->certificate_sha256 = identity->certificate_sha256;
  server->shares = std::make_shared<ShareStore>(ShareStoreHooks{.announce = ctx.settings.announce_shares});
  server->runtime = &ctx.runtime;
  server->events = &ctx.events;
  server->data_dir = ctx.settings.data_dir;
  server->bring_window_forward = ctx.settings.bring_window_forward;
  server->timings = ctx.settings.timings;
  server->device_events = ctx.settings.device_events;
  server->senders = ctx.settings.senders;
  for (auto& slot : server->senders) {
    if (!slot) slot = std::make_shared<RuntimeSenderSlot>();
  }
  server->clear_answered_request = ctx.settings.clear_answered_request;
  server->device_request_sent = ctx.settings.device_request_sent;
  server->send_device_request = ctx.settings.send_device_request;
  server->methods = ctx.settings.methods;

  // 16. The status shows the devices and the sleep hold from here on.
  {
    auto status = co_await ctx.slots.status->lock();
    status->sleep_prevention_active = sleep_hold != nullptr;
    status->devices = device_list;
  }

  // 17–18. The port, then the server. A failure drops the hold made above
  // (releasing it) and takes the flag back.
  std::optional<std::uint16_t> port = options.port;
  if (!port) {
    auto stored = co_await stored_port(ctx);
    if (!stored) {
      co_await set_sleep_flag(*ctx.slots.status, false);
      co_return std::move(stored).take_error();
    }
    port = *stored;
  }
  auto built = co_await build_gateway_server(ctx, server, port);
  if (!built) {
    sleep_hold.reset();
    co_await set_sleep_flag(*ctx.slots.status, false);
    co_return std::move(built).take_error();
  }

  // 19–20. Keep the new hold (an older one is released), store the gateway.
  {
    std::lock_guard lock(ctx.slots.sleep_mutex);
    ctx.slots.sleep_hold = std::move(sleep_hold);
  }
  {
    auto slot = co_await ctx.slots.gateway.lock();
    *slot = server;
  }
  co_return std::move(built).value();
}

awaitable<Result<GatewayStatus>> build_gateway_server(GatewayContext ctx, std::shared_ptr<GatewayServer> server,
                                                      std::optional<std::uint16_t> port) {
  auto lifecycle = co_await server->lifecycle_lock.lock();

  // 2–4. Bind and learn the port actually bound.
  auto listener = bind_listener(ctx.runtime.executor(), ctx.settings.bind_address, port.value_or(0));
  if (!listener) co_return std::move(listener).take_error();
  boost::system::error_code ec;
  const auto local = listener->local_endpoint(ec);
  if (ec) co_return Error{ec.message()};
  const std::uint16_t bound_port = local.port();

  // 5. Store the port; only a port that was bound is ever written.
  auto path = port_path(ctx.settings.data_dir());
  if (!path) co_return std::move(path).take_error();
  auto store = [p = *path, bound_port]() -> Result<void> {
    auto dir = make_directories(p.parent_path());
    if (!dir) return Error{"无法创建网关端口存储目录: " + dir.error()};
    auto written = write_file_atomic(p, std::to_string(bound_port), 0644);
    if (!written) return Error{"无法保存网关端口: " + written.error()};
    return {};
  };
  auto stored = co_await ctx.runtime.run_blocking(std::move(store));
  if (!stored) co_return std::move(stored).take_error();

  // 6–9. Addresses, router, server task.
  const std::string address = ipv4_text(choose_lan_address(ctx.settings.interfaces()));
  const std::string host = address + ":" + std::to_string(bound_port);
  const std::string session_address = "wss://" + host + "/ws";
  const std::string pairing_address = "wss://" + host + "/pair";
  auto router = build_gateway_router(GatewayRouteState{session_address, server});
  auto handle = start_tls_server(ctx.runtime.executor(), server->tls, std::move(router), std::move(listener).value(),
                                 ctx.settings.limits);

  // 10. The new task replaces the old one, which a stop still reaches.
  std::shared_ptr<ServerHandle> previous;
  {
    std::lock_guard lock(server->server_handle_mutex);
    previous = std::exchange(server->server_handle, handle);
    if (previous) server->retired_handles.push_back(previous);
  }

  // 11–13. Publish the running status.
  GatewayStatus published;
  {
    auto credentials = co_await server->credentials_lock.lock_shared();
    std::vector<GatewayDevice> devices;
    {
      auto table = co_await server->devices->lock.lock_shared();
      devices = list_gateway_devices(server->devices->devices);
    }
    auto status = co_await server->status->lock();
    status->running = true;
    status->port = bound_port;
    status->address = session_address;
    status->pairing_address = pairing_address;
    status->pairing_ticket = server->credentials.ticket;
    status->pairing_expires_at = server->credentials.expires_at;
    status->certificate_sha256 = server->certificate_sha256;
    status->devices = std::move(devices);
    published = *status;
  }

  // 14–15. Retire the old task, then tell the page.
  if (previous) co_await previous->shutdown_graceful();
  emit_gateway_status(ctx.events, published);
  co_return published;
}

awaitable<void> reject_pending_pairings(GatewayServer& server) {
  std::map<std::string, core::OneshotSender<bool>> waiting;
  {
    auto pending = co_await server.pending_pairings.lock();
    waiting.swap(*pending);
  }
  for (auto& [id, decision] : waiting) decision.send(false);
}

awaitable<void> stop_gateway_server(GatewayContext ctx) {
  auto turn = co_await ctx.slots.start_stop.lock();
  {
    auto slot = co_await ctx.slots.gateway.lock();
    std::shared_ptr<GatewayServer> server = std::exchange(*slot, nullptr);
    if (server) {
      co_await reject_pending_pairings(*server);
      server->stopping = true;
      // Every device session ends at once, whatever it waits for; then
      // every connection goes, of the serving task and of those a refresh
      // retired.
      server->sessions.close();
      std::vector<std::shared_ptr<ServerHandle>> handles;
      {
        std::lock_guard lock(server->server_handle_mutex);
        handles = std::exchange(server->retired_handles, {});
        if (server->server_handle) handles.push_back(std::exchange(server->server_handle, nullptr));
      }
      for (auto& handle : handles) co_await handle->shutdown_now();
    }
  }
  {
    std::unique_ptr<SleepHold> released;
    std::lock_guard lock(ctx.slots.sleep_mutex);
    released = std::move(ctx.slots.sleep_hold);
  }
  std::vector<GatewayDevice> devices;
  {
    auto table = co_await ctx.slots.devices->lock.lock();
    for (auto& [id, device] : ctx.slots.devices->devices) device.disconnect();
    devices = list_gateway_devices(ctx.slots.devices->devices);
  }
  auto status = co_await ctx.slots.status->lock();
  *status = GatewayStatus{};
  status->devices = std::move(devices);
}

awaitable<Result<GatewayStatus>> refresh_gateway(GatewayContext ctx) {
  // A refresh takes its turn with starts and stops: a stop that came first
  // leaves nothing to refresh, and one that comes later finds the new server
  // in place and ends it, so that no server keeps listening unreachable.
  auto turn = co_await ctx.slots.start_stop.lock();
  std::shared_ptr<GatewayServer> server;
  {
    auto slot = co_await ctx.slots.gateway.lock();
    server = *slot;
  }
  if (!server) co_return Error{"请先开启手机连接"};
  co_await reject_pending_pairings(*server);
  std::string token = random_token();
  {
    auto credentials = co_await server->credentials_lock.lock();
    server->credentials = GatewayCredentials{token, random_token(), now_ms() + kPairingTicketLifetimeMs};
  }
  auto write_token = [data_dir = ctx.settings.data_dir(), token] { return write_gateway_token(data_dir, token); };
  auto written = co_await ctx.runtime.run_blocking(std::move(write_token));
  if (!written) co_return std::move(written).take_error();
  // Every session was opened with a credential the new token ends.
  server->sessions.end_all();
  const std::optional<std::uint16_t> any_port;
  co_return co_await build_gateway_server(ctx, server, any_port);
}

awaitable<GatewayStatus> get_gateway_status(GatewaySlots& slots) {
  auto status = co_await slots.status->lock();
  co_return GatewayStatus(*status);
}

}  // namespace quellmar::gateway
