#pragma once
// The thirteen operations that clients (the page, paired devices) run on the
// prompt queue. Their JSON forms live in queue_wire.hpp; what each one does
// lives in PromptQueue::apply.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"

namespace quellmar::workspace {

/// A member that an update keeps as it is, removes, or sets to a value. On
/// the wire: absent keeps, null removes, anything else sets.
template <class T>
struct MemberPatch {
  enum class Action { keep, remove, set };
  Action action = Action::keep;
  T value{};

  [[nodiscard]] static MemberPatch keep() { return {}; }
  [[nodiscard]] static MemberPatch remove() { return {Action::remove, T{}}; }
  [[nodiscard]] static MemberPatch set(T v) { return {Action::set, std::move(v)}; }
  bool operator==(const MemberPatch&) const = default;
};

namespace queue_op {

struct Get {
  bool operator==(const Get&) const = default;
};
struct Enqueue {
  Json message;  // checked only when applied
  bool operator==(const Enqueue&) const = default;
};
struct Update {
  std::string message_id;
  std::string text;
  std::optional<std::vector<Json>> attachments;  // nothing keeps the old ones
  MemberPatch<Json> skill;
  MemberPatch<std::string> collaboration_mode;
  bool operator==(const Update&) const = default;
};
struct Reorder {
  std::string thread_id;
  std::vector<std::string> message_ids;
  bool operator==(const Reorder&) const = default;
};
struct Remove {
  std::string message_id;
  bool operator==(const Remove&) const = default;
};
struct RemoveMany {
  std::vector<std::string> message_ids;
  bool operator==(const RemoveMany&) const = default;
};
struct Acknowledge {
  std::vector<std::string> message_ids;
  bool operator==(const Acknowledge&) const = default;
};
struct RemoveThread {
  std::string thread_id;
  bool operator==(const RemoveThread&) const = default;
};
struct MarkThreadRead {
  std::string thread_id;
  bool operator==(const MarkThreadRead&) const = default;
};
struct Claim {
  std::string thread_id;
  bool operator==(const Claim&) const = default;
};
struct ClaimMessage {
  std::string thread_id;
  std::string message_id;
  bool operator==(const ClaimMessage&) const = default;
};
struct CompleteClaim {
  std::string thread_id;
  std::string message_id;
  bool operator==(const CompleteClaim&) const = default;
};
struct RestoreClaim {
  std::string thread_id;
  std::string message_id;
  bool operator==(const RestoreClaim&) const = default;
};

}  // namespace queue_op

/// One queue operation. The alternatives are in the order of their wire tags
/// (kQueueOperationTags), which is also the order the reader lists them in
/// its "unknown variant" text.
using QueueOperation =
    std::variant<queue_op::Get, queue_op::Enqueue, queue_op::Update, queue_op::Reorder, queue_op::Remove,
                 queue_op::RemoveMany, queue_op::Acknowledge, queue_op::RemoveThread, queue_op::MarkThreadRead,
                 queue_op::Claim, queue_op::ClaimMessage, queue_op::CompleteClaim, queue_op::RestoreClaim>;

inline constexpr std::array<std::string_view, 13> kQueueOperationTags = {
    "get",          "enqueue",        "update", "reorder",      "remove",        "removeMany",   "acknowledge",
    "removeThread", "markThreadRead", "claim",  "claimMessage", "completeClaim", "restoreClaim",
};
static_assert(std::variant_size_v<QueueOperation> == kQueueOperationTags.size());

/// The wire tag of an operation.
[[nodiscard]] inline std::string_view operation_tag(const QueueOperation& operation) {
  return kQueueOperationTags[operation.index()];
}

}  // namespace quellmar::workspace
