// The JSON forms: every operation as the page and devices send it, the
// reader's refusals, and the snapshot / result / notification texts.

#include <algorithm>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "queue_test_support.hpp"
#include "workspace/queue_wire.hpp"

namespace quellmar::workspace {
namespace {

using namespace testing;

// Checks the JSON boundary of the queue in both directions. Operations are read from tagged
// objects into typed values or refused with exact texts, and snapshots, results and device
// notifications are written in a fixed member order and read back. The later tests turn to the
// queue's published text, which is reused and patched between changes; they compare it with the
// text written afresh from a snapshot after many kinds of change. That fresh text is the reference
// throughout, so its own tests come first.
Json parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? value.value() : Json();
}

TEST(QueueWire, every_operation_is_read_from_its_tagged_form) {
  const Json attachment = Json{{"name", "a.png"}};
  // The reader judges shape, not meaning: an enqueue with a null message is read successfully and
  // left for the queue to refuse. Unknown members are skipped and type may stand anywhere. In an
  // update null depends on the member: for attachments it equals absence, for skill and
  // collaborationMode it means removal. False is an ordinary value for skill, not a removal.
  const struct {
    const char* json;
    QueueOperation expected;
  } cases[] = {
      {R"({"type":"get","extra":1})", queue_op::Get{}},
      {R"({"message":{"id":"m"},"type":"enqueue"})", queue_op::Enqueue{Json{{"id", "m"}}}},
      {R"({"type":"enqueue","message":null})", queue_op::Enqueue{nullptr}},
      {R"({"type":"update","messageId":"m","text":"t"})", queue_op::Update{"m", "t", std::nullopt, {}, {}}},
      {R"({"type":"update","messageId":"m","text":"t","attachments":null,"skill":null,"collaborationMode":null})",
       queue_op::Update{"m", "t", std::nullopt, MemberPatch<Json>::remove(), MemberPatch<std::string>::remove()}},
      {R"({"type":"update","messageId":"m","text":"","attachments":[],"skill":{"name":"s"},"collaborationMode":"plan"})",
       queue_op::Update{"m", "", std::vector<Json>{}, MemberPatch<Json>::set(Json{{"name", "s"}}),
                        MemberPatch<std::string>::set("plan")}},
      {R"({"type":"update","messageId":"m","text":"t","attachments":[{"name":"a.png"}],"skill":false})",
       queue_op::Update{"m", "t", std::vector<Json>{attachment}, MemberPatch<Json>::set(false), {}}},
      {R"({"type":"reorder","threadId":"A","messageIds":["b","a"]})", queue_op::Reorder{"A", {"b", "a"}}},
      {R"({"type":"remove","messageId":"m"})", queue_op::Remove{"m"}},
      {R"({"type":"removeMany","messageIds":[]})", queue_op::RemoveMany{{}}},
      {R"({"type":"acknowledge","messageIds":["a","b"]})", queue_op::Acknowledge{{"a", "b"}}},
      {R"({"type":"removeThread","threadId":"A"})", queue_op::RemoveThread{"A"}},
      {R"({"type":"markThreadRead","threadId":"A"})", queue_op::MarkThreadRead{"A"}},
      {R"({"type":"claim","threadId":"A","messageId":"stray"})", queue_op::Claim{"A"}},
      {R"({"type":"claimMessage","threadId":"A","messageId":"m"})", queue_op::ClaimMessage{"A", "m"}},
      {R"({"type":"completeClaim","threadId":"A","messageId":"m"})", queue_op::CompleteClaim{"A", "m"}},
      {R"({"type":"restoreClaim","threadId":"A","messageId":"m"})", queue_op::RestoreClaim{"A", "m"}},
  };
  for (const auto& c : cases) {
    auto op = read_queue_operation(parse(c.json));
    // The streamed op.error() is evaluated only when the assertion fails, so it is not called on a
    // successful result.
    ASSERT_TRUE(op.ok()) << c.json << ": " << op.error();
    EXPECT_EQ(op.value(), c.expected) << c.json;
  }
}

TEST(QueueWire, malformed_operations_are_refused_with_the_readers_texts) {
  // Matching of type is case-sensitive, and the error for an unknown one lists the accepted names
  // in a fixed order. A required text may not be null, although null is allowed for the optional
  // members. Errors name the kind and value found, so 3 is reported as an integer and 5.5 as
  // floating point, and a bad list element is reported like a bad plain member.
  const struct {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"threadId":"A"})", "missing field `type`"},
      {R"({"type":"Claim","threadId":"A"})",
       "unknown variant `Claim`, expected one of `get`, `enqueue`, `update`, `reorder`, `remove`, `removeMany`, "
       "`acknowledge`, `removeThread`, `markThreadRead`, `claim`, `claimMessage`, `completeClaim`, `restoreClaim`"},
      {R"({"type":3})", "invalid type: integer `3`, expected variant identifier"},
      {R"(null)", "invalid type: null, expected internally tagged enum QueueOperation"},
      {R"(["get"])", "invalid type: sequence, expected internally tagged enum QueueOperation"},
      {R"({"type":"enqueue"})", "missing field `message`"},
      {R"({"type":"update","text":"t"})", "missing field `messageId`"},
      {R"({"type":"update","messageId":"m"})", "missing field `text`"},
      {R"({"type":"update","messageId":"m","text":null})", "invalid type: null, expected a string"},
      {R"({"type":"update","messageId":"m","text":"t","collaborationMode":3})",
       "invalid type: integer `3`, expected a string"},
      {R"({"type":"update","messageId":"m","text":"t","attachments":"a.png"})",
       "invalid type: string \"a.png\", expected a sequence"},
      {R"({"type":"reorder","threadId":"A"})", "missing field `messageIds`"},
      {R"({"type":"reorder","threadId":"A","messageIds":["a",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"type":"removeMany","messageIds":"a"})", "invalid type: string \"a\", expected a sequence"},
      {R"({"type":"acknowledge"})", "missing field `messageIds`"},
      {R"({"type":"remove","messageId":5.5})", "invalid type: floating point `5.5`, expected a string"},
      {R"({"type":"claim"})", "missing field `threadId`"},
      {R"({"type":"claimMessage","threadId":"A"})", "missing field `messageId`"},
      {R"({"type":"completeClaim","messageId":"m"})", "missing field `threadId`"},
      {R"({"type":"restoreClaim","threadId":true,"messageId":"m"})", "invalid type: boolean `true`, expected a string"},
  };
  for (const auto& c : cases) {
    auto op = read_queue_operation(parse(c.json));
    ASSERT_FALSE(op.ok()) << c.json;
    EXPECT_EQ(op.error(), c.error) << c.json;
  }
}

