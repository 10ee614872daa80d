#pragma once
// The gateway's own methods as a device session calls them: method name →
// handler of (request, the session's device id) → the reply, or nothing when
// no reply is due.

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/runtime.hpp"

namespace quellmar::app {

struct AppState;

using DeviceGatewayMethod =
    std::function<awaitable<std::optional<Json>>(const Json& request, const std::string& device_id)>;

/// Every workspace, device and provider method, bound to the application's
/// state (which must outlive the map).
[[nodiscard]] std::map<std::string, DeviceGatewayMethod, std::less<>> device_gateway_methods(AppState& state);

}  // namespace quellmar::app
