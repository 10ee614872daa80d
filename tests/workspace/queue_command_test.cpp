// provider_sync_queue as the page calls it: through the dispatcher, with the
// application state's own queue, shell and device broadcast.

#include <gtest/gtest.h>

#include "queue_test_support.hpp"
#include "support/dispatch_harness.hpp"
#include "workspace/queue_wire.hpp"

namespace quellmar::workspace {
namespace {

using quellmar::testing::DispatchHarness;

// Runs the sync command end to end: a JSON operation goes through the dispatcher into the
// application state's queue, and the answer comes back as JSON text. Changes also leave as side
// effects, as queue-changed events recorded by the shell and as notifications on the device
// broadcast, and the tests count these to show that claims and refusals publish nothing. Two tests
// enter through the agent hooks instead, one marking threads unread and one passing on a linked
// desktop's queue.
Json parse_json(std::string_view text) { return json::parse(text).value(); }

// Wraps the operation in the command's argument object and returns the parsed answer, or null when
// the payload does not parse. It uses EXPECT because gtest's ASSERT macros need a function
// returning void; a failure is recorded and the test goes on.
Json call_ok(DispatchHarness& h, Json operation) {
  auto answer = h.call("provider_sync_queue", Json{{"operation", std::move(operation)}});
  EXPECT_TRUE(answer.answered);
  EXPECT_TRUE(answer.ok) << answer.payload;
  auto value = json::parse(answer.payload);
  return value.ok() ? value.value() : Json();
}

TEST(ProviderSyncQueue, the_page_drives_the_queue_and_sees_each_change_as_an_event) {
  DispatchHarness h;
  call_ok(h, Json{{"type", "enqueue"}, {"message", testing::message("a1", "A")}});
  call_ok(h, Json{{"type", "enqueue"}, {"message", testing::message("a2", "A")}});

  // Called directly, not through call_ok, because the order of members is checked on the raw
  // payload and parsing into Json would lose it.
  const auto claim = h.call("provider_sync_queue", Json{{"operation", {{"type", "claim"}, {"threadId", "A"}}}});
  ASSERT_TRUE(claim.ok) << claim.payload;
  // The result is written snapshot first, its members in declared order.
  EXPECT_TRUE(claim.payload.starts_with(R"({"snapshot":{"revision":2,"messages":[{"attachments":[])")) << claim.payload;
  const Json claimed = json::parse(claim.payload).value();
  EXPECT_EQ(claimed["claimed"]["id"], "a1");

  const Json nothing = call_ok(h, Json{{"type", "claim"}, {"threadId", "A"}});
  EXPECT_TRUE(nothing["claimed"].is_null());
  // Completing the claim removes a1 and takes the revision from 2 to 3, which is why the third
  // event carries revision 3 and starts with a2.
  call_ok(h, Json{{"type", "completeClaim"}, {"threadId", "A"}, {"messageId", "a1"}});

  const auto events = h.shell.events_named("queue-changed");
  // ASSERT stops the test here if an event is missing, since events[2] is read next.
  ASSERT_EQ(events.size(), 3u);  // two enqueues and the completion; claims publish nothing
  EXPECT_TRUE(events[2].payload.starts_with(R"({"revision":3,"messages":[{)")) << events[2].payload;
  EXPECT_EQ(json::parse(events[2].payload).value()["messages"][0]["id"], "a2");
}

TEST(ProviderSyncQueue, bad_arguments_and_queue_refusals_answer_their_texts) {
  DispatchHarness h;
  call_ok(h, Json{{"type", "enqueue"}, {"message", testing::message("a1", "A")}});
  // The refusals come from three stages. A missing argument is named by the dispatcher, an
  // unreadable operation gets the "invalid args" prefix before the reader's text, and a refusal by
  // the queue itself is passed on bare, so the page can show it as it is.
  const struct {
    Json args;
    const char* error;
  } cases[] = {
      {Json::object(), "command provider_sync_queue missing required key operation"},
      {Json{{"operation", nullptr}},
       "invalid args `operation` for command `provider_sync_queue`: invalid type: null, expected internally "
       "tagged enum QueueOperation"},
      {Json{{"operation", {{"threadId", "A"}}}},
       "invalid args `operation` for command `provider_sync_queue`: missing field `type`"},
      {Json{{"operation", {{"type", "Claim"}, {"threadId", "A"}}}},
       "invalid args `operation` for command `provider_sync_queue`: unknown variant `Claim`, expected one of "
       "`get`, `enqueue`, `update`, `reorder`, `remove`, `removeMany`, `acknowledge`, `removeThread`, "
       "`markThreadRead`, `claim`, `claimMessage`, `completeClaim`, `restoreClaim`"},
      {Json{{"operation", {{"type", "update"}, {"messageId", "a1"}, {"text", "x"}, {"collaborationMode", 3}}}},
       "invalid args `operation` for command `provider_sync_queue`: invalid type: integer `3`, expected a string"},
      {Json{{"operation", {{"type", "reorder"}, {"threadId", "A"}, {"messageIds", {"zz"}}}}}, "队列已变化，请重新排序"},
      {Json{{"operation", {{"type", "enqueue"}, {"message", Json::array()}}}}, "队列消息缺少 id"},
  };
  for (const auto& c : cases) {
    auto answer = h.call("provider_sync_queue", c.args);
    ASSERT_TRUE(answer.answered) << c.args.dump();
    EXPECT_FALSE(answer.ok) << c.args.dump();
    EXPECT_EQ(answer.payload, c.error) << c.args.dump();
  }
  // The one event belongs to the enqueue at the top; none of the refused calls published. The
  // final get confirms revision 1 and shows that an unknown member next to type is ignored.
  EXPECT_EQ(h.shell.events_named("queue-changed").size(), 1u);
  EXPECT_EQ(call_ok(h, Json{{"type", "get"}, {"stray", true}})["snapshot"]["revision"], 1);
}

TEST(ProviderSyncQueue, paired_devices_receive_the_notification_on_the_app_states_broadcast) {
  DispatchHarness h;
  // Subscribes before the enqueue so that the device is already listening when the notification
  // goes out.
  auto device = h.state.device_events.subscribe();
  call_ok(h, Json{{"type", "enqueue"}, {"message", testing::message("a1", "A")}});
  // The promise carries the received text from the coroutine on the runtime to the test's thread.
  // The wait is bounded, so a notification that never arrives fails the test after ten seconds and
  // does not hang in get().
  std::promise<std::string> got;
  h.runtime.spawn([&]() -> awaitable<void> {
    auto item = co_await device.receive();
    got.set_value(item.kind == core::BroadcastItem::Kind::text ? item.text.str() : std::string("<none>"));
  });
  auto text = got.get_future();
  ASSERT_EQ(text.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const Json notification = json::parse(text.get()).value();
  EXPECT_EQ(notification["method"], "quellmar/queue/changed");
  EXPECT_EQ(notification["params"]["snapshot"]["revision"], 1);
  EXPECT_EQ(notification["params"]["snapshot"]["messages"][0]["id"], "a1");
}

TEST(ProviderSyncQueue, the_agent_pump_marks_threads_unread_through_the_applications_hooks) {
  DispatchHarness h;
  // Each pass waits for its hook to finish before the next starts, so the second mark surely meets
  // the first one already stored.
  for (int i = 0; i < 2; ++i) {
    std::promise<void> done;
    h.runtime.spawn([&]() -> awaitable<void> {
      co_await h.state.agent_hooks->mark_thread_unread("A");
      done.set_value();
    });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  const auto events = h.shell.events_named("queue-changed");
  ASSERT_EQ(events.size(), 1u);  // the second mark changes nothing
  // The mark alone raised the revision to 1 with no messages queued, and the event carries the
  // full snapshot, not just the thread that changed.
  EXPECT_EQ(events[0].payload, R"({"revision":1,"messages":[],"unreadThreadIds":["A"]})");
  EXPECT_EQ(call_ok(h, Json{{"type", "markThreadRead"}, {"threadId", "A"}})["snapshot"]["unreadThreadIds"],
            Json::array());
}

TEST(ProviderSyncQueue, a_linked_desktops_queue_is_shown_on_the_page_when_it_reads) {
  DispatchHarness h;
  auto device = h.state.device_events.subscribe();
  // The first snapshot lacks unreadThreadIds, and the event fills it in as an empty list. Its
  // message would be refused as an enqueue but passes through unaltered. The second has a negative
  // revision and is dropped without an event, so one event is expected from two calls.
  h.state.agent_hooks->linked_queue_changed(parse_json(R"({"revision":7,"messages":[{"id":"x"}]})"));
  h.state.agent_hooks->linked_queue_changed(parse_json(R"({"revision":-1,"messages":[]})"));
  const auto events = h.shell.events_named("queue-changed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, R"({"revision":7,"messages":[{"id":"x"}],"unreadThreadIds":[]})");
  // This desktop's own queue is untouched and devices were told nothing.
  EXPECT_EQ(call_ok(h, Json{{"type", "get"}})["snapshot"]["revision"], 0);
  // Proves that nothing was sent without waiting for silence: a notification caused by the linked
  // queue would have been queued ahead of the marker, so receiving the marker first rules it out.
  h.state.device_events.send("marker");
  std::promise<std::string> got;
  h.runtime.spawn([&]() -> awaitable<void> {
    auto item = co_await device.receive();
    got.set_value(item.kind == core::BroadcastItem::Kind::text ? item.text.str() : std::string("<none>"));
  });
  auto first = got.get_future();
  ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(first.get(), "marker");
}

}  // namespace
}  // namespace quellmar::workspace
