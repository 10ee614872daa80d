// The queue's rules, driven synchronously with explicit times.

#include <limits>

#include <gtest/gtest.h>

#include "queue_test_support.hpp"

namespace quellmar::workspace {
namespace {

using namespace testing;
using V = std::vector<std::string>;
constexpr std::uint64_t T0 = 1'000'000;

PromptQueue queue_of(const std::vector<std::pair<std::string, std::string>>& id_thread) {
  PromptQueue q;
  for (const auto& [id, thread] : id_thread) applied(q, queue_op::Enqueue{message(id, thread)});
  return q;
}

TEST(PromptQueue, EnqueueAppendsInArrivalOrderAndEveryChangeRaisesTheRevisionByOne) {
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

TEST(PromptQueue, EnqueueOfAKnownIdIsDroppedWithoutChangeEvenFromAnotherThreadOrWhileClaimed) {
  PromptQueue q = queue_of({{"a1", "A"}});
  EXPECT_FALSE(applied(q, queue_op::Enqueue{message("a1", "B", "other")}).changed);
  applied(q, queue_op::Claim{"A"});
  EXPECT_FALSE(applied(q, queue_op::Enqueue{message("a1", "A")}).changed);
  EXPECT_EQ(ids(q), (V{"a1"}));
  EXPECT_EQ(q.snapshot().messages[0]->value["text"], "prompt");
  EXPECT_EQ(q.revision(), 1u);
}

TEST(PromptQueue, InvalidMessagesAreRefusedAndChangeNothing) {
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
  PromptQueue q = queue_of({{"a1", "A"}});
  for (const auto& c : cases) {
    EXPECT_EQ(refused(q, queue_op::Enqueue{c.message}), c.error) << c.message.dump();
  }
  EXPECT_EQ(ids(q), (V{"a1"}));
  EXPECT_EQ(q.revision(), 1u);
}

TEST(PromptQueue, AMessageOfExactly8MiBIsAcceptedAndOneByteMoreIsRefused) {
  Json base = message("big", "A", "");
  const std::size_t room = kMaxQueuedMessageBytes - json::to_text(base).size();
  Json exact = base;
  exact["text"] = std::string(room, 'x');
  ASSERT_EQ(json::to_text(exact).size(), 8'388'608u);
  Json over = base;
  over["text"] = std::string(room + 1, 'x');

  PromptQueue q;
  EXPECT_EQ(refused(q, queue_op::Enqueue{over}), "队列消息超过 8 MB 限制");
  EXPECT_TRUE(applied(q, queue_op::Enqueue{exact}).changed);
  // Growing the stored message past the limit through an update is refused too.
  EXPECT_EQ(refused(q, queue_op::Update{"big", std::string(room + 1, 'y'), {}, {}, {}}), "队列消息超过 8 MB 限制");
}

TEST(PromptQueue, UpdateSetsTextAndKeepsRemovesOrSetsTheOptionalMembers) {
  PromptQueue q;
  Json m = message("a1", "A");
  m["skill"] = Json{{"name", "review"}};
  m["collaborationMode"] = "plan";
  m["attachments"] = Json::array({Json{{"name", "a.png"}}});
  applied(q, queue_op::Enqueue{m});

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

  applied(q, queue_op::Update{"a1", "new text", {}, MemberPatch<Json>::set(Json{{"name", "x"}}),
                              MemberPatch<std::string>::set("default")});
  EXPECT_EQ(stored()["skill"]["name"], "x");
  EXPECT_EQ(stored()["collaborationMode"], "default");
  EXPECT_EQ(stored()["id"], "a1");
  EXPECT_EQ(q.revision(), 4u);
}

TEST(PromptQueue, UpdateThatChangesNothingOrNamesAnUnknownIdIsNoChange) {
  PromptQueue q = queue_of({{"a1", "A"}});
  EXPECT_FALSE(applied(q, queue_op::Update{"a1", "prompt", std::vector<Json>{}, {}, {}}).changed);
  EXPECT_FALSE(applied(q, queue_op::Update{"zz", "text", {}, {}, {}}).changed);
  EXPECT_EQ(q.revision(), 1u);
}

TEST(PromptQueue, UpdateComparesNumbersByKindSoOneAndOnePointZeroDiffer) {
  PromptQueue q;
  Json m = message("a1", "A");
  m["skill"] = Json{{"level", 1}};
  applied(q, queue_op::Enqueue{m});
  EXPECT_TRUE(applied(q, queue_op::Update{"a1", "prompt", {}, MemberPatch<Json>::set(Json{{"level", 1.0}}), {}}).changed);
  EXPECT_TRUE(q.snapshot().messages[0]->value["skill"]["level"].is_number_float());
  EXPECT_FALSE(applied(q, queue_op::Update{"a1", "prompt", {}, MemberPatch<Json>::set(Json{{"level", 1.0}}), {}}).changed);
}

TEST(PromptQueue, UpdateOfAClaimedMessageIsRefused) {
  PromptQueue q = queue_of({{"a1", "A"}});
  applied(q, queue_op::Claim{"A"});
  EXPECT_EQ(refused(q, queue_op::Update{"a1", "edited", {}, {}, {}}), "队列任务正在发送，无法编辑");
  EXPECT_EQ(q.snapshot().messages[0]->value["text"], "prompt");
}

TEST(PromptQueue, ReorderRefillsTheThreadsSlotsAndLeavesOtherThreadsInPlace) {
  PromptQueue q = queue_of({{"a1", "A"}, {"b1", "B"}, {"a2", "A"}, {"b2", "B"}, {"a3", "A"}});
  EXPECT_TRUE(applied(q, queue_op::Reorder{"A", {"a3", "a1", "a2"}}).changed);
  EXPECT_EQ(ids(q), (V{"a3", "b1", "a1", "b2", "a2"}));
  EXPECT_EQ(q.revision(), 6u);

  // The new order is what later operations see.
  EXPECT_EQ(claimed_id(applied(q, queue_op::Claim{"A"})), "a3");
  applied(q, queue_op::CompleteClaim{"A", "a3"});
  applied(q, queue_op::Remove{"a2"});
  EXPECT_EQ(ids(q), (V{"b1", "a1", "b2"}));
  EXPECT_TRUE(applied(q, queue_op::Reorder{"B", {"b2", "b1"}}).changed);
  EXPECT_EQ(ids(q), (V{"b2", "a1", "b1"}));
}

TEST(PromptQueue, ReorderRefusesAListThatIsNotExactlyTheThreadsMessages) {
  PromptQueue q = queue_of({{"a", "A"}, {"b", "A"}, {"c", "C"}});
  const std::vector<std::vector<std::string>> stale = {
      {"a", "a"}, {"a"}, {"a", "b", "x"}, {"a", "c"}, {"a", "x"}, {},
  };
  for (const auto& list : stale) {
    EXPECT_EQ(refused(q, queue_op::Reorder{"A", list}), "队列已变化，请重新排序") << list.size();
  }
  EXPECT_FALSE(applied(q, queue_op::Reorder{"A", {"a", "b"}}).changed);
  EXPECT_FALSE(applied(q, queue_op::Reorder{"Empty", {}}).changed);
  EXPECT_EQ(refused(q, queue_op::Reorder{"Empty", {"a"}}), "队列已变化，请重新排序");
  EXPECT_EQ(ids(q), (V{"a", "b", "c"}));
  EXPECT_EQ(q.revision(), 3u);
}

TEST(PromptQueue, ReorderOfAThreadWithALiveClaimIsRefused) {
  PromptQueue q = queue_of({{"a", "A"}, {"b", "A"}});
  applied(q, queue_op::Claim{"A"});
  EXPECT_EQ(refused(q, queue_op::Reorder{"A", {"b", "a"}}), "队列正在发送，请稍后重试");
}

TEST(PromptQueue, RemoveAndRemoveManySpareClaimedMessagesWithoutAnError) {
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

TEST(PromptQueue, AcknowledgeRemovesClaimedMessagesAndTheirClaims) {
  PromptQueue q = queue_of({{"a1", "A"}, {"a2", "A"}});
  applied(q, queue_op::Claim{"A"});
  EXPECT_TRUE(applied(q, queue_op::Acknowledge{{"a1"}}).changed);
  EXPECT_EQ(ids(q), (V{"a2"}));
  EXPECT_EQ(claimed_id(applied(q, queue_op::Claim{"A"})), "a2");
  EXPECT_FALSE(applied(q, queue_op::Acknowledge{{"nope"}}).changed);
  EXPECT_EQ(q.claim_count(), 1u);
}

TEST(PromptQueue, RemoveThreadTakesMessagesUnreadMarkAndClaimInOneChange) {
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

TEST(PromptQueue, UnreadMarksAreSortedByBytesAndOnlyNewMarksRaiseTheRevision) {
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

TEST(PromptQueue, AClaimBlocksItsThreadFor30000MsThenTheFirstMessageCanBeClaimedAgain) {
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
  EXPECT_EQ(q.revision(), revision);  // claims never count as changes
  EXPECT_EQ(ids(q), (V{"a1", "a2", "b1"}));  // claimed messages stay queued
}

TEST(PromptQueue, AClaimMadeInTheFutureCountsAsJustMade) {
  PromptQueue q = queue_of({{"a1", "A"}});
  applied(q, queue_op::Claim{"A"}, T0 + 100'000);
  EXPECT_EQ(claimed_id(applied(q, queue_op::Claim{"A"}, T0)), "<none>");
  EXPECT_EQ(claimed_id(applied(q, queue_op::Claim{"A"}, T0 + 129'999)), "<none>");
  EXPECT_EQ(claimed_id(applied(q, queue_op::Claim{"A"}, T0 + 130'000)), "a1");
}

TEST(PromptQueue, ExpiredClaimsAreSweptBeforeEveryOperationEvenAFailingOne) {
  PromptQueue q = queue_of({{"a1", "A"}, {"a2", "A"}});
  applied(q, queue_op::Claim{"A"}, T0);
  EXPECT_EQ(refused(q, queue_op::Reorder{"A", {"a1"}}, T0 + 30'000), "队列已变化，请重新排序");
  EXPECT_EQ(q.claim_count(), 0u);
  // With the lease gone the message may be edited and the thread reordered.
  EXPECT_TRUE(applied(q, queue_op::Update{"a1", "edited", {}, {}, {}}, T0 + 30'000).changed);
  EXPECT_TRUE(applied(q, queue_op::Reorder{"A", {"a2", "a1"}}, T0 + 30'000).changed);
}

TEST(PromptQueue, ClaimingAThreadWithoutMessagesClaimsNothingAndStoresNoClaim) {
  PromptQueue q = queue_of({{"a1", "A"}});
  EXPECT_EQ(claimed_id(applied(q, queue_op::Claim{"Empty"})), "<none>");
  EXPECT_EQ(claimed_id(applied(q, queue_op::ClaimMessage{"Empty", "a1"})), "<none>");  // a1 is A's
  EXPECT_EQ(claimed_id(applied(q, queue_op::ClaimMessage{"A", "zz"})), "<none>");
  EXPECT_EQ(q.claim_count(), 0u);
  EXPECT_EQ(q.revision(), 1u);
}

TEST(PromptQueue, ClaimMessageTakesTheNamedMessageAndBlocksTheThread) {
  PromptQueue q = queue_of({{"a1", "A"}, {"a2", "A"}});
  EXPECT_EQ(claimed_id(applied(q, queue_op::ClaimMessage{"A", "a2"})), "a2");
  EXPECT_EQ(claimed_id(applied(q, queue_op::Claim{"A"})), "<none>");
  EXPECT_EQ(refused(q, queue_op::Update{"a2", "x", {}, {}, {}}), "队列任务正在发送，无法编辑");
  EXPECT_TRUE(applied(q, queue_op::Update{"a1", "x", {}, {}, {}}).changed);
}

TEST(PromptQueue, CompleteClaimRemovesTheMessageAndFreesTheThread) {
  PromptQueue q = queue_of({{"a1", "A"}, {"a2", "A"}});
  applied(q, queue_op::Claim{"A"});
  EXPECT_FALSE(applied(q, queue_op::CompleteClaim{"A", "a2"}).changed);  // not the claimed one
  EXPECT_FALSE(applied(q, queue_op::CompleteClaim{"B", "a1"}).changed);  // not that thread's claim
  EXPECT_EQ(q.claim_count(), 1u);
  EXPECT_TRUE(applied(q, queue_op::CompleteClaim{"A", "a1"}).changed);
  EXPECT_EQ(ids(q), (V{"a2"}));
  EXPECT_EQ(claimed_id(applied(q, queue_op::Claim{"A"})), "a2");
}

TEST(PromptQueue, RestoreClaimKeepsTheMessageSoTheNextClaimReturnsItAgain) {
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

TEST(PromptQueue, TheRevisionStopsAtTheLargestValueAndChangesStillReportChanged) {
  PromptQueue q(std::numeric_limits<std::uint64_t>::max() - 1);
  EXPECT_TRUE(applied(q, queue_op::Enqueue{message("a", "A")}).changed);
  EXPECT_TRUE(applied(q, queue_op::Enqueue{message("b", "A")}).changed);
  EXPECT_TRUE(q.mark_thread_unread("A"));
  EXPECT_EQ(q.revision(), std::numeric_limits<std::uint64_t>::max());
}

TEST(PromptQueue, AClaimedMessageIsTheStoredMessageNotALaterEdit) {
  // A claim hands out the message as it was when claimed; later snapshots
  // share it, and an edit after the claim ends does not reach the old copy.
  PromptQueue q = queue_of({{"a1", "A"}});
  auto claim = applied(q, queue_op::Claim{"A"}, T0);
  applied(q, queue_op::Update{"a1", "edited", {}, {}, {}}, T0 + 30'000);
  EXPECT_EQ(claim.claimed->value["text"], "prompt");
  EXPECT_EQ(q.snapshot().messages[0]->value["text"], "edited");
}

}  // namespace
}  // namespace quellmar::workspace
