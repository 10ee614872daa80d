#pragma once
// Which saved desktop connections answer right now: a pinned WebSocket to
// the remote gateway's unauthenticated "/probe" route, closed again at once.
// No credential is sent and nothing is stored.

#include <chrono>

#include "core/json.hpp"
#include "gateway/link/saved_connections.hpp"

namespace quellmar::gateway {

inline constexpr std::chrono::seconds kProbeTime{3};

/// Whether the entry's gateway upgrades "/probe" with the pinned certificate
/// before `limit` passes. Never fails: any problem is `false`.
[[nodiscard]] awaitable<bool> probe_desktop(StoredConnection entry,
                                            std::chrono::steady_clock::duration limit = kProbeTime);

/// One `{"id", "available"}` per saved entry, in list order; all probes run
/// at once. The only error is the store's.
[[nodiscard]] awaitable<Result<OrderedJson>> probe_saved_connections(
    SavedConnectionsContext ctx, std::chrono::steady_clock::duration limit = kProbeTime);

}  // namespace quellmar::gateway
