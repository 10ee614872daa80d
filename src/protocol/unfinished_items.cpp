/*
 * Settles a still-running item in place as failed, and wraps an item in the notification that
 * reports it completed.
 */
#include "protocol/unfinished_items.hpp"

namespace quellmar::protocol {

bool settle_unfinished_item(Json& item) {
  // An item that is no object also stops here, so the writes below only ever meet an object.
  if (member_str(item, "status") != std::optional<std::string_view>("inProgress")) return false;
  item["status"] = "failed";
  if (item.contains("success")) item["success"] = false;
  return true;
}

Json item_completed_notification(const std::string& thread_id, const std::string& turn_id, Json item) {
  return {{"method", "item/completed"},
          {"params", {{"threadId", thread_id}, {"turnId", turn_id}, {"item", std::move(item)}}}};
}

}  // namespace quellmar::protocol