// Built to expose differences in escaping and order: the second message has quotes, a slash, a
// control character and non-ASCII text, and its skill lists zeta before alpha. The unread ids
// include a quote too, because they are written by the same code path as plain strings and need
// escaping of their own.
QueueSnapshot sample_snapshot() {
  QueueSnapshot s;
  s.revision = 42;
  Json odd = message("m2", "B", "naïve \"quoted\" </script> \u0001 ✓");
  odd["skill"] = Json{{"zeta", 1.5}, {"alpha", Json::array({nullptr, true})}};
  s.messages = {make_queued_message(message("m1", "A")), make_queued_message(odd)};
  s.unread_thread_ids = {"A", "é\"x"};
  return s;
}

TEST(QueueWire, the_snapshot_is_written_as_revision_messages_unread_thread_ids) {
  const QueueSnapshot s = sample_snapshot();
  // The ordered form keeps members as inserted, which makes it an independent model of the text:
  // revision, messages, unreadThreadIds. The plain Json type would sort them and put messages
  // first.
  OrderedJson expected = OrderedJson::object();
  expected["revision"] = 42;
  expected["messages"] =
      OrderedJson::array({json::to_ordered(s.messages[0]->value), json::to_ordered(s.messages[1]->value)});
  expected["unreadThreadIds"] = s.unread_thread_ids;
  EXPECT_EQ(write_queue_snapshot_json(s), json::to_text(expected));
  EXPECT_TRUE(write_queue_snapshot_json(s).starts_with(R"({"revision":42,"messages":[{"attachments":[])"));
  EXPECT_EQ(write_queue_snapshot_json(QueueSnapshot{}), R"({"revision":0,"messages":[],"unreadThreadIds":[]})");
}

