// The indexed queue against a plain reference written the slow, obvious way
// (one list, linear scans), over long random runs of every operation. The
// indexes (by id, by thread, claims by age) are where bugs would hide.

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "queue_test_support.hpp"

namespace quellmar::workspace {
namespace {

using namespace testing;

// Runs the indexed PromptQueue and a plain reference side by side and stops at the first
// difference. RandomOperations makes each operation from a seed and the messages now queued; the
// test applies it to both queues with the same clock value, then compares the result and the whole
// snapshot. The reference keeps one list of messages, one claim per thread and a set of unread
// threads, and std::visit picks the run() overload for each operation. A failure names its seed
// and step, so the same build can repeat the run.
std::string member_text(const Json& m, const char* key) { return m.value(key, std::string()); }

// The expected behaviour, with no index to keep in step. A claimed message stays in messages_ and
// the claim holds a copy of it. Operations that take messages away either pass over claimed ones
// or drop the claim as well, so a claim does not outlive its message.
class ReferenceQueue {
 public:
  // An error means the operation was refused. With no error, changed decides whether the revision
  // moves, and claimed holds the message handed out. A default Outcome means that nothing
  // happened.
  struct Outcome {
    std::optional<std::string> error;
    bool changed = false;
    std::optional<Json> claimed;
  };
  static Outcome failed(std::string text) { return {std::move(text), false, std::nullopt}; }
  static Outcome done(bool changed) { return {std::nullopt, changed, std::nullopt}; }

  // Old claims lapse first, so the operation already sees their threads as free. That alone does
  // not move the revision, and an operation that changes something moves it by exactly one.
  Outcome apply(const QueueOperation& operation, std::uint64_t now) {
    for (auto it = claims_.begin(); it != claims_.end();) {
      const auto at = it->second.second;
      // The test now > at has to come first because the times are unsigned: a claim made at
      // 1,000,000 and seen at 995,000 would otherwise get a huge age and lapse. A claim whose age
      // equals the lease is dropped.
      it = (now > at && now - at >= kClaimLeaseMs) ? claims_.erase(it) : std::next(it);
    }
    Outcome out = std::visit([&](const auto& op) { return run(op, now); }, operation);
    if (out.changed && !out.error) ++revision_;
    return out;
  }
  // Does not go through apply(), so no claims lapse here. Marking a thread that is already unread
  // leaves the revision alone.
  void mark_unread(const std::string& thread) {
    if (unread_.insert(thread).second) ++revision_;
  }
  std::vector<Json> messages() const { return messages_; }
  // The set hands out the threads in sorted order, so the real queue's snapshot has to list them
  // sorted too.
  std::vector<std::string> unread() const { return {unread_.begin(), unread_.end()}; }
  std::uint64_t revision() const { return revision_; }

 private:
  bool claimed_id(const std::string& id) const {
    return std::any_of(claims_.begin(), claims_.end(),
                       [&](const auto& c) { return member_text(c.second.first, "id") == id; });
  }
  bool erase_ids(const std::function<bool(const std::string&)>& pred) {
    auto before = messages_.size();
    std::erase_if(messages_, [&](const Json& m) { return pred(member_text(m, "id")); });
    return messages_.size() != before;
  }
  // The checks run in a fixed order, and that order is part of the expected result: a message
  // lacking both "threadId" and "text" is reported for "threadId". Presence is tested before the
  // value is read.
  static std::optional<std::string> invalid(const Json& m) {
    for (const char* key : {"id", "threadId", "text"}) {
      if (!m.is_object() || !m.contains(key) || !m[key].is_string()) return std::string("队列消息缺少 ") + key;
    }
    if (!m.contains("createdAt") || !m["createdAt"].is_number() || !m.contains("attachments") ||
        !m["attachments"].is_array()) {
      return "队列消息格式无效";
    }
    return std::nullopt;
  }

