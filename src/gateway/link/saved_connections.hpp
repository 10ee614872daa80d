#pragma once
// The connections this desktop saved to other desktops' gateways, kept in
// "saved-connections.json" in the data folder: at most eight, the most
// recently used first. Nothing is kept in memory; every operation reads the
// file afresh and every change writes the whole list (0600 from creation,
// replaced atomically). Address, token, pin and device id never leave here.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent_kind.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"

namespace quellmar::gateway {

inline constexpr std::string_view kSavedConnectionsFile = "saved-connections.json";
inline constexpr std::size_t kSavedConnectionLimit = 8;
inline constexpr std::string_view kDefaultDesktopName = "Quellmar 桌面端";

struct StoredConnection {
  std::string id;
  AgentKind provider = AgentKind::codex;
  std::string name;
  std::optional<std::string> custom_name;
  std::string address;  // "wss://host:port/ws"
  std::string token;
  std::string certificate_sha256;  // may be empty
  std::string device_id;           // may be empty
  std::uint64_t last_used_at = 0;  // ms since the epoch

  bool operator==(const StoredConnection&) const = default;
};

/// What the store needs: the blocking pool, the data folder, and the lock
/// that serialises read-modify-write sequences of the file.
struct SavedConnectionsContext {
  core::Runtime& runtime;
  std::function<Result<std::filesystem::path>()> data_dir;
  core::AsyncMutex& lock;
};

/// The file's content: all entries, checked; "桌面连接存储格式无效" otherwise.
/// Not sorted or limited.
[[nodiscard]] Result<std::vector<StoredConnection>> parse_saved_connections(std::string_view text);
/// The compact array with all nine keys of every entry, in list order.
[[nodiscard]] std::string saved_connections_text(const std::vector<StoredConnection>& list);
/// Stable, the largest `last_used_at` first.
void sort_saved_connections(std::vector<StoredConnection>& list);
/// `id`, `provider`, `name`, `customName`, `lastUsedAt`.
[[nodiscard]] OrderedJson saved_connection_summary(const StoredConnection& entry);

[[nodiscard]] Result<std::filesystem::path> saved_connections_file_path(const SavedConnectionsContext& ctx);
/// Sorted and cut to eight; a missing file is the empty list. Never writes.
[[nodiscard]] awaitable<Result<std::vector<StoredConnection>>> read_saved_connections(
    const SavedConnectionsContext& ctx);
/// Writes the list as it is (no sorting, no limit).
[[nodiscard]] awaitable<Result<void>> write_saved_connections(const SavedConnectionsContext& ctx,
                                                              std::vector<StoredConnection> list);

// The page's commands.
[[nodiscard]] awaitable<Result<OrderedJson>> get_saved_connections(SavedConnectionsContext ctx);
[[nodiscard]] awaitable<Result<OrderedJson>> rename_saved_connection(SavedConnectionsContext ctx,
                                                                     std::string connection_id, std::string name);
[[nodiscard]] awaitable<Result<OrderedJson>> remove_saved_connection(SavedConnectionsContext ctx,
                                                                     std::string connection_id);

}  // namespace quellmar::gateway