TEST(QueueWire, the_device_notification_is_the_generic_object_with_members_by_name) {
  const QueueSnapshot s = sample_snapshot();
  // Devices get the members sorted by name, so messages comes before revision here, while the
  // page's text starts with revision. The same snapshot therefore has two valid texts, and one
  // cannot be pasted into the other unchanged.
  const Json generic =
      Json{{"method", "quellmar/queue/changed"}, {"params", {{"snapshot", queue_snapshot_to_value(s)}}}};
  EXPECT_EQ(queue_changed_notification(s), json::to_text(generic));
  EXPECT_TRUE(queue_changed_notification(s).starts_with(
      R"({"method":"quellmar/queue/changed","params":{"snapshot":{"messages":[)"));
}

TEST(QueueWire, a_sync_result_is_written_snapshot_then_claimed_with_null_when_nothing_was_claimed) {
  // With nothing claimed, the member is still written, as null, so a reader can rely on its
  // presence. The text, ordered and generic forms are checked against one another, first without a
  // claim and then with one.
  QueueSyncResult result{sample_snapshot(), nullptr};
  const std::string snapshot_text = write_queue_snapshot_json(result.snapshot);
  EXPECT_EQ(write_queue_sync_result_json(result), R"({"snapshot":)" + snapshot_text + R"(,"claimed":null})");
  EXPECT_EQ(json::to_text(queue_sync_result_to_ordered(result)), write_queue_sync_result_json(result));

  // Devices get the same content as a generic object.
  EXPECT_EQ(queue_sync_result_to_value(result), parse(write_queue_sync_result_json(result)));

  // The claimed message is the same stored object as in the snapshot, and its saved text is
  // expected byte for byte in the result, so writing an answer does not need to serialize the
  // message again.
  result.claimed = result.snapshot.messages[1];
  EXPECT_EQ(queue_sync_result_to_value(result), parse(write_queue_sync_result_json(result)));
  EXPECT_EQ(write_queue_sync_result_json(result),
            R"({"snapshot":)" + snapshot_text + R"(,"claimed":)" + result.claimed->text + "}");
  EXPECT_EQ(json::to_text(queue_sync_result_to_ordered(result)), write_queue_sync_result_json(result));
}

TEST(QueueWire, snapshots_and_results_read_back_as_written) {
  const QueueSnapshot s = sample_snapshot();
  // The strings with escapes are the real test here: messages[1] must give the identical text
  // after being parsed and serialized again.
  auto back = queue_snapshot_from_value(parse(write_queue_snapshot_json(s)));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->revision, 42u);
  EXPECT_EQ(ids(*back), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(back->messages[1]->text, s.messages[1]->text);
  EXPECT_EQ(back->unread_thread_ids, s.unread_thread_ids);

  auto result = queue_sync_result_from_value(parse(write_queue_sync_result_json({s, s.messages[0]})));
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_NE(result->claimed, nullptr);
  EXPECT_EQ(result->claimed->value, s.messages[0]->value);
  // Absent members are tolerated on reading, though the writer always puts them in: a missing
  // claimed reads as nothing claimed, and a missing unreadThreadIds does not stop the snapshot
  // from being read.
  auto unclaimed = queue_sync_result_from_value(parse(R"({"snapshot":{"revision":1,"messages":[]}})"));
  ASSERT_TRUE(unclaimed.ok()) << unclaimed.error();
  EXPECT_EQ(unclaimed->claimed, nullptr);
}