  Outcome run(const queue_op::Get&, std::uint64_t) { return {}; }
  Outcome run(const queue_op::Enqueue& op, std::uint64_t) {
    if (auto e = invalid(op.message)) return failed(*e);
    const auto id = member_text(op.message, "id");
    // An id already queued or claimed, in whatever thread, makes this a silent no-op and not an
    // error, so the same message can be sent twice without harm.
    if (claimed_id(id) ||
        std::any_of(messages_.begin(), messages_.end(), [&](const Json& m) { return member_text(m, "id") == id; })) {
      return {};
    }
    messages_.push_back(op.message);
    return done(true);
  }
  Outcome run(const queue_op::Update& op, std::uint64_t) {
    // A claimed message has been handed out as a copy, so an edit now would make the queue differ
    // from what is being sent.
    if (claimed_id(op.message_id)) return failed("队列任务正在发送，无法编辑");
    for (auto& m : messages_) {
      if (member_text(m, "id") != op.message_id) continue;
      // The edits go into a copy so that it can be compared with the stored message: setting "p1"
      // on a text that is already "p1" counts as no change. Attachments and patches that were not
      // given leave their members as they are.
      Json copy = m;
      copy["text"] = op.text;
      if (op.attachments) copy["attachments"] = *op.attachments;
      if (op.skill.action == MemberPatch<Json>::Action::remove) copy.erase("skill");
      if (op.skill.action == MemberPatch<Json>::Action::set) copy["skill"] = op.skill.value;
      if (op.collaboration_mode.action == MemberPatch<std::string>::Action::remove) copy.erase("collaborationMode");
      if (op.collaboration_mode.action == MemberPatch<std::string>::Action::set) {
        copy["collaborationMode"] = op.collaboration_mode.value;
      }
      if (json::to_text(copy) == json::to_text(m)) return {};
      m = copy;
      return done(true);
    }
    return {};
  }
  Outcome run(const queue_op::Reorder& op, std::uint64_t) {
    if (claims_.contains(op.thread_id)) return failed("队列正在发送，请稍后重试");
    std::vector<std::string> current;
    for (const auto& m : messages_) {
      if (member_text(m, "threadId") == op.thread_id) current.push_back(member_text(m, "id"));
    }
    std::set<std::string> given(op.message_ids.begin(), op.message_ids.end());
    // The given ids must be exactly the thread's ids, each once. For a thread with m1 and m2, the
    // list m1, m1 has the right length but a set of size 1, so it is refused.
    if (given.size() != op.message_ids.size() || op.message_ids.size() != current.size() ||
        given != std::set<std::string>(current.begin(), current.end())) {
      return failed("队列已变化，请重新排序");
    }
    if (op.message_ids == current) return {};
    // All messages are copied out first, because writing straight into the list would overwrite
    // some that are still to be read.
    std::vector<Json> copies;
    for (const auto& id : op.message_ids) {
      copies.push_back(
          *std::find_if(messages_.begin(), messages_.end(), [&](const Json& m) { return member_text(m, "id") == id; }));
    }
    std::size_t next = 0;
    // Only the places held by this thread are refilled. If t1 holds places 0 and 2 and t2 holds
    // place 1, reordering t1 swaps 0 and 2 and leaves place 1 untouched.
    for (auto& m : messages_) {
      if (member_text(m, "threadId") == op.thread_id) m = copies[next++];
    }
    return done(true);
  }
  Outcome run(const queue_op::Remove& op, std::uint64_t) {
    // A claimed message is left alone without an error.
    if (claimed_id(op.message_id)) return {};
    return done(erase_ids([&](const std::string& id) { return id == op.message_id; }));
  }
  Outcome run(const queue_op::RemoveMany& op, std::uint64_t) {
    auto in = [&](const std::string& id) {
      return std::find(op.message_ids.begin(), op.message_ids.end(), id) != op.message_ids.end();
    };
    // Claimed ids in the list are passed over while the others are still removed.
    return done(erase_ids([&](const std::string& id) { return in(id) && !claimed_id(id); }));
  }
  Outcome run(const queue_op::Acknowledge& op, std::uint64_t) {
    auto in = [&](const std::string& id) {
      return std::find(op.message_ids.begin(), op.message_ids.end(), id) != op.message_ids.end();
    };
    // Unlike the two removals above, this takes claimed messages too and then frees their claims.
    bool changed = erase_ids(in);
    std::erase_if(claims_, [&](const auto& c) { return in(member_text(c.second.first, "id")); });
    return done(changed);
  }
  Outcome run(const queue_op::RemoveThread& op, std::uint64_t) {
    auto before = messages_.size();
    std::erase_if(messages_, [&](const Json& m) { return member_text(m, "threadId") == op.thread_id; });
    bool changed = messages_.size() != before;
    // The |= always evaluates its right side, so the unread mark is erased even when messages were
    // already removed. An unread mark alone is enough to count as a change.
    changed |= unread_.erase(op.thread_id) > 0;
    claims_.erase(op.thread_id);
    return done(changed);
  }
  Outcome run(const queue_op::MarkThreadRead& op, std::uint64_t) { return done(unread_.erase(op.thread_id) > 0); }
  // A null id means the first queued message of the thread, otherwise that very message, which
  // must belong to the thread. One live claim blocks the whole thread. Claiming reports no change
  // because the list stays as it was.
  Outcome claim(const std::string& thread, const std::string* id, std::uint64_t now) {
    if (claims_.contains(thread)) return {};
    for (const auto& m : messages_) {
      if (member_text(m, "threadId") == thread && (id == nullptr || member_text(m, "id") == *id)) {
        claims_[thread] = {m, now};
        return {std::nullopt, false, m};
      }
    }
    return {};
  }
  Outcome run(const queue_op::Claim& op, std::uint64_t now) { return claim(op.thread_id, nullptr, now); }
  Outcome run(const queue_op::ClaimMessage& op, std::uint64_t now) { return claim(op.thread_id, &op.message_id, now); }
  Outcome run(const queue_op::CompleteClaim& op, std::uint64_t) {
    auto c = claims_.find(op.thread_id);
    // The id has to match the claim held now, so a late completion, after the claim has lapsed or
    // passed to another message, removes nothing.
    if (c == claims_.end() || member_text(c->second.first, "id") != op.message_id) return {};
    claims_.erase(c);
    return done(erase_ids([&](const std::string& id) { return id == op.message_id; }));
  }
  Outcome run(const queue_op::RestoreClaim& op, std::uint64_t) {
    auto c = claims_.find(op.thread_id);
    // Giving a claim back only frees the thread. The message never left its place, so there is
    // nothing to reinsert and no change to report.
    if (c != claims_.end() && member_text(c->second.first, "id") == op.message_id) claims_.erase(c);
    return {};
  }

