#include "workspace/prompt_queue.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <limits>
#include <type_traits>
#include <unordered_set>

namespace quellmar::workspace {

namespace {

constexpr std::string_view kMissingMember = "队列消息缺少 ";
constexpr std::string_view kInvalidMessage = "队列消息格式无效";
constexpr std::string_view kMessageTooLarge = "队列消息超过 8 MB 限制";
constexpr std::string_view kEditWhileSending = "队列任务正在发送，无法编辑";
constexpr std::string_view kReorderWhileSending = "队列正在发送，请稍后重试";
constexpr std::string_view kReorderStale = "队列已变化，请重新排序";

// Validated messages always carry both, so callers inside the queue may rely
// on a non-null answer for stored messages.
const std::string* string_member(const Json& message, const char* key) {
  if (!message.is_object()) return nullptr;
  auto it = message.find(key);
  if (it == message.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}
const std::string& id_of(const MessagePtr& message) { return *string_member(message->value, "id"); }
const std::string& thread_of(const MessagePtr& message) { return *string_member(message->value, "threadId"); }

bool lease_expired(std::uint64_t claimed_at, std::uint64_t now) {
  // A claimedAt in the future (the clock was set back) counts as just made.
  return now > claimed_at && now - claimed_at >= kClaimLeaseMs;
}

// Numbers are equal only within one kind: non-negative integers, negative
// integers, or floating-point numbers. nlohmann's own operator== would call
// 1 and 1.0 equal, and an update that turns one into the other is a change.
enum class NumberKind { non_negative, negative, floating };
NumberKind number_kind(const Json& n) {
  if (n.is_number_float()) return NumberKind::floating;
  if (n.is_number_unsigned()) return NumberKind::non_negative;
  return n.get<std::int64_t>() < 0 ? NumberKind::negative : NumberKind::non_negative;
}

bool strictly_equal(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) {
    const NumberKind kind = number_kind(a);
    if (kind != number_kind(b)) return false;
    switch (kind) {
      case NumberKind::floating:
        return a.get<double>() == b.get<double>();
      case NumberKind::negative:
        return a.get<std::int64_t>() == b.get<std::int64_t>();
      case NumberKind::non_negative:
        return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    }
  }
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !strictly_equal(*it, *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!strictly_equal(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

template <class T>
void apply_patch(Json& message, const char* key, MemberPatch<T>& patch) {
  using Action = typename MemberPatch<T>::Action;
  switch (patch.action) {
    case Action::keep:
      break;
    case Action::remove:
      message.erase(key);
      break;
    case Action::set:
      message[key] = std::move(patch.value);
      break;
  }
}

}  // namespace

MessagePtr make_queued_message(Json value) {
  std::string text = json::to_text(value);
  return std::make_shared<const QueuedMessage>(QueuedMessage{std::move(value), std::move(text)});
}

Result<MessagePtr> validated_queued_message(Json value) {
  for (const char* key : {"id", "threadId", "text"}) {
    if (string_member(value, key) == nullptr) return Error{std::string(kMissingMember) + key};
  }
  auto created_at = value.find("createdAt");
  auto attachments = value.find("attachments");
  if (created_at == value.end() || !created_at->is_number() || attachments == value.end() || !attachments->is_array()) {
    return Error{std::string(kInvalidMessage)};
  }
  std::string text = json::to_text(value);
  if (text.size() > kMaxQueuedMessageBytes) return Error{std::string(kMessageTooLarge)};
  return std::make_shared<const QueuedMessage>(QueuedMessage{std::move(value), std::move(text)});
}

Result<QueueOutcome> PromptQueue::apply(QueueOperation operation, std::uint64_t now) {
  sweep_expired_claims(now);
  auto result = std::visit(
      [&](auto& op) -> Result<QueueOutcome> {
        using Op = std::decay_t<decltype(op)>;
        QueueOutcome outcome;
        if constexpr (std::is_same_v<Op, queue_op::Get>) {
          return outcome;
        } else if constexpr (std::is_same_v<Op, queue_op::Enqueue>) {
          return enqueue(op);
        } else if constexpr (std::is_same_v<Op, queue_op::Update>) {
          return update(op);
        } else if constexpr (std::is_same_v<Op, queue_op::Reorder>) {
          return reorder(op);
        } else if constexpr (std::is_same_v<Op, queue_op::Remove>) {
          outcome.changed = remove_unclaimed(op.message_id);
        } else if constexpr (std::is_same_v<Op, queue_op::RemoveMany>) {
          for (const auto& id : op.message_ids) outcome.changed |= remove_unclaimed(id);
        } else if constexpr (std::is_same_v<Op, queue_op::Acknowledge>) {
          // The client has seen these messages through (its turn started), so
          // they go whether a claim still holds them or not.
          for (const auto& id : op.message_ids) outcome.changed |= erase_id(id);
          for (const auto& id : op.message_ids) {
            auto claimed = claimed_ids_.find(id);
            if (claimed != claimed_ids_.end()) drop_claim(std::string(claimed->second));
          }
        } else if constexpr (std::is_same_v<Op, queue_op::RemoveThread>) {
          auto thread = by_thread_.find(op.thread_id);
          if (thread != by_thread_.end()) {
            // Erasing the last place of a thread drops the thread's list.
            while (by_thread_.contains(op.thread_id)) erase_slot(slot(by_thread_.at(op.thread_id).front()));
            outcome.changed = true;
          }
          if (unread_.erase(op.thread_id) > 0) {
            outcome.changed = true;
            changed_more();
          }
          drop_claim(op.thread_id);
        } else if constexpr (std::is_same_v<Op, queue_op::MarkThreadRead>) {
          outcome.changed = unread_.erase(op.thread_id) > 0;
          if (outcome.changed) changed_more();
        } else if constexpr (std::is_same_v<Op, queue_op::Claim>) {
          return claim(op.thread_id, nullptr, now);
        } else if constexpr (std::is_same_v<Op, queue_op::ClaimMessage>) {
          return claim(op.thread_id, &op.message_id, now);
        } else if constexpr (std::is_same_v<Op, queue_op::CompleteClaim> ||
                             std::is_same_v<Op, queue_op::RestoreClaim>) {
          auto held = claims_.find(op.thread_id);
          if (held == claims_.end() || held->second.message_id != op.message_id) return outcome;
          drop_claim(op.thread_id);
          if constexpr (std::is_same_v<Op, queue_op::CompleteClaim>) outcome.changed = erase_id(op.message_id);
        } else {
          static_assert(!sizeof(Op), "every operation is handled");
        }
        if (outcome.changed) raise_revision();
        return outcome;
      },
      operation);
  compact_if_sparse();
  return result;
}

Result<QueueOutcome> PromptQueue::enqueue(queue_op::Enqueue& op) {
  auto checked = validated_queued_message(std::move(op.message));
  if (!checked) return std::move(checked).take_error();
  // A known id is a retry of a message we already hold (or are sending):
  // keeping the first copy makes enqueue safe to repeat.
  const std::string& id = id_of(*checked);
  if (by_id_.contains(id) || is_claimed_id(id)) return QueueOutcome{};
  append(std::move(checked).value());
  raise_revision();
  return QueueOutcome{true, nullptr};
}

Result<QueueOutcome> PromptQueue::update(queue_op::Update& op) {
  if (is_claimed_id(op.message_id)) return Error{std::string(kEditWhileSending)};
  auto found = by_id_.find(op.message_id);
  if (found == by_id_.end()) return QueueOutcome{};
  Slot& place = slot(found->second);

  Json copy = place.message->value;
  if (!copy.is_object()) return Error{std::string(kInvalidMessage)};
  copy["text"] = std::move(op.text);
  if (op.attachments) copy["attachments"] = Json(std::move(*op.attachments));
  apply_patch(copy, "skill", op.skill);
  apply_patch(copy, "collaborationMode", op.collaboration_mode);

  auto checked = validated_queued_message(std::move(copy));
  if (!checked) return std::move(checked).take_error();
  if (strictly_equal(checked->get()->value, place.message->value)) return QueueOutcome{};
  // "id" and "threadId" were not touched, so the indexes stay valid.
  set_message(place, std::move(checked).value());
  raise_revision();
  return QueueOutcome{true, nullptr};
}

Result<QueueOutcome> PromptQueue::reorder(const queue_op::Reorder& op) {
  if (claims_.contains(op.thread_id)) return Error{std::string(kReorderWhileSending)};

  static const ThreadList kNoPlaces;
  auto thread = by_thread_.find(op.thread_id);
  const ThreadList& places = thread == by_thread_.end() ? kNoPlaces : thread->second;

  // The client must name exactly the thread's current messages; anything
  // else means it reordered a list that has changed under it since.
  if (op.message_ids.size() != places.size()) return Error{std::string(kReorderStale)};
  std::unordered_set<std::string_view> seen;
  seen.reserve(op.message_ids.size());
  bool same_order = true;
  auto current = places.begin();
  for (const auto& id : op.message_ids) {
    auto found = by_id_.find(id);
    if (found == by_id_.end() || thread_of(slot(found->second).message) != op.thread_id || !seen.insert(id).second) {
      return Error{std::string(kReorderStale)};
    }
    same_order = same_order && *current == found->second;
    ++current;
  }
  if (same_order) return QueueOutcome{};

  // The thread keeps the slots it occupies in the whole queue; only which of
  // its messages sits in which slot changes. Other threads do not move.
  std::vector<MessagePtr> reordered;
  reordered.reserve(op.message_ids.size());
  for (const auto& id : op.message_ids) reordered.push_back(slot(by_id_.at(id)).message);
  auto next = places.begin();
  for (auto& message : reordered) {
    Slot& place = slot(*next++);
    set_message(place, std::move(message));
    by_id_[id_of(place.message)] = place.place;
  }
  raise_revision();
  return QueueOutcome{true, nullptr};
}

QueueOutcome PromptQueue::claim(const std::string& thread_id, const std::string* message_id, std::uint64_t now) {
  // Claims never count as changes: they are not part of the snapshot, and
  // publishing a lease would only wake every receiver for nothing.
  if (claims_.contains(thread_id)) return {};
  MessagePtr chosen;
  if (message_id != nullptr) {
    auto found = by_id_.find(*message_id);
    if (found != by_id_.end() && thread_of(slot(found->second).message) == thread_id) {
      chosen = slot(found->second).message;
    }
  } else {
    auto thread = by_thread_.find(thread_id);
    if (thread != by_thread_.end()) chosen = slot(thread->second.front()).message;
  }
  if (!chosen) return {};

  const std::string& id = id_of(chosen);
  // Stored ids are unique and a claimed message cannot be re-added or
  // edited, so no other claim can hold this id.
  assert(!claimed_ids_.contains(id));
  claims_.emplace(thread_id, Claim{chosen, id, now});
  claim_ages_.emplace(now, thread_id);
  claimed_ids_.emplace(id, thread_id);
  return {false, std::move(chosen)};
}

bool PromptQueue::remove_unclaimed(const std::string& id) {
  // A message being sent stays; the sender completes or restores it.
  if (is_claimed_id(id)) return false;
  return erase_id(id);
}

void PromptQueue::sweep_expired_claims(std::uint64_t now) {
  // Oldest first, so the expired claims are a prefix of claim_ages_.
  while (!claim_ages_.empty() && lease_expired(claim_ages_.begin()->first, now)) {
    drop_claim(std::string(claim_ages_.begin()->second));
  }
}

void PromptQueue::drop_claim(const std::string& thread_id) {
  auto held = claims_.find(thread_id);
  if (held == claims_.end()) return;
  claim_ages_.erase({held->second.claimed_at, thread_id});
  claimed_ids_.erase(held->second.message_id);
  claims_.erase(held);
}

PromptQueue::Slot& PromptQueue::slot(std::uint64_t place) {
  auto found =
      std::lower_bound(order_.begin(), order_.end(), place, [](const Slot& s, std::uint64_t p) { return s.place < p; });
  assert(found != order_.end() && found->place == place && found->message);
  return *found;
}

void PromptQueue::append(MessagePtr message) {
  const std::string& id = id_of(message);
  const std::string& thread = thread_of(message);
  const std::uint64_t place = next_place_++;
  ThreadList& places = by_thread_[thread];
  places.push_back(place);
  text_bytes_ += message->text.size();
  const std::string_view text = message->text;
  by_id_.emplace(id, place);
  changed_more();
  order_.push_back(Slot{place, std::move(message), text, kNotPublished, std::prev(places.end())});
}

bool PromptQueue::erase_id(const std::string& id) {
  auto found = by_id_.find(id);
  if (found == by_id_.end()) return false;
  erase_slot(slot(found->second));
  return true;
}

void PromptQueue::erase_slot(Slot& place) {
  auto thread = by_thread_.find(thread_of(place.message));
  thread->second.erase(place.in_thread);
  if (thread->second.empty()) by_thread_.erase(thread);
  by_id_.erase(id_of(place.message));
  text_bytes_ -= place.text.size();
  changed_more();
  place.message.reset();
  place.text = {};
  ++erased_;
}

void PromptQueue::compact_if_sparse() {
  // Empty places are dropped once they are the majority, so a walk costs at
  // most twice the live messages and the dropping is paid for by the erases.
  if (erased_ < 64 || erased_ * 2 < order_.size()) return;
  std::erase_if(order_, [](const Slot& s) { return !s.message; });
  erased_ = 0;
}

void PromptQueue::set_message(Slot& place, MessagePtr message) {
  if (since_published_ == Since::nothing && place.published_at != kNotPublished) {
    since_published_ = Since::one_message;
    patched_place_ = place.place;
    patched_at_ = place.published_at;
    patched_old_length_ = place.text.size();
  } else {
    changed_more();
  }
  text_bytes_ = text_bytes_ - place.text.size() + message->text.size();
  place.text = message->text;
  place.published_at = kNotPublished;
  place.message = std::move(message);
}

bool PromptQueue::mark_thread_unread(const std::string& thread_id) {
  if (!unread_.insert(thread_id).second) return false;
  changed_more();
  raise_revision();
  return true;
}

bool PromptQueue::patch_published() {
  // Held only by published_ and current_text_: nobody else can see a change.
  if (!published_ || since_published_ != Since::one_message || current_text_.use_count() != 2) return false;
  std::atomic_thread_fence(std::memory_order_acquire);
  std::string& out = *current_text_;
  const std::size_t messages_at = static_cast<std::size_t>(published_->messages.data() - out.data());
  const std::size_t messages_length = published_->messages.size();
  const std::size_t unread_at = static_cast<std::size_t>(published_->unread.data() - out.data());
  const std::size_t unread_length = published_->unread.size();

  Slot& changed = slot(patched_place_);
  out.replace(patched_at_, patched_old_length_, changed.text);
  std::string prefix = R"({"revision":)" + std::to_string(revision_) + R"(,"messages":)";
  out.replace(0, messages_at, prefix);
  // Every message after the changed one moved by its growth, every one by
  // the prefix's.
  const auto grown =
      static_cast<std::ptrdiff_t>(changed.text.size()) - static_cast<std::ptrdiff_t>(patched_old_length_);
  const auto shift = static_cast<std::ptrdiff_t>(prefix.size()) - static_cast<std::ptrdiff_t>(messages_at);
  for (Slot& place : order_) {
    if (!place.message || place.published_at == kNotPublished) continue;
    std::ptrdiff_t at = static_cast<std::ptrdiff_t>(place.published_at) + shift;
    if (place.published_at > patched_at_) at += grown;
    place.published_at = static_cast<std::size_t>(at);
  }
  changed.published_at = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(patched_at_) + shift);

  const std::string_view all = out;
  published_->revision = revision_;
  published_->messages = all.substr(static_cast<std::size_t>(static_cast<std::ptrdiff_t>(messages_at) + shift),
                                    static_cast<std::size_t>(static_cast<std::ptrdiff_t>(messages_length) + grown));
  published_->unread =
      all.substr(static_cast<std::size_t>(static_cast<std::ptrdiff_t>(unread_at) + shift + grown), unread_length);
  return true;
}

PublishedSnapshot PromptQueue::published() {
  if (published_ && published_changes_ == changes_) return *published_;
  if (patch_published()) {
    since_published_ = Since::nothing;
    published_changes_ = changes_;
    return *published_;
  }
  since_published_ = Since::nothing;
  // Most changes touch a few messages: the texts of the others are copied
  // from the previous text in runs (each message remembers where it stood
  // there) rather than gathered one by one from wherever they live.
  const std::string* previous = published_ ? published_->text.get() : nullptr;
  const std::size_t needed = 96 + text_bytes_ + by_id_.size() + unread_.size() * 8;
  std::shared_ptr<std::string> text;
  // A spare far larger than the queue has become is let go instead.
  if (spare_text_ && spare_text_.use_count() == 1 && spare_text_->capacity() <= 2 * needed + 4096) {
    // The last holder elsewhere has let go; its reads happened before.
    std::atomic_thread_fence(std::memory_order_acquire);
    text = std::move(spare_text_);
    text->clear();
  } else {
    text = std::make_shared<std::string>();
  }
  std::string& out = *text;
  out.reserve(needed);
  out += R"({"revision":)";
  out += std::to_string(revision_);
  out += R"(,"messages":[)";
  const std::size_t messages_at = out.size() - 1;
  std::size_t run_from = 0, run_to = 0;  // a run of `previous` not yet copied
  auto flush = [&] {
    if (run_to > run_from) out.append(*previous, run_from, run_to - run_from);
    run_from = run_to = 0;
  };
  bool first = true;
  for (Slot& node : order_) {
    if (!node.message) continue;
    const bool comma = !first;
    first = false;
    const std::size_t length = node.text.size();
    if (previous != nullptr && node.published_at != kNotPublished) {
      const std::size_t at = node.published_at;
      // In the previous text a comma separates this message from the one
      // that stood before it there: when that one was just copied, the run
      // simply goes on, comma included.
      if (!(comma && run_to > run_from && run_to + 1 == at)) {
        flush();
        if (comma) out += ',';
        run_from = at;
      }
      run_to = at + length;
      node.published_at = out.size() + (run_to - run_from) - length;
      continue;
    }
    flush();
    if (comma) out += ',';
    node.published_at = out.size();
    out += node.text;
  }
  flush();
  out += ']';
  const std::size_t messages_end = out.size();
  out += R"(,"unreadThreadIds":[)";
  const std::size_t unread_at = out.size() - 1;
  first = true;
  for (const auto& id : unread_) {
    if (!first) out += ',';
    first = false;
    out += json::to_text(Json(id));
  }
  out += ']';
  const std::size_t unread_end = out.size();
  out += '}';

  PublishedSnapshot published;
  published.revision = revision_;
  const std::string_view all = out;
  published.messages = all.substr(messages_at, messages_end - messages_at);
  published.unread = all.substr(unread_at, unread_end - unread_at);
  published.text = text;
  spare_text_ = std::move(current_text_);
  current_text_ = std::move(text);
  published_ = std::move(published);
  published_changes_ = changes_;
  return *published_;
}

void PromptQueue::raise_revision() {
  ++changes_;
  // Receivers drop any snapshot whose revision is not above the last one they
  // applied; at the top the number stays, and later changes still publish.
  if (revision_ != std::numeric_limits<std::uint64_t>::max()) ++revision_;
}

QueueSnapshot PromptQueue::snapshot() const {
  QueueSnapshot snapshot;
  snapshot.revision = revision_;
  snapshot.messages.reserve(by_id_.size());
  for (const Slot& place : order_) {
    if (place.message) snapshot.messages.push_back(place.message);
  }
  snapshot.unread_thread_ids.assign(unread_.begin(), unread_.end());
  return snapshot;
}

}  // namespace quellmar::workspace
