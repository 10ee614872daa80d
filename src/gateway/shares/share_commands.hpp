#pragma once
// The page's five share commands on the application's gateway slot: each
// takes a handle on the running gateway (if any) and its session address,
// lets go of both locks, then works on that gateway's share store.
// Arguments are read by reference: call these directly in a co_await.

#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "gateway/gateway_server.hpp"

namespace quellmar::gateway {

/// The running gateway, or null.
[[nodiscard]] awaitable<std::shared_ptr<GatewayServer>> running_gateway(GatewaySlots& slots);
/// The session address the gateway's status shows, if any.
[[nodiscard]] awaitable<std::optional<std::string>> session_address(const GatewayServer& server);

[[nodiscard]] awaitable<Result<OrderedJson>> create_thread_share(GatewaySlots& slots, const std::string& thread_id,
                                                                 std::string& document,
                                                                 const std::optional<std::string>& title);
[[nodiscard]] awaitable<Result<OrderedJson>> list_thread_shares(GatewaySlots& slots);
[[nodiscard]] awaitable<Result<OrderedJson>> delete_thread_share(GatewaySlots& slots, const std::string& share_id);
[[nodiscard]] awaitable<Result<OrderedJson>> update_thread_share_title(GatewaySlots& slots, const std::string& share_id,
                                                                       const std::string& title);
[[nodiscard]] awaitable<Result<OrderedJson>> delete_thread_shares(GatewaySlots& slots, const std::string& thread_id);

}  // namespace quellmar::gateway
