#pragma once
// Starting, rebuilding, stopping and reading the gateway.

#include <optional>
#include <vector>

#include "gateway/gateway_server.hpp"

namespace quellmar::gateway {

inline constexpr std::string_view kTokenFile = "gateway-token";
inline constexpr std::string_view kPortFile = "gateway-data-port";

struct StartOptions {
  std::optional<AgentKind> provider;
  std::optional<std::uint16_t> port;
  bool prevent_system_sleep = false;
};

/// Starts the gateway for one of the running agent kinds (given in the order
/// Codex, Cursor, Grok). A running gateway is answered with its status and
/// left as it is: provider, port and sleep hold.
[[nodiscard]] awaitable<Result<GatewayStatus>> start_gateway(GatewayContext ctx, std::vector<AgentKind> running_kinds,
                                                             StartOptions options);

/// Binds a new listener (the port, or any free one), stores the port, starts
/// a server task on it, retires the previous task gracefully, publishes the
/// running status and sends it as "gateway-status-changed".
[[nodiscard]] awaitable<Result<GatewayStatus>> build_gateway_server(GatewayContext ctx,
                                                                    std::shared_ptr<GatewayServer> server,
                                                                    std::optional<std::uint16_t> port);

/// Ends the running gateway if there is one, releases the sleep hold, marks
/// every device disconnected and leaves the stopped status. Sends no event.
[[nodiscard]] awaitable<void> stop_gateway_server(GatewayContext ctx);

/// New token, ticket and port for the running gateway: every device must
/// pair again. "请先开启手机连接" when none runs. Takes its turn with start
/// and stop, so a stop asked meanwhile ends the refreshed server.
[[nodiscard]] awaitable<Result<GatewayStatus>> refresh_gateway(GatewayContext ctx);

[[nodiscard]] awaitable<GatewayStatus> get_gateway_status(GatewaySlots& slots);

/// Answers every pairing that waits for the user with a refusal.
[[nodiscard]] awaitable<void> reject_pending_pairings(GatewayServer& server);

/// Writes "gateway-token" whole, readable by its owner only.
[[nodiscard]] Result<void> write_gateway_token(const Result<std::filesystem::path>& data_dir, std::string_view token);

/// The stored gateway token when the file holds 64 hexadecimal characters
/// (after trimming white space), else nothing; "无法读取网关密钥: …" when the
/// file exists but cannot be read as text.
[[nodiscard]] Result<std::optional<std::string>> read_gateway_token(const std::filesystem::path& path);

/// The stored port: an optional "+" and decimal digits from 1 to 65535 after
/// trimming; anything else is no port.
[[nodiscard]] std::optional<std::uint16_t> parse_stored_port(std::string_view text);

/// COMPUTERNAME, else HOSTNAME, else "Quellmar 桌面端" when unset or blank.
[[nodiscard]] std::string desktop_name(const core::EnvLookup& env);

}  // namespace quellmar::gateway
