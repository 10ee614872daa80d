/*
 * Bridges the application's coroutine locks to the plain share functions that take a store
 * pointer. Creating and listing also read the session address, because both build links; the
 * deletes and the title change need only the store. With no gateway running the store pointer is
 * null, and the called function decides what that means.
 */
#include "gateway/shares/share_commands.hpp"

#include "gateway/shares/shares.hpp"

namespace quellmar::gateway {

awaitable<std::shared_ptr<GatewayServer>> running_gateway(GatewaySlots& slots) {
  auto slot = co_await slots.gateway.lock();
  // Copies the shared_ptr while the slot is locked, so the gateway object outlives the lock even
  // if the slot is emptied meanwhile.
  co_return *slot;
}

awaitable<std::optional<std::string>> session_address(const GatewayServer& server) {
  auto status = co_await server.status->lock();
  co_return status->address;
}

awaitable<Result<OrderedJson>> create_thread_share(GatewaySlots& slots, const std::string& thread_id,
                                                   std::string& document, const std::optional<std::string>& title) {
  auto server = co_await running_gateway(slots);
  // The caller's document is moved from on this path too, so it must not be read afterwards.
  if (!server) co_return gateway::create_thread_share(nullptr, std::nullopt, thread_id, std::move(document), title);
  auto address = co_await session_address(*server);
  co_return gateway::create_thread_share(server->shares.get(), address, thread_id, std::move(document), title);
}

awaitable<Result<OrderedJson>> list_thread_shares(GatewaySlots& slots) {
  auto server = co_await running_gateway(slots);
  // Without a gateway this succeeds with an empty array.
  if (!server) co_return gateway::list_thread_shares(nullptr, std::nullopt);
  auto address = co_await session_address(*server);
  co_return gateway::list_thread_shares(server->shares.get(), address);
}

awaitable<Result<OrderedJson>> delete_thread_share(GatewaySlots& slots, const std::string& share_id) {
  auto server = co_await running_gateway(slots);
  co_return gateway::delete_thread_share(server ? server->shares.get() : nullptr, share_id);
}

awaitable<Result<OrderedJson>> update_thread_share_title(GatewaySlots& slots, const std::string& share_id,
                                                         const std::string& title) {
  auto server = co_await running_gateway(slots);
  co_return gateway::update_thread_share_title(server ? server->shares.get() : nullptr, share_id, title);
}

awaitable<Result<OrderedJson>> delete_thread_shares(GatewaySlots& slots, const std::string& thread_id) {
  auto server = co_await running_gateway(slots);
  co_return gateway::delete_thread_shares(server ? server->shares.get() : nullptr, thread_id);
}

}  // namespace quellmar::gateway
