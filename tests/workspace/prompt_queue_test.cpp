// The queue's rules, driven synchronously with explicit times.

#include <limits>

#include <gtest/gtest.h>

#include "queue_test_support.hpp"

namespace quellmar::workspace {
namespace {

using namespace testing;
using V = std::vector<std::string>;
// Exercises the prompt queue as a state machine. Operations go in through apply with a
// caller-supplied time in milliseconds, mostly by way of the applied and refused helpers, and the
// tests then read back the order, revision and claims. Two kinds of state are kept apart
// throughout: messages and unread marks, whose changes raise the revision, and claims, which are
// timed leases that block a thread without counting as changes. Since time is an argument, lease
// expiry is tested to the millisecond without sleeping. Helper calls that pass no time run at
// 1'000'000, so claims made that way stay live for the whole test.
constexpr std::uint64_t T0 = 1'000'000;

// Builds a queue through real enqueues, so a queue of n distinct ids starts at revision n. The
// revision numbers expected further down count from there: three pairs give 3, and the first
// change after that gives 4.
PromptQueue queue_of(const std::vector<std::pair<std::string, std::string>>& id_thread) {
  PromptQueue q;
  for (const auto& [id, thread] : id_thread) applied(q, queue_op::Enqueue{message(id, thread)});
  return q;
}

// The queue is one list across threads: a2 lands behind b1 and is not grouped with a1. Three
// accepted enqueues take the revision from 0 to 3.
TEST(PromptQueue, enqueue_appends_in_arrival_order_and_every_change_raises_the_revision_by_one) {
  PromptQueue q;
  EXPECT_EQ(q.revision(), 0u);
  EXPECT_TRUE(applied(q, queue_op::Enqueue{message("a1", "A")}).changed);
  EXPECT_TRUE(applied(q, queue_op::Enqueue{message("b1", "B")}).changed);
  EXPECT_TRUE(applied(q, queue_op::Enqueue{message("a2", "A")}).changed);
  EXPECT_EQ(ids(q), (V{"a1", "b1", "a2"}));
  EXPECT_EQ(q.revision(), 3u);
  // Members the queue does not know are kept as sent.
  EXPECT_EQ(q.snapshot().messages[0]->value["provider"], "codex");
}

// Ids are unique over the whole queue, not per thread, so a1 sent for thread B is still a
// duplicate. A duplicate succeeds with changed false instead of failing, which lets a sender
// repeat an enqueue. The stored text stays "prompt", not "other", and the revision stays 1.
TEST(PromptQueue, enqueue_of_a_known_id_is_dropped_without_change_even_from_another_thread_or_while_claimed) {
  PromptQueue q = queue_of({{"a1", "A"}});
  EXPECT_FALSE(applied(q, queue_op::Enqueue{message("a1", "B", "other")}).changed);
  applied(q, queue_op::Claim{"A"});
  EXPECT_FALSE(applied(q, queue_op::Enqueue{message("a1", "A")}).changed);
  EXPECT_EQ(ids(q), (V{"a1"}));
  EXPECT_EQ(q.snapshot().messages[0]->value["text"], "prompt");
  EXPECT_EQ(q.revision(), 1u);
}

TEST(PromptQueue, invalid_messages_are_refused_and_change_nothing) {
  // Both helpers start from a valid message and spoil one member, so a refusal can be traced to
  // that member alone.
  auto without = [](const char* key) {
    Json m = message("x", "X");
    m.erase(key);
    return m;
  };
  auto with = [](const char* key, Json value) {
    Json m = message("x", "X");
    m[key] = std::move(value);
    return m;
  };
  // A member of the wrong type counts as absent for id and text: 7 as id and null as text give the
  // same error as a missing member. The array case holds a perfectly valid message, showing that
  // the outer value itself must be an object. Faults in createdAt and attachments share one
  // general format error, and a numeric string is not accepted as createdAt.
  const struct {
    Json message;
    std::string error;
  } cases[] = {
      {Json::array({message("x", "X")}), "队列消息缺少 id"},
      {Json("text"), "队列消息缺少 id"},
      {without("id"), "队列消息缺少 id"},
      {with("id", 7), "队列消息缺少 id"},
      {without("threadId"), "队列消息缺少 threadId"},
      {with("text", nullptr), "队列消息缺少 text"},
      {without("createdAt"), "队列消息格式无效"},
      {with("createdAt", "1700000000000"), "队列消息格式无效"},
      {without("attachments"), "队列消息格式无效"},
      {with("attachments", Json::object()), "队列消息格式无效"},
  };
  // One queue serves the whole table, so the closing checks on ids and revision cover any trace a
  // refused message might have left behind.
  PromptQueue q = queue_of({{"a1", "A"}});
  for (const auto& c : cases) {
    EXPECT_EQ(refused(q, queue_op::Enqueue{c.message}), c.error) << c.message.dump();
  }
  EXPECT_EQ(ids(q), (V{"a1"}));
  EXPECT_EQ(q.revision(), 1u);
}

TEST(PromptQueue, a_message_of_exactly8_mi_b_is_accepted_and_one_byte_more_is_refused) {
  Json base = message("big", "A", "");
  // The base text already contains the empty string's two quotes, and x needs no escaping, so
  // adding room characters adds exactly room bytes. The limit therefore applies to the serialized
  // message, not to its text member alone.
  const std::size_t room = kMaxQueuedMessageBytes - json::to_text(base).size();
  Json exact = base;
  exact["text"] = std::string(room, 'x');
  // Pins the limit to 8 * 1024 * 1024 bytes. Without this literal the test would follow any change
  // to the constant and still pass.
  ASSERT_EQ(json::to_text(exact).size(), 8'388'608u);
  Json over = base;
  over["text"] = std::string(room + 1, 'x');

  // The oversized message goes first and has the same id as the exact one. Had the refusal left
  // the id registered, the second enqueue would be dropped as a duplicate and report no change.
  PromptQueue q;
  EXPECT_EQ(refused(q, queue_op::Enqueue{over}), "队列消息超过 8 MB 限制");
  EXPECT_TRUE(applied(q, queue_op::Enqueue{exact}).changed);
  // Growing the stored message past the limit through an update is refused too.
  EXPECT_EQ(refused(q, queue_op::Update{"big", std::string(room + 1, 'y'), {}, {}, {}}), "队列消息超过 8 MB 限制");
}

// Each optional member has three cases: left alone, removed, or set. The test walks through them
// on one message, so each step starts from the result of the step before.
TEST(PromptQueue, update_sets_text_and_keeps_removes_or_sets_the_optional_members) {
  PromptQueue q;
  Json m = message("a1", "A");
  m["skill"] = Json{{"name", "review"}};
  m["collaborationMode"] = "plan";
  m["attachments"] = Json::array({Json{{"name", "a.png"}}});
  applied(q, queue_op::Enqueue{m});

  // Takes a fresh snapshot on each call and returns a copy of the value, so every check sees the
  // state after the latest update.
  auto stored = [&] { return q.snapshot().messages.at(0)->value; };

  // Absent attachments / skill / mode keep them.
  EXPECT_TRUE(applied(q, queue_op::Update{"a1", "new text", std::nullopt, {}, {}}).changed);
  EXPECT_EQ(stored()["text"], "new text");
  EXPECT_EQ(stored()["attachments"].size(), 1u);
  EXPECT_EQ(stored()["skill"]["name"], "review");
  EXPECT_EQ(stored()["collaborationMode"], "plan");

  // An empty list empties the attachments; null-like patches remove members.
  applied(q, queue_op::Update{"a1", "new text", std::vector<Json>{}, MemberPatch<Json>::remove(),
                              MemberPatch<std::string>::remove()});
  EXPECT_EQ(stored()["attachments"], Json::array());
  EXPECT_FALSE(stored().contains("skill"));
  EXPECT_FALSE(stored().contains("collaborationMode"));

  // The bare {} for attachments means "not given" and keeps the list, unlike the engaged empty
  // vector in the previous update, which clears it.
  applied(
      q,
      queue_op::Update{
          "a1", "new text", {}, MemberPatch<Json>::set(Json{{"name", "x"}}), MemberPatch<std::string>::set("default")});
  EXPECT_EQ(stored()["skill"]["name"], "x");
  EXPECT_EQ(stored()["collaborationMode"], "default");
  EXPECT_EQ(stored()["id"], "a1");
  // One enqueue and three updates. The last two repeat the same text and still count, because
  // other members changed.
  EXPECT_EQ(q.revision(), 4u);
}

// The update passes an engaged but empty attachment list and the text already stored, so the
// comparison is by content, not by which fields were given. An unknown id is a quiet no-change,
// since the message may already have been sent or removed.
TEST(PromptQueue, update_that_changes_nothing_or_names_an_unknown_id_is_no_change) {
  PromptQueue q = queue_of({{"a1", "A"}});
  EXPECT_FALSE(applied(q, queue_op::Update{"a1", "prompt", std::vector<Json>{}, {}, {}}).changed);
  EXPECT_FALSE(applied(q, queue_op::Update{"zz", "text", {}, {}, {}}).changed);
  EXPECT_EQ(q.revision(), 1u);
}

// With nlohmann::json, 1 == 1.0 is true, so an update judged by plain equality would be dropped
// and the stored number would keep its integer form. The second identical update shows that a
// float compared with the same float is still no change.
TEST(PromptQueue, update_compares_numbers_by_kind_so_one_and_one_point_zero_differ) {
  PromptQueue q;
  Json m = message("a1", "A");
  m["skill"] = Json{{"level", 1}};
  applied(q, queue_op::Enqueue{m});
  EXPECT_TRUE(
      applied(q, queue_op::Update{"a1", "prompt", {}, MemberPatch<Json>::set(Json{{"level", 1.0}}), {}}).changed);
  EXPECT_TRUE(q.snapshot().messages[0]->value["skill"]["level"].is_number_float());
  EXPECT_FALSE(
      applied(q, queue_op::Update{"a1", "prompt", {}, MemberPatch<Json>::set(Json{{"level", 1.0}}), {}}).changed);
}

// Unlike Remove, which skips a claimed message silently, Update reports an error, so the caller
// learns that the edit did not take effect.
TEST(PromptQueue, update_of_a_claimed_message_is_refused) {
  PromptQueue q = queue_of({{"a1", "A"}});
  applied(q, queue_op::Claim{"A"});
  EXPECT_EQ(refused(q, queue_op::Update{"a1", "edited", {}, {}, {}}), "队列任务正在发送，无法编辑");
  EXPECT_EQ(q.snapshot().messages[0]->value["text"], "prompt");
}

// Thread A owns positions 0, 2 and 4. Its new order a3, a1, a2 is poured into those positions,
// giving a3 b1 a1 b2 a2, while B keeps positions 1 and 3. The whole reorder costs one revision, 5
// to 6.
TEST(PromptQueue, reorder_refills_the_threads_slots_and_leaves_other_threads_in_place) {
  PromptQueue q = queue_of({{"a1", "A"}, {"b1", "B"}, {"a2", "A"}, {"b2", "B"}, {"a3", "A"}});
  EXPECT_TRUE(applied(q, queue_op::Reorder{"A", {"a3", "a1", "a2"}}).changed);
  EXPECT_EQ(ids(q), (V{"a3", "b1", "a1", "b2", "a2"}));
  EXPECT_EQ(q.revision(), 6u);

  // The new order is what later operations see.
  EXPECT_EQ(claimed_id(applied(q, queue_op::Claim{"A"})), "a3");
  // Completing a3 and removing a2 shifts the remaining positions, so the reorder of B that follows
  // must work from the current slots 0 and 2, not from remembered ones.
  applied(q, queue_op::CompleteClaim{"A", "a3"});
  applied(q, queue_op::Remove{"a2"});
  EXPECT_EQ(ids(q), (V{"b1", "a1", "b2"}));
  EXPECT_TRUE(applied(q, queue_op::Reorder{"B", {"b2", "b1"}}).changed);
  EXPECT_EQ(ids(q), (V{"b2", "a1", "b1"}));
}

TEST(PromptQueue, reorder_refuses_a_list_that_is_not_exactly_the_threads_messages) {
  PromptQueue q = queue_of({{"a", "A"}, {"b", "A"}, {"c", "C"}});
  // The list must be a permutation of the thread's current ids. {"a", "a"}, {"a", "c"} and {"a",
  // "x"} have the right length of two, so a check on length alone would let them through; c exists
  // but belongs to thread C.
  const std::vector<std::vector<std::string>> stale = {
      {"a", "a"}, {"a"}, {"a", "b", "x"}, {"a", "c"}, {"a", "x"}, {},
  };
  for (const auto& list : stale) {
    EXPECT_EQ(refused(q, queue_op::Reorder{"A", list}), "队列已变化，请重新排序") << list.size();
  }
  // Naming the current order is valid but changes nothing. The same rule covers a thread without
  // messages: an empty list matches it, and any id does not.
  EXPECT_FALSE(applied(q, queue_op::Reorder{"A", {"a", "b"}}).changed);
  EXPECT_FALSE(applied(q, queue_op::Reorder{"Empty", {}}).changed);
  EXPECT_EQ(refused(q, queue_op::Reorder{"Empty", {"a"}}), "队列已变化，请重新排序");
  EXPECT_EQ(ids(q), (V{"a", "b", "c"}));
  EXPECT_EQ(q.revision(), 3u);
}

// The list is a correct permutation, so the refusal can come from the claim alone. The claim locks
// the order of the whole thread, not just the position of the message being sent.
TEST(PromptQueue, reorder_of_a_thread_with_a_live_claim_is_refused) {
  PromptQueue q = queue_of({{"a", "A"}, {"b", "A"}});
  applied(q, queue_op::Claim{"A"});
  EXPECT_EQ(refused(q, queue_op::Reorder{"A", {"b", "a"}}), "队列正在发送，请稍后重试");
}

// RemoveMany works per id: it drops a2 and b2, skips the claimed a1 and ignores the unknown one.
// Four enqueues, the removal of b1 and this batch make revision 6, so a batch counts once however
// many messages it takes.
TEST(PromptQueue, remove_and_remove_many_spare_claimed_messages_without_an_error) {
  PromptQueue q = queue_of({{"a1", "A"}, {"a2", "A"}, {"b1", "B"}, {"b2", "B"}});
  applied(q, queue_op::Claim{"A"});
  EXPECT_FALSE(applied(q, queue_op::Remove{"a1"}).changed);
  EXPECT_FALSE(applied(q, queue_op::Remove{"nope"}).changed);
  EXPECT_TRUE(applied(q, queue_op::Remove{"b1"}).changed);
  EXPECT_TRUE(applied(q, queue_op::RemoveMany{{"a1", "a2", "b2", "nope"}}).changed);
  EXPECT_EQ(ids(q), (V{"a1"}));
  EXPECT_EQ(q.claim_count(), 1u);
  EXPECT_FALSE(applied(q, queue_op::RemoveMany{{"a1"}}).changed);
  EXPECT_EQ(q.revision(), 6u);
}

// Acknowledge removes a message even while it is claimed, where Remove would spare it. The claim
// must go with the message; if it stayed, thread A would be blocked until the lease ran out and
// the next Claim could not return a2.
TEST(PromptQueue, acknowledge_removes_claimed_messages_and_their_claims) {
  PromptQueue q = queue_of({{"a1", "A"}, {"a2", "A"}});
  applied(q, queue_op::Claim{"A"});
  EXPECT_TRUE(applied(q, queue_op::Acknowledge{{"a1"}}).changed);
  EXPECT_EQ(ids(q), (V{"a2"}));
  EXPECT_EQ(claimed_id(applied(q, queue_op::Claim{"A"})), "a2");
  EXPECT_FALSE(applied(q, queue_op::Acknowledge{{"nope"}}).changed);
  EXPECT_EQ(q.claim_count(), 1u);
}

// Two messages, an unread mark and a live claim vanish under a single revision step, from 4 to 5.
// The claim gives no protection here, in contrast to Remove and RemoveMany.
TEST(PromptQueue, remove_thread_takes_messages_unread_mark_and_claim_in_one_change) {
  PromptQueue q = queue_of({{"a1", "A"}, {"b1", "B"}, {"a2", "A"}});
  q.mark_thread_unread("A");
  applied(q, queue_op::Claim{"A"});
  const auto before = q.revision();
  EXPECT_TRUE(applied(q, queue_op::RemoveThread{"A"}).changed);
  EXPECT_EQ(q.revision(), before + 1);
  EXPECT_EQ(ids(q), (V{"b1"}));
  EXPECT_TRUE(q.snapshot().unread_thread_ids.empty());
  EXPECT_EQ(q.claim_count(), 0u);
  // A thread with only an unread mark is a change; an unknown one is not.
  q.mark_thread_unread("C");
  EXPECT_TRUE(applied(q, queue_op::RemoveThread{"C"}).changed);
  EXPECT_FALSE(applied(q, queue_op::RemoveThread{"C"}).changed);
}

// The order is by unsigned byte: B (0x42) before a (0x61), a before its extension ab, and é last
// because its first byte 0xC3 lies above ASCII. Comparing as signed char would put é first. Five
// new marks give revision 5, the repeated one adds nothing, and the first read makes it 6.
TEST(PromptQueue, unread_marks_are_sorted_by_bytes_and_only_new_marks_raise_the_revision) {
  PromptQueue q;
  EXPECT_TRUE(q.mark_thread_unread("b"));
  EXPECT_TRUE(q.mark_thread_unread("ab"));
  EXPECT_TRUE(q.mark_thread_unread("a"));
  EXPECT_TRUE(q.mark_thread_unread("\xC3\xA9"));  // é sorts after every ASCII id
  EXPECT_TRUE(q.mark_thread_unread("B"));
  EXPECT_FALSE(q.mark_thread_unread("a"));
  EXPECT_EQ(q.revision(), 5u);
  EXPECT_EQ(q.snapshot().unread_thread_ids, (V{"B", "a", "ab", "b", "\xC3\xA9"}));

  EXPECT_TRUE(applied(q, queue_op::MarkThreadRead{"ab"}).changed);
  EXPECT_FALSE(applied(q, queue_op::MarkThreadRead{"ab"}).changed);
  EXPECT_EQ(q.revision(), 6u);
}

// The lease covers 30'000 ms with its end excluded: at T0 + 29'999 the thread is still blocked, at
// T0 + 30'000 it is free. The block applies to the thread, so asking for the unclaimed a2 by name
// fails as well.
TEST(PromptQueue, a_claim_blocks_its_thread_for30000_ms_then_the_first_message_can_be_claimed_again) {
  PromptQueue q = queue_of({{"a1", "A"}, {"a2", "A"}, {"b1", "B"}});
  const auto revision = q.revision();
  auto first = applied(q, queue_op::Claim{"A"}, T0);
  EXPECT_EQ(claimed_id(first), "a1");
  EXPECT_FALSE(first.changed);

  // Exactly one of two callers for the same thread gets the message.
  EXPECT_EQ(claimed_id(applied(q, queue_op::Claim{"A"}, T0)), "<none>");
  EXPECT_EQ(claimed_id(applied(q, queue_op::ClaimMessage{"A", "a2"}, T0 + 29'999)), "<none>");
  // Other threads are free.
  EXPECT_EQ(claimed_id(applied(q, queue_op::Claim{"B"}, T0 + 1)), "b1");

  auto again = applied(q, queue_op::Claim{"A"}, T0 + 30'000);
  EXPECT_EQ(claimed_id(again), "a1");
  EXPECT_EQ(q.revision(), revision);         // claims never count as changes
  EXPECT_EQ(ids(q), (V{"a1", "a2", "b1"}));  // claimed messages stay queued
}

// Covers a clock that was set back. Subtracting the later claim time from an earlier now in
// unsigned arithmetic would wrap to a huge age and expire the claim at once. The claim also keeps
// its own stamp: made at T0 + 100'000, it ends at T0 + 130'000, not 30'000 ms after the early
// attempt.
TEST(PromptQueue, a_claim_made_in_the_future_counts_as_just_made) {
  PromptQueue q = queue_of({{"a1", "A"}});
  applied(q, queue_op::Claim{"A"}, T0 + 100'000);
  EXPECT_EQ(claimed_id(applied(q, queue_op::Claim{"A"}, T0)), "<none>");
  EXPECT_EQ(claimed_id(applied(q, queue_op::Claim{"A"}, T0 + 129'999)), "<none>");
  EXPECT_EQ(claimed_id(applied(q, queue_op::Claim{"A"}, T0 + 130'000)), "a1");
}

TEST(PromptQueue, expired_claims_are_swept_before_every_operation_even_a_failing_one) {
  PromptQueue q = queue_of({{"a1", "A"}, {"a2", "A"}});
  applied(q, queue_op::Claim{"A"}, T0);
  // The short list fails as stale. Had the expired claim still been there, the thread would count
  // as being sent, so the error text itself shows that the sweep ran before the operation.
  EXPECT_EQ(refused(q, queue_op::Reorder{"A", {"a1"}}, T0 + 30'000), "队列已变化，请重新排序");
  EXPECT_EQ(q.claim_count(), 0u);
  // With the lease gone the message may be edited and the thread reordered.
  EXPECT_TRUE(applied(q, queue_op::Update{"a1", "edited", {}, {}, {}}, T0 + 30'000).changed);
  EXPECT_TRUE(applied(q, queue_op::Reorder{"A", {"a2", "a1"}}, T0 + 30'000).changed);
}

// A claim that finds no message succeeds with an empty result. Storing one anyway would block the
// thread for a lease that no message could complete.
TEST(PromptQueue, claiming_a_thread_without_messages_claims_nothing_and_stores_no_claim) {
  PromptQueue q = queue_of({{"a1", "A"}});
  EXPECT_EQ(claimed_id(applied(q, queue_op::Claim{"Empty"})), "<none>");
  EXPECT_EQ(claimed_id(applied(q, queue_op::ClaimMessage{"Empty", "a1"})), "<none>");  // a1 is A's
  EXPECT_EQ(claimed_id(applied(q, queue_op::ClaimMessage{"A", "zz"})), "<none>");
  EXPECT_EQ(q.claim_count(), 0u);
  EXPECT_EQ(q.revision(), 1u);
}

// A claim has two scopes: no other message of the thread can be claimed, but the edit lock covers
// the claimed message alone, so a1 can still be changed while a2 is being sent.
TEST(PromptQueue, claim_message_takes_the_named_message_and_blocks_the_thread) {
  PromptQueue q = queue_of({{"a1", "A"}, {"a2", "A"}});
  EXPECT_EQ(claimed_id(applied(q, queue_op::ClaimMessage{"A", "a2"})), "a2");
  EXPECT_EQ(claimed_id(applied(q, queue_op::Claim{"A"})), "<none>");
  EXPECT_EQ(refused(q, queue_op::Update{"a2", "x", {}, {}, {}}), "队列任务正在发送，无法编辑");
  EXPECT_TRUE(applied(q, queue_op::Update{"a1", "x", {}, {}, {}}).changed);
}

// Thread and message must both match the live claim. A mismatch is no error and leaves both claim
// and message alone, so a late completion cannot remove a message that someone else now holds.
TEST(PromptQueue, complete_claim_removes_the_message_and_frees_the_thread) {
  PromptQueue q = queue_of({{"a1", "A"}, {"a2", "A"}});
  applied(q, queue_op::Claim{"A"});
  EXPECT_FALSE(applied(q, queue_op::CompleteClaim{"A", "a2"}).changed);  // not the claimed one
  EXPECT_FALSE(applied(q, queue_op::CompleteClaim{"B", "a1"}).changed);  // not that thread's claim
  EXPECT_EQ(q.claim_count(), 1u);
  EXPECT_TRUE(applied(q, queue_op::CompleteClaim{"A", "a1"}).changed);
  EXPECT_EQ(ids(q), (V{"a2"}));
  EXPECT_EQ(claimed_id(applied(q, queue_op::Claim{"A"})), "a2");
}

// Giving a message back is the counterpart of completing it: the claim goes, the message keeps its
// place at the front, and the revision stands still. Changed is false even when a claim was
// released, so claim_count is what tells the two calls apart.
TEST(PromptQueue, restore_claim_keeps_the_message_so_the_next_claim_returns_it_again) {
  PromptQueue q = queue_of({{"a1", "A"}, {"a2", "A"}});
  applied(q, queue_op::Claim{"A"});
  const auto revision = q.revision();
  EXPECT_FALSE(applied(q, queue_op::RestoreClaim{"A", "a2"}).changed);
  EXPECT_EQ(q.claim_count(), 1u);
  EXPECT_FALSE(applied(q, queue_op::RestoreClaim{"A", "a1"}).changed);
  EXPECT_EQ(q.claim_count(), 0u);
  EXPECT_EQ(q.revision(), revision);
  EXPECT_EQ(ids(q), (V{"a1", "a2"}));
  EXPECT_EQ(claimed_id(applied(q, queue_op::Claim{"A"})), "a1");
}

// Starting at max - 1, the first enqueue reaches the top and the next two changes stay there.
// Wrapping to 0 would make newer states look older, so at the top changed is the sign of a change
// and the revision is not.
TEST(PromptQueue, the_revision_stops_at_the_largest_value_and_changes_still_report_changed) {
  PromptQueue q(std::numeric_limits<std::uint64_t>::max() - 1);
  EXPECT_TRUE(applied(q, queue_op::Enqueue{message("a", "A")}).changed);
  EXPECT_TRUE(applied(q, queue_op::Enqueue{message("b", "A")}).changed);
  EXPECT_TRUE(q.mark_thread_unread("A"));
  EXPECT_EQ(q.revision(), std::numeric_limits<std::uint64_t>::max());
}

TEST(PromptQueue, a_claimed_message_is_the_stored_message_not_a_later_edit) {
  // A claim hands out the message as it was when claimed; later snapshots
  // share it, and an edit after the claim ends does not reach the old copy.
  PromptQueue q = queue_of({{"a1", "A"}});
  auto claim = applied(q, queue_op::Claim{"A"}, T0);
  // T0 + 30'000 is the first moment the edit is allowed, as the sweep has just ended the claim.
  // The old result keeps its text because an edit puts a new message in the queue and does not
  // write into the one handed out.
  applied(q, queue_op::Update{"a1", "edited", {}, {}, {}}, T0 + 30'000);
  EXPECT_EQ(claim.claimed->value["text"], "prompt");
  EXPECT_EQ(q.snapshot().messages[0]->value["text"], "edited");
}

}  // namespace
}  // namespace quellmar::workspace