// The reader reproduces what was sent: b stays before a although the queue itself keeps its marks
// sorted. The largest revision, 2^64 - 1, must come through exactly, which a detour through double
// would not manage. A message that is the bare number 1 is accepted, so contents are not validated
// at this point.
TEST(QueueWire, reading_a_snapshot_keeps_list_orders_and_refuses_bad_revisions) {
  auto unsorted = queue_snapshot_from_value(parse(R"({"revision":3,"messages":[],"unreadThreadIds":["b","a"]})"));
  ASSERT_TRUE(unsorted.ok());
  EXPECT_EQ(unsorted->unread_thread_ids, (std::vector<std::string>{"b", "a"}));
  auto absent = queue_snapshot_from_value(parse(R"({"revision":18446744073709551615,"messages":[1]})"));
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(absent->revision, 18446744073709551615u);
  EXPECT_TRUE(absent->unread_thread_ids.empty());

  // A negative integer is an invalid value, being of the right kind but out of range, while 1.5 is
  // an invalid type. Revision and messages are required; unreadThreadIds is optional, but its
  // elements must be strings when it is present.
  const struct {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"revision":-1,"messages":[]})", "invalid value: integer `-1`, expected u64"},
      {R"({"revision":1.5,"messages":[]})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"messages":[]})", "missing field `revision`"},
      {R"({"revision":1})", "missing field `messages`"},
      {R"({"revision":1,"messages":{}})", "invalid type: map, expected a sequence"},
      {R"({"revision":1,"messages":[],"unreadThreadIds":[1]})", "invalid type: integer `1`, expected a string"},
      {R"("snapshot")", "invalid type: string \"snapshot\", expected struct QueueSnapshot"},
  };
  for (const auto& c : cases) {
    auto snapshot = queue_snapshot_from_value(parse(c.json));
    ASSERT_FALSE(snapshot.ok()) << c.json;
    EXPECT_EQ(snapshot.error(), c.error) << c.json;
  }
}

TEST(QueueWire, the_published_text_is_the_snapshots_text_and_is_written_once_per_change) {
  // Queues of several shapes: the published text and everything built
  // around it must be the very texts written from a snapshot.
  std::vector<PromptQueue> queues(4);
  applied(queues[1], queue_op::Enqueue{message("m1", "A", "say \"hi\"\n")});
  applied(queues[2], queue_op::Enqueue{message("m1", "A")});
  applied(queues[2], queue_op::Enqueue{message("m2", "B", "中文")});
  queues[2].mark_thread_unread("B");
  queues[2].mark_thread_unread("线程\"");
  applied(queues[3], queue_op::Enqueue{message("m1", "A")});
  for (auto& q : queues) {
    const PublishedSnapshot published = q.published();
    const QueueSnapshot snapshot = q.snapshot();
    EXPECT_EQ(*published.text, write_queue_snapshot_json(snapshot));
    EXPECT_EQ(queue_changed_notification(published), queue_changed_notification(snapshot));
    // In the empty queue this claim finds nothing, so the same line also checks the answer with a
    // null claimed. The claim does not alter the published text, which is why it can be fetched
    // again afterwards.
    auto claimed = applied(q, queue_op::Claim{"A"}).claimed;
    EXPECT_EQ(write_sync_answer(q.published(), claimed), write_queue_sync_result_json({q.snapshot(), claimed}));
  }
  // Without a change the same text is shared; a change writes a new one.
  PromptQueue& q = queues[2];
  // Keeps a hold on the text, and the comparisons below are of handles, not characters. Holding it
  // also keeps its storage from being reused, so a different handle after the removal really means
  // a new text.
  const auto before = q.published().text;
  applied(q, queue_op::Get{});
  applied(q, queue_op::Claim{"A"});  // still claimed: nothing changes
  EXPECT_EQ(q.published().text, before);
  applied(q, queue_op::Remove{"m2"});
  EXPECT_NE(q.published().text, before);
  EXPECT_EQ(*q.published().text, write_queue_snapshot_json(q.snapshot()));
}

