#pragma once
// JSON forms of the queue's exchanged types: the operation (read from the
// page and from paired devices), the snapshot and the sync result (written
// to both, and read back from a linked desktop).
//
// Reading uses the strict record reader, so a malformed operation is refused
// with the reader's texts ("missing field `type`", "unknown variant `x`,
// expected one of ...", "invalid type: ..., expected ...").
//
// Snapshots are written by joining the stored messages' ready-made texts, so
// writing one costs a copy of its bytes, not a walk through every value.

#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/shared_text.hpp"
#include "workspace/prompt_queue.hpp"
#include "workspace/queue_operation.hpp"

namespace quellmar::workspace {

/// The event to the page carrying a new snapshot.
inline constexpr std::string_view kQueueChangedEvent = "queue-changed";
/// The notification to paired devices carrying a new snapshot.
inline constexpr std::string_view kQueueChangedMethod = "quellmar/queue/changed";

/// Reads an operation object tagged by its member "type".
[[nodiscard]] Result<QueueOperation> read_queue_operation(const Json& value);

/// The snapshot as JSON text with its members in the order revision,
/// messages, unreadThreadIds (the command's result and the page's event).
[[nodiscard]] std::string write_queue_snapshot_json(const QueueSnapshot& snapshot);
/// The snapshot as a generic JSON object (members ordered by name), as
/// devices receive it. Copies every message.
[[nodiscard]] Json queue_snapshot_to_value(const QueueSnapshot& snapshot);
/// Reads a snapshot: "revision" and "messages" required, "unreadThreadIds"
/// absent reads as empty. Lists keep their order as written.
[[nodiscard]] Result<QueueSnapshot> queue_snapshot_from_value(const Json& value);

/// The command's answer around a published text: {"snapshot": ..., "claimed":
/// message or null}, the same text as write_queue_sync_result_json.
[[nodiscard]] std::string write_sync_answer(const PublishedSnapshot& published, const MessagePtr& claimed);

/// {"snapshot": ..., "claimed": message or null}, compact, in that order.
[[nodiscard]] std::string write_queue_sync_result_json(const QueueSyncResult& result);
/// The same as a record value (for callers that need one rather than text).
[[nodiscard]] OrderedJson queue_sync_result_to_ordered(const QueueSyncResult& result);
/// The same as a generic object, as the device gateway answers with it.
[[nodiscard]] Json queue_sync_result_to_value(const QueueSyncResult& result);
/// Reads a result back: "snapshot" required, "claimed" absent reads as null.
[[nodiscard]] Result<QueueSyncResult> queue_sync_result_from_value(const Json& value);

/// The device notification {"method": "quellmar/queue/changed", "params":
/// {"snapshot": ...}} as compact text, members ordered by name throughout.
[[nodiscard]] std::string queue_changed_notification(const QueueSnapshot& snapshot);
/// The same around a published text's parts, which it shares rather than
/// copies: the devices get it as it is, written from where its pieces lie.
[[nodiscard]] core::SharedText queue_changed_notification(const PublishedSnapshot& published);

}  // namespace quellmar::workspace

namespace quellmar::json {
/// An operation read by read_queue_operation, for records read key by key.
template <>
struct Read<workspace::QueueOperation> {
  static Result<workspace::QueueOperation> read(const Json& v) { return workspace::read_queue_operation(v); }
};
}  // namespace quellmar::json
