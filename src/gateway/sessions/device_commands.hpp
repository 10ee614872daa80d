#pragma once
// The user's management of the authorised devices while the gateway runs:
// removing a device (its sessions end) and naming it.

#include <string>

#include "gateway/gateway_server.hpp"

namespace quellmar::gateway {

/// The id as the commands accept it: trimmed, ASCII lower-cased, exactly 64
/// hexadecimal digits; "设备号无效" otherwise.
[[nodiscard]] Result<std::string> normalize_device_id(std::string_view text);

[[nodiscard]] awaitable<Result<GatewayStatus>> remove_gateway_device(GatewayContext ctx, std::string device_id);
[[nodiscard]] awaitable<Result<GatewayStatus>> rename_gateway_device(GatewayContext ctx, std::string device_id,
                                                                     std::string name);

}  // namespace quellmar::gateway