TEST(QueueWire, the_published_text_follows_any_sequence_of_changes) {
  // The text is rebuilt from pieces of the previous one: random changes,
  // read at random moments, must always give the text written afresh.
  std::mt19937 random(7);
  PromptQueue q;
  int next_id = 0;
  // Mirrors the ids in the queue so that removals and edits hit existing messages. It must change
  // together with the queue, or applied and the checks would work on ids that are gone.
  std::vector<std::string> live;
  // Needs a non-empty list, since it takes a remainder by its size. The branch on live.empty() in
  // the loop sees to that by enqueueing instead.
  auto pick = [&]() -> std::string { return live[random() % live.size()]; };
  for (int step = 0; step < 3000; ++step) {
    const int what = static_cast<int>(random() % 6);
    const std::string thread = "t" + std::to_string(random() % 5);
    // Two of the six outcomes enqueue and one removes, so the queue tends to grow over the 3000
    // steps and later edits land in a long text.
    if (what <= 1 || live.empty()) {
      std::string id = "m" + std::to_string(next_id++);
      // Texts of 0 to 39 characters keep the pieces at different lengths, so an offset that is
      // wrong after a change shows up in the comparison.
      applied(q, queue_op::Enqueue{message(id, thread, std::string(random() % 40, 'x'))});
      live.push_back(id);
    } else if (what == 2) {
      const std::string id = pick();
      applied(q, queue_op::Remove{id});
      live.erase(std::find(live.begin(), live.end(), id));
    } else if (what == 3) {
      (void)q.apply(queue_op::Update{pick(), "edited " + std::to_string(step), {}, {}, {}}, 1'000'000);
    } else if (what == 4) {
      // Reverse one thread's messages.
      std::vector<std::string> order;
      for (const auto& m : q.snapshot().messages) {
        if (m->value["threadId"] == thread) order.push_back(m->value["id"]);
      }
      std::reverse(order.begin(), order.end());
      (void)q.apply(queue_op::Reorder{thread, order}, 1'000'000);
    } else {
      q.mark_thread_unread(thread);
    }
    // Publishing at about one step in three lets several changes pile up between two texts, and
    // sometimes none, so the rebuild is tested with mixed batches and not just single changes.
    if (random() % 3 == 0) {
      ASSERT_EQ(*q.published().text, write_queue_snapshot_json(q.snapshot())) << "after step " << step;
    }
  }
}

TEST(QueueWire, the_queue_stays_whole_when_most_messages_go) {
  // Erased messages leave gaps that are dropped once they are the majority:
  // order, lookups by id and by thread, and the published text must not
  // notice.
  PromptQueue q;
  std::vector<std::string> live;
  // Message i goes to thread t(i % 3), so the threads are interleaved and removals by position hit
  // all three of them.
  for (int i = 0; i < 300; ++i) {
    std::string id = "m" + std::to_string(i);
    applied(q, queue_op::Enqueue{message(id, "t" + std::to_string(i % 3))});
    live.push_back(id);
  }
  // Publishes once while the queue is whole, so that the texts after the removals start from a
  // previous one with 300 messages.
  ASSERT_EQ(*q.published().text, write_queue_snapshot_json(q.snapshot()));
  // Every other one from the front, then most of the rest from the back.
  for (int i = 0; i < 300; i += 2) applied(q, queue_op::Remove{"m" + std::to_string(i)});
  ASSERT_EQ(*q.published().text, write_queue_snapshot_json(q.snapshot()));
  // After the even ids are gone, this takes the odd ones from 299 down to 61, which is 120
  // messages. The odd ids m1 to m59 remain: 30 of the original 300.
  for (int i = 299; i > 60; i -= 2) applied(q, queue_op::Acknowledge{{"m" + std::to_string(i)}});
  EXPECT_EQ(*q.published().text, write_queue_snapshot_json(q.snapshot()));
  ASSERT_EQ(q.size(), 30u);
  // What is left is found where it is.
  std::vector<std::string> thread_1;
  for (const auto& m : q.snapshot().messages) {
    if (m->value["threadId"] == "t1") thread_1.push_back(m->value["id"]);
  }
  ASSERT_EQ(thread_1.front(), "m1");
  // Thread t1 still has m1, m7, m13 and so on up to m55, ten messages. Reversed, m55 leads, and
  // the claim below must return it, which checks that the thread's order survived the dropping of
  // gaps.
  std::reverse(thread_1.begin(), thread_1.end());
  applied(q, queue_op::Reorder{"t1", thread_1});
  // m7 is looked up by id after its position has moved, so a stale position would edit the wrong
  // message or none.
  applied(q, queue_op::Update{"m7", "edited", {}, {}, {}});
  auto claimed = q.apply(queue_op::Claim{"t1"}, 1'000'000);
  ASSERT_TRUE(claimed.ok() && claimed->claimed);
  EXPECT_EQ(claimed->claimed->value["id"], thread_1.front());
  // Emptying t0 and then enqueueing to it checks that a thread can start again after its removal,
  // and that the new message goes to the end of the queue, not into an old gap.
  applied(q, queue_op::RemoveThread{"t0"});
  applied(q, queue_op::Enqueue{message("new", "t0")});
  const QueueSnapshot snapshot = q.snapshot();
  EXPECT_EQ(*q.published().text, write_queue_snapshot_json(snapshot));
  EXPECT_EQ(snapshot.messages.back()->value["id"], "new");
  EXPECT_EQ(snapshot.messages.size(), q.size());
}

