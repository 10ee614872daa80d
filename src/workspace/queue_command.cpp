#include "workspace/queue_command.hpp"

namespace quellmar::workspace {

awaitable<Result<QueueSyncResult>> sync_queue(SharedQueue& shared, core::EventSink& events,
                                             const core::BroadcastSender& device_events, QueueOperation operation) {
  QueueSyncResult result;
  bool changed = false;
  {
    auto queue = co_await shared.queue.lock();
    auto outcome = queue->apply(std::move(operation), shared.clock());
    if (!outcome) co_return std::move(outcome).take_error();
    changed = outcome->changed;
    // Taken under the lock so that it shows exactly what this operation left.
    result = QueueSyncResult{queue->snapshot(), std::move(outcome->claimed)};
  }
  if (changed) publish_queue_changed(events, device_events, result.snapshot);
  co_return result;
}

awaitable<void> mark_thread_unread(SharedQueue& shared, core::EventSink& events,
                                   const core::BroadcastSender& device_events, std::string thread_id) {
  QueueSnapshot snapshot;
  {
    auto queue = co_await shared.queue.lock();
    if (!queue->mark_thread_unread(thread_id)) co_return;
    snapshot = queue->snapshot();
  }
  publish_queue_changed(events, device_events, snapshot);
}

void emit_queue_changed(core::EventSink& events, const QueueSnapshot& snapshot) {
  events.emit_text(kQueueChangedEvent, write_queue_snapshot_json(snapshot));
}

void publish_queue_changed(core::EventSink& events, const core::BroadcastSender& device_events,
                           const QueueSnapshot& snapshot) {
  emit_queue_changed(events, snapshot);
  // The notification carries the whole queue; with no device connected it
  // would be dropped, so it is not even written. A device that connects
  // meanwhile only sees texts sent after it subscribed anyway.
  if (device_events.receiver_count() == 0) return;
  (void)device_events.send(queue_changed_notification(snapshot));
}

void show_linked_queue(core::EventSink& events, const Json& snapshot) {
  auto read = queue_snapshot_from_value(snapshot);
  if (read) emit_queue_changed(events, *read);
}

awaitable<Result<std::string>> provider_sync_queue(SharedQueue& shared, core::EventSink& events,
                                                   const core::BroadcastSender& device_events,
                                                   QueueOperation operation) {
  auto result = co_await sync_queue(shared, events, device_events, std::move(operation));
  if (!result) co_return std::move(result).take_error();
  co_return write_queue_sync_result_json(*result);
}

}  // namespace quellmar::workspace
