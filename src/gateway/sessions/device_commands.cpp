/*
 * Removes or renames an authorised device while the gateway runs and answers with the status
 * published afterwards. Both commands check their arguments before they look for the running
 * server, change the table under its lock, and save and publish after releasing it. A failed save
 * is returned before anything is published, while the change stays in memory.
 */
#include "gateway/sessions/device_commands.hpp"

#include "core/text.hpp"
#include "gateway/identifiers.hpp"
#include "gateway/sessions/session.hpp"
#include "gateway/status.hpp"

namespace quellmar::gateway {

namespace {

// Copies the shared pointer under the slot's lock, so the server outlives the whole command even
// if the slot is emptied meanwhile. Null means no gateway is running.
awaitable<std::shared_ptr<GatewayServer>> running_gateway(GatewaySlots& slots) {
  auto slot = co_await slots.gateway.lock();
  co_return *slot;
}

}  // namespace

Result<std::string> normalize_device_id(std::string_view text) {
  std::string id = ascii_lower(trim_unicode(text));
  if (!valid_device_id(id)) return Error{"设备号无效"};
  return id;
}

awaitable<Result<GatewayStatus>> remove_gateway_device(GatewayContext ctx, std::string device_id) {
  auto id = normalize_device_id(device_id);
  if (!id) co_return std::move(id).take_error();
  auto server = co_await running_gateway(ctx.slots);
  if (!server) co_return Error{"手机连接网关未开启"};
  {
    // session_counts is locked before the device table; code that needs both must keep this order,
    // or two coroutines could wait for each other.
    auto counts = co_await server->session_counts.lock();
    auto table = co_await server->devices->lock.lock();
    if (server->devices->devices.erase(*id) == 0) co_return Error{"找不到要移除的手机设备"};
    // Reached only when the table held the device, so an unknown id leaves the counts untouched.
    counts->erase(*id);
  }
  // The device's sessions end whether or not the list can be saved: its
  // authorisation is gone from the table already.
  server->sessions.end_device(*id);
  auto saved = co_await save_device_table(ctx.runtime, ctx.settings.data_dir(), *server->devices);
  if (!saved) co_return std::move(saved).take_error();
  GatewayStatus published = co_await publish_device_status(*server);
  co_return published;
}

awaitable<Result<GatewayStatus>> rename_gateway_device(GatewayContext ctx, std::string device_id, std::string name) {
  auto id = normalize_device_id(device_id);
  if (!id) co_return std::move(id).take_error();
  auto checked = check_device_name(name);
  if (!checked) co_return std::move(checked).take_error();
  auto server = co_await running_gateway(ctx.slots);
  if (!server) co_return Error{"手机连接网关未开启"};
  {
    auto table = co_await server->devices->lock.lock();
    auto it = server->devices->devices.find(*id);
    if (it == server->devices->devices.end()) co_return Error{"找不到要重命名的手机设备"};
    it->second.custom_name = *checked;
  }
  auto saved = co_await save_device_table(ctx.runtime, ctx.settings.data_dir(), *server->devices);
  if (!saved) co_return std::move(saved).take_error();
  GatewayStatus published = co_await publish_device_status(*server);
  co_return published;
}

}  // namespace quellmar::gateway
