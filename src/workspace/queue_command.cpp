#include "workspace/queue_command.hpp"

namespace quellmar::workspace {

namespace {

// The published text of a change to the page (shared, never copied) and to
// every connected device, in the notification built around it.
void publish(core::EventSink& events, const core::BroadcastSender& device_events, const PublishedSnapshot& published) {
  events.emit_shared(kQueueChangedEvent, published.text);
  // The notification carries the whole queue; with no device connected it
  // would be dropped, so it is not even written. A device that connects
  // meanwhile only sees texts sent after it subscribed anyway.
  if (device_events.receiver_count() == 0) return;
  (void)device_events.send(queue_changed_notification(published));
}

}  // namespace

awaitable<Result<QueueSyncResult>> sync_queue(SharedQueue& shared, core::EventSink& events,
                                              const core::BroadcastSender& device_events, QueueOperation operation) {
  QueueSyncResult result;
  std::optional<PublishedSnapshot> published;
  {
    auto queue = co_await shared.queue.lock();
    auto outcome = queue->apply(std::move(operation), shared.clock());
    if (!outcome) co_return std::move(outcome).take_error();
    // Taken under the lock so that it shows exactly what this operation left.
    result = QueueSyncResult{queue->snapshot(), std::move(outcome->claimed)};
    if (outcome->changed) published = queue->published();
  }
  if (published) publish(events, device_events, *published);
  co_return result;
}

awaitable<void> mark_thread_unread(SharedQueue& shared, core::EventSink& events,
                                   const core::BroadcastSender& device_events, std::string thread_id) {
  PublishedSnapshot published;
  {
    auto queue = co_await shared.queue.lock();
    if (!queue->mark_thread_unread(thread_id)) co_return;
    published = queue->published();
  }
  publish(events, device_events, published);
}

void emit_queue_changed(core::EventSink& events, const QueueSnapshot& snapshot) {
  events.emit_text(kQueueChangedEvent, write_queue_snapshot_json(snapshot));
}

void publish_queue_changed(core::EventSink& events, const core::BroadcastSender& device_events,
                           const QueueSnapshot& snapshot) {
  emit_queue_changed(events, snapshot);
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
  // The page needs the text only: no snapshot of message handles is taken,
  // and the state's text is written once per change (an operation that
  // changes nothing answers with the text already written).
  PublishedSnapshot published;
  MessagePtr claimed;
  bool changed = false;
  {
    auto queue = co_await shared.queue.lock();
    auto outcome = queue->apply(std::move(operation), shared.clock());
    if (!outcome) co_return std::move(outcome).take_error();
    changed = outcome->changed;
    claimed = std::move(outcome->claimed);
    published = queue->published();
  }
  if (changed) publish(events, device_events, published);
  co_return write_sync_answer(published, claimed);
}

}  // namespace quellmar::workspace
