#pragma once
// Items that were still running when their turn ended without finishing them
// (the agent crashed, the turn failed or was stopped): nothing will complete
// them any more, so they are completed here as failed.

#include "core/json.hpp"

namespace quellmar::protocol {

/// Marks an item whose "status" is "inProgress" as "failed" (and its
/// "success", when it has that member, as false). Gives whether it changed;
/// items of any other status, or without one, are left as they are.
bool settle_unfinished_item(Json& item);

/// The "item/completed" notification of `item` in turn `turn_id`.
[[nodiscard]] Json item_completed_notification(const std::string& thread_id, const std::string& turn_id, Json item);

}  // namespace quellmar::protocol
