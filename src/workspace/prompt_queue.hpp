#pragma once
// The prompt queue of all conversations: prompts waiting to be sent, in one
// list across every thread, with at most one claim (a 30-second lease) per
// thread, the set of threads with an unread result, and a revision number
// that rises with every change.
//
// This is the pure logic: no lock, no clock, no publishing. Callers pass the
// current time in milliseconds, so leases are tested without waiting.
// queue_command.hpp puts it behind the asynchronous mutex and publishes.
//
// Queued messages are immutable once stored and shared by pointer: a
// snapshot or a claim holds the same message object the queue holds, which
// is as good as a deep copy (nobody can change it) and costs a reference
// count instead of a copy of every prompt on every operation.

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "workspace/queue_operation.hpp"

namespace quellmar::workspace {

/// How long a claim holds a thread, in milliseconds.
inline constexpr std::uint64_t kClaimLeaseMs = 30'000;
/// The largest compact JSON text of one queued message, in bytes.
inline constexpr std::size_t kMaxQueuedMessageBytes = 8 * 1024 * 1024;

/// One queued message as the client sent it, with its compact JSON text. The
/// text is made once (the size check needs it anyway) and reused whenever a
/// snapshot is written, so writing a snapshot is copying bytes.
struct QueuedMessage {
  Json value;
  std::string text;
};
using MessagePtr = std::shared_ptr<const QueuedMessage>;

/// Wraps any JSON value as a message, without checking it (a snapshot read
/// from another desktop holds whatever that desktop sent).
[[nodiscard]] MessagePtr make_queued_message(Json value);

/// Checks what the queue requires of a message (text "id", "threadId" and
/// "text", numeric "createdAt", array "attachments", at most 8 MiB of compact
/// JSON) and wraps it. The error is the text the user sees.
[[nodiscard]] Result<MessagePtr> validated_queued_message(Json value);

/// The published state of the queue.
struct QueueSnapshot {
  std::uint64_t revision = 0;
  std::vector<MessagePtr> messages;            // queue order, claimed ones included
  std::vector<std::string> unread_thread_ids;  // ascending byte order
};

/// The published text of one state of the queue: the snapshot object as the
/// page's event and the command's answer carry it ({"revision", "messages",
/// "unreadThreadIds"}), written once per change and shared by everything that
/// sends it. The views point into `text`.
struct PublishedSnapshot {
  std::uint64_t revision = 0;
  std::shared_ptr<const std::string> text;
  std::string_view messages;  // the "messages" array
  std::string_view unread;    // the "unreadThreadIds" array
};

/// The answer to one operation. `claimed` is null unless a claim operation
/// just took a message.
struct QueueSyncResult {
  QueueSnapshot snapshot;
  MessagePtr claimed;
};

/// What applying an operation did. A change has already raised the revision.
struct QueueOutcome {
  bool changed = false;
  MessagePtr claimed;
};

class PromptQueue {
 public:
  PromptQueue() = default;
  /// A queue whose numbering continues after `revision` (a fresh queue
  /// starts at 0).
  explicit PromptQueue(std::uint64_t revision) : revision_(revision) {}

  /// Applies one operation at time `now_ms`. Expired claims are dropped
  /// first, even when the operation then fails; a failure changes nothing
  /// else. A change raises the revision by one (saturating).
  [[nodiscard]] Result<QueueOutcome> apply(QueueOperation operation, std::uint64_t now_ms);

  /// Marks a thread as having an unread result. True, with the revision
  /// raised, when it was not marked yet.
  bool mark_thread_unread(const std::string& thread_id);

  /// The current state; shares the stored messages.
  [[nodiscard]] QueueSnapshot snapshot() const;
  /// The current state as its published text, written on the first call
  /// after a change and shared by every later one until the next change.
  [[nodiscard]] PublishedSnapshot published();