  std::vector<Json> messages_;
  // Keyed by thread, which is what limits each thread to one claim. The value is the message copy
  // and the time it was claimed.
  std::map<std::string, std::pair<Json, std::uint64_t>> claims_;
  std::set<std::string> unread_;
  std::uint64_t revision_ = 0;
};

// Draws from small pools, 24 ids and 5 threads, so that repeated ids, busy threads and operations
// on known messages come up often. Ids are not tied to threads, so one id can turn up under
// different threads.
class RandomOperations {
 public:
  explicit RandomOperations(unsigned seed) : rng_(seed) {}

  std::string id() { return "m" + std::to_string(pick(24)); }
  std::string thread() { return "t" + std::to_string(pick(5)); }
  // Gives 0 to n - 1, so n must be at least 1; with 0 the unsigned upper bound would wrap round.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  std::vector<std::string> some_ids() {
    std::vector<std::string> out(pick(4));
    for (auto& i : out) i = id();
    return out;
  }

  // Reorders are mostly built from the thread's real ids so that they
  // succeed often enough to matter.
  std::vector<std::string> thread_ids(const std::vector<Json>& messages, const std::string& thread) {
    std::vector<std::string> out;
    for (const auto& m : messages) {
      if (member_text(m, "threadId") == thread) out.push_back(member_text(m, "id"));
    }
    std::shuffle(out.begin(), out.end(), rng_);
    // About one list in six gets a random last id, which usually makes it a stale order that has
    // to be refused.
    if (pick(6) == 0 && !out.empty()) out.back() = id();
    return out;
  }

  // Mostly a queued message's own thread and id, so that claim operations
  // meet the message they name; sometimes a random pair.
  std::pair<std::string, std::string> thread_and_id(const std::vector<Json>& messages) {
    if (messages.empty() || pick(4) == 0) return {thread(), id()};
    const Json& m = messages[pick(messages.size())];
    return {member_text(m, "threadId"), member_text(m, "id")};
  }

