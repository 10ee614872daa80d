#pragma once
// The shared prompt queue and the only two ways into it: running an
// operation (the page's command, a device's queue method) and marking a
// thread unread (the agent-message pump). Both take the queue's lock,
// apply, take the snapshot under the lock, release it, and only then publish
// the change to the page ("queue-changed") and to paired devices
// ("quellmar/queue/changed").
//
// Because publishing happens outside the lock, two close changes may reach a
// receiver in the opposite order. Every change raises the revision, and a
// receiver (the page, a device) applies a snapshot only when its revision is
// greater than the last one it applied, and so always ends on the newest.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/channel.hpp"
#include "core/clock.hpp"
#include "core/events.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "workspace/prompt_queue.hpp"
#include "workspace/queue_wire.hpp"

namespace quellmar::workspace {

/// The one prompt queue of the process behind its asynchronous mutex.
/// AppState and the device gateway hold it through a shared pointer.
struct SharedQueue {
  using Clock = std::function<std::uint64_t()>;

  /// `clock` gives milliseconds since the epoch; tests pass their own.
  explicit SharedQueue(Clock clock = &now_ms) : clock(std::move(clock)) {}

  core::Locked<PromptQueue> queue;
  Clock clock;
};

/// Applies one operation and, when it changed the queue, publishes the new
/// snapshot (after the lock is released). Queue refusals come back as the
/// error text, with nothing published.
awaitable<Result<QueueSyncResult>> sync_queue(SharedQueue& shared, core::EventSink& events,
                                              const core::BroadcastSender& device_events, QueueOperation operation);

/// Marks a thread unread; publishes only when it was not marked yet.
awaitable<void> mark_thread_unread(SharedQueue& shared, core::EventSink& events,
                                   const core::BroadcastSender& device_events, std::string thread_id);

/// Publishes a snapshot to the page and to every paired device. No device
/// connected is not an error. Never call it with the queue's lock held.
void publish_queue_changed(core::EventSink& events, const core::BroadcastSender& device_events,
                           const QueueSnapshot& snapshot);

/// The page's half of publishing, also used to show a linked desktop's
/// snapshot (which must not go on to devices).
void emit_queue_changed(core::EventSink& events, const QueueSnapshot& snapshot);

/// Shows a linked desktop's queue on the page: `snapshot` is the raw member
/// of its "quellmar/queue/changed" notification. Nothing is shown when it
/// does not read as a snapshot, and nothing ever goes on to devices (they
/// receive the linked desktop's notification itself).
void show_linked_queue(core::EventSink& events, const Json& snapshot);

/// The body of the page's command once its argument has been read: runs the
/// operation and answers the QueueSyncResult as JSON text ({snapshot:
/// {revision, messages, unreadThreadIds}, claimed}), written directly since a
/// large queue costs far more as a value tree. Queue refusals come back as
/// the queue's texts, unchanged.
awaitable<Result<std::string>> provider_sync_queue(SharedQueue& shared, core::EventSink& events,
                                                   const core::BroadcastSender& device_events,
                                                   QueueOperation operation);

}  // namespace quellmar::workspace