  [[nodiscard]] std::uint64_t revision() const { return revision_; }
  [[nodiscard]] std::size_t size() const { return by_id_.size(); }
  /// Live claims as of the last operation (expired ones linger until the
  /// next operation sweeps them).
  [[nodiscard]] std::size_t claim_count() const { return claims_.size(); }

 private:
  // A message's place in queue order. Places are numbered in the order they
  // were made and kept in one array, so writing the queue out walks
  // contiguous memory; an erased message leaves an empty place behind until
  // the array is compacted.
  using ThreadList = std::list<std::uint64_t>;  // places, in queue order
  static constexpr std::size_t kNotPublished = static_cast<std::size_t>(-1);
  struct Slot {
    std::uint64_t place = 0;
    MessagePtr message;                        // null once erased
    std::string_view text;                     // message->text, kept at hand for writing snapshots
    std::size_t published_at = kNotPublished;  // where `text` stands in the last published text
    ThreadList::iterator in_thread;            // this place in its thread's list
  };
  struct Claim {
    MessagePtr message;
    std::string message_id;
    std::uint64_t claimed_at = 0;
  };

  Result<QueueOutcome> enqueue(queue_op::Enqueue& op);
  Result<QueueOutcome> update(queue_op::Update& op);
  Result<QueueOutcome> reorder(const queue_op::Reorder& op);
  QueueOutcome claim(const std::string& thread_id, const std::string* message_id, std::uint64_t now);
  bool remove_unclaimed(const std::string& id);

  void sweep_expired_claims(std::uint64_t now);
  void drop_claim(const std::string& thread_id);
  [[nodiscard]] bool is_claimed_id(const std::string& id) const { return claimed_ids_.contains(id); }

  Slot& slot(std::uint64_t place);
  void append(MessagePtr message);
  bool erase_id(const std::string& id);
  void erase_slot(Slot& slot);
  void compact_if_sparse();
  void set_message(Slot& slot, MessagePtr message);
  void raise_revision();

  // Queue order across all threads. Ids are unique among queued messages
  // (enqueue drops a known id, nothing else adds one), so each id has one
  // place; each thread keeps its places in queue order.
  std::vector<Slot> order_;  // ascending places
  std::size_t erased_ = 0;   // empty places in order_
  std::uint64_t next_place_ = 0;
  std::unordered_map<std::string, std::uint64_t> by_id_;
  std::unordered_map<std::string, ThreadList> by_thread_;

  std::unordered_map<std::string, Claim> claims_;               // by thread id
  std::set<std::pair<std::uint64_t, std::string>> claim_ages_;  // (claimedAt, thread id)
  std::unordered_map<std::string, std::string> claimed_ids_;    // message id -> thread id

  std::set<std::string> unread_;  // std::string orders by unsigned bytes
  std::uint64_t revision_ = 0;
  // Rises with every change, also once the revision has stopped at its top.
  std::uint64_t changes_ = 0;
  std::size_t text_bytes_ = 0;                  // of every queued message's text
  std::optional<PublishedSnapshot> published_;  // of the state after `published_changes_` changes
  std::uint64_t published_changes_ = 0;
  // What changed since the text was published: when it is one message's
  // text and nobody else holds the published text, the text is patched in
  // place instead of written anew.
  enum class Since { nothing, one_message, more };
  Since since_published_ = Since::nothing;
  std::uint64_t patched_place_ = 0;
  std::size_t patched_at_ = 0;          // where its old text stands in the published text
  std::size_t patched_old_length_ = 0;  // and how long it is
  void changed_more() { since_published_ = Since::more; }
  [[nodiscard]] bool patch_published();
  // The storage of the published text and of the one before it. Once nobody
  // else holds the older one, the next text is written into it: a text of
  // megabytes then costs no fresh pages.
  std::shared_ptr<std::string> current_text_;
  std::shared_ptr<std::string> spare_text_;
};

}  // namespace quellmar::workspace