  QueueOperation next(const std::vector<Json>& messages) {
    // The numbers run from 0 to 13, so default stands for 13 alone. Enqueue has two of the
    // fourteen, which helps the queue fill up against the operations that empty it.
    switch (pick(14)) {
      case 0:
        return queue_op::Get{};
      case 1:
      case 2: {
        Json m = message(id(), thread(), "p" + std::to_string(pick(3)));
        // One message in ten lacks a required member, so the refusal is exercised as well.
        if (pick(10) == 0) m.erase("createdAt");
        return queue_op::Enqueue{m};
      }
      case 3: {
        queue_op::Update u{id(), "p" + std::to_string(pick(3)), {}, {}, {}};
        // Covers the three forms that matter: not given, given but empty, and given with one
        // entry.
        if (pick(2)) u.attachments = std::vector<Json>(pick(2), Json{{"name", "f"}});
        if (pick(2)) u.skill = pick(2) ? MemberPatch<Json>::remove() : MemberPatch<Json>::set(Json(pick(2)));
        if (pick(2)) u.collaboration_mode = MemberPatch<std::string>::set("plan");
        return u;
      }
      case 4: {
        auto t = thread();
        return queue_op::Reorder{t, thread_ids(messages, t)};
      }
      case 5:
        return queue_op::Remove{id()};
      case 6:
        return queue_op::RemoveMany{some_ids()};
      case 7:
        return queue_op::Acknowledge{some_ids()};
      case 8:
        return queue_op::RemoveThread{thread()};
      case 9:
        return queue_op::MarkThreadRead{thread()};
      case 10:
        return queue_op::Claim{thread()};
      case 11: {
        auto [t, i] = thread_and_id(messages);
        return queue_op::ClaimMessage{t, i};
      }
      case 12: {
        auto [t, i] = thread_and_id(messages);
        return queue_op::CompleteClaim{t, i};
      }
      default: {
        auto [t, i] = thread_and_id(messages);
        return queue_op::RestoreClaim{t, i};
      }
    }
  }

  // Most steps add less than four seconds. The jump of 30 seconds ages claims quickly, and the
  // step back tests claims that seem to lie in the future; its minimum keeps the unsigned time
  // from going below zero.
  std::uint64_t advance(std::uint64_t now) {
    switch (pick(8)) {
      case 0:
        return now + 30'000;
      case 1:
        return now - std::min<std::uint64_t>(now, 5'000);  // the clock is set back
      default:
        return now + pick(4'000);
    }
  }

 private:
  std::mt19937 rng_;
};

TEST(PromptQueueModel, random_runs_agree_with_a_plain_list_implementation) {
  for (unsigned seed = 1; seed <= 40; ++seed) {
    PromptQueue queue;
    ReferenceQueue reference;
    RandomOperations random(seed);
    std::uint64_t now = 1'000'000;
    for (int step = 0; step < 600; ++step) {
      now = random.advance(now);
      // Marking unread is not a QueueOperation, so it is called directly on both queues. The
      // comparison is skipped here, and a difference would show in the snapshot of a later step.
      if (random.pick(20) == 0) {
        auto t = random.thread();
        queue.mark_thread_unread(t);
        reference.mark_unread(t);
        continue;
      }
      // The reference's messages serve both sides, since every compared step has shown the two
      // lists to be equal.
      QueueOperation op = random.next(reference.messages());
      const auto tag = std::string(operation_tag(op));
      auto expected = reference.apply(op, now);
      // Both queues get the same time, so their claims must lapse at the same step.
      auto actual = queue.apply(op, now);
      SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step) + " " + tag);

      // ASSERT ends the whole test at the first difference; later steps would only compare queues
      // that have already drifted apart.
      ASSERT_EQ(actual.ok(), !expected.error);
      if (!actual.ok()) {
        ASSERT_EQ(actual.error(), *expected.error);
      } else {
        ASSERT_EQ(actual->changed, expected.changed);
        // Whether a message was handed out is compared first, so the pointer is followed only when
        // there is one.
        ASSERT_EQ(actual->claimed != nullptr, expected.claimed.has_value());
        if (expected.claimed) {
          ASSERT_EQ(actual->claimed->value, *expected.claimed);
        }
      }
      const QueueSnapshot snapshot = queue.snapshot();
      ASSERT_EQ(snapshot.revision, reference.revision());
      ASSERT_EQ(snapshot.unread_thread_ids, reference.unread());
      std::vector<Json> values;
      for (const auto& m : snapshot.messages) values.push_back(m->value);
      // The snapshot holds pointers, so the values are collected first; the comparison then covers
      // contents and order across all threads.
      ASSERT_EQ(values, reference.messages());
    }
  }
}

}  // namespace
}  // namespace quellmar::workspace