TEST(QueueWire, a_published_text_never_changes_while_anyone_holds_it) {
  // Texts nobody holds any more are written over by later changes; one that
  // the page or a device still holds must stay as it was.
  PromptQueue q;
  applied(q, queue_op::Enqueue{message("m1", "A")});
  applied(q, queue_op::Enqueue{message("m2", "B")});
  const auto held = q.published().text;
  // A separate copy of the characters. Comparing the held text with itself could not reveal that
  // it had been overwritten.
  const std::string as_published = *held;
  for (int i = 0; i < 6; ++i) {
    applied(q, queue_op::Update{i % 2 ? "m1" : "m2", "edit " + std::to_string(i), {}, {}, {}});
    // Held for one pass only, so the following edits find texts that nobody holds and may reuse
    // them, while the one in held has to be left out.
    const auto text = q.published().text;
    EXPECT_EQ(*text, write_queue_snapshot_json(q.snapshot())) << i;
    EXPECT_EQ(*held, as_published) << i;
  }
}

// The start value 90 is chosen so that the digit change falls inside the loop: three enqueues and
// one mark give 94, and the update at i = 5 gives 100.
TEST(QueueWire, edits_of_one_message_at_a_time_keep_every_published_part_right) {
  // One edited message between two publications is written into the text in
  // place when nobody holds it: its length changes, the revision gains
  // digits (99 to 100), and the parts the devices' notification is built
  // from must follow.
  PromptQueue q(90);
  applied(q, queue_op::Enqueue{message("m1", "A")});
  applied(q, queue_op::Enqueue{message("m2", "B", "say \"hi\"")});
  applied(q, queue_op::Enqueue{message("m3", "A")});
  q.mark_thread_unread("A");
  for (int i = 0; i < 20; ++i) {
    // Cycles through the middle, first and last message, so the edited part lies at different
    // places and the text behind it has to shift by different amounts.
    const char* id = i % 3 == 0 ? "m2" : i % 3 == 1 ? "m1" : "m3";
    // The lengths run 0, 7, 3, 10, 6, 2 and so on, both growing and shrinking. For any one message
    // two successive lengths differ, so all 20 updates are real changes and the final revision is
    // 114.
    applied(q, queue_op::Update{id, std::string(static_cast<std::size_t>(i * 7 % 11), 'x'), {}, {}, {}});
    // Published text and snapshot are local to the pass and released at its end, which leaves the
    // next edit free to write in place.
    const PublishedSnapshot published = q.published();
    const QueueSnapshot snapshot = q.snapshot();
    ASSERT_EQ(*published.text, write_queue_snapshot_json(snapshot)) << i;
    ASSERT_EQ(published.revision, snapshot.revision);
    ASSERT_EQ(queue_changed_notification(published), queue_changed_notification(snapshot)) << i;
  }
  EXPECT_GT(q.revision(), 100u);
}

TEST(QueueWire, a_change_at_the_top_revision_still_publishes_the_new_state) {
  // The revision stops at its top; what is published must still follow the
  // queue, so the text cannot be known by its revision alone.
  PromptQueue q(std::numeric_limits<std::uint64_t>::max());
  // Copies the characters, not the handle, so the later comparison is not affected if the old
  // text's storage is written over.
  const auto empty = *q.published().text;
  applied(q, queue_op::Enqueue{message("m1", "A")});
  EXPECT_EQ(q.revision(), std::numeric_limits<std::uint64_t>::max());
  // Both texts carry the same revision, so a cache keyed by that number would return the empty
  // queue here and the message would never reach the page.
  EXPECT_NE(*q.published().text, empty);
  EXPECT_EQ(*q.published().text, write_queue_snapshot_json(q.snapshot()));
}

}  // namespace
}  // namespace quellmar::workspace
