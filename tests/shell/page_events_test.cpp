// Events bound for the page: gathered into batches in order, bounded, and
// what was shed counted where the page can see it.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <thread>

#include "core/json.hpp"
#include "shell/page_events.hpp"

namespace quellmar::shell {
namespace {

std::shared_ptr<const std::string> payload(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

std::vector<std::string> names(const std::vector<PageEvent>& batch) {
  std::vector<std::string> out;
  for (const auto& e : batch) out.push_back(*e.name);
  return out;
}

TEST(PageEvents, a_batch_holds_everything_since_the_last_one_in_order) {
  PageEventQueue q;
  EXPECT_TRUE(q.push("a", payload("1")));   // idle: the main thread is asked once
  EXPECT_FALSE(q.push("b", payload("2")));  // already asked
  EXPECT_FALSE(q.push("a", payload("3")));
  PageBatch taken = q.take();
  const auto& batch = taken.events;
  EXPECT_EQ(names(batch), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(batch[2].payload, "3");
  EXPECT_TRUE(q.take().events.empty());
  EXPECT_TRUE(q.push("c", payload("4")));  // idle again after a take
}

TEST(PageEvents, slices_of_one_text_are_taken_in_order_and_kept_alive_by_the_queue) {
  PageEventQueue q(PageEventQueue::Limits{1 << 20, 4, 1 << 20, 10});
  auto text = payload(R"({"a":1}{"b":2}null{"c":3}"x")");
  const std::string_view whole = *text;
  const std::vector<std::string_view> slices = {whole.substr(0, 7), whole.substr(7, 7), whole.substr(14, 4),
                                                whole.substr(18, 7), whole.substr(25)};
  EXPECT_TRUE(q.push("provider-message-codex", payload("0")));
  EXPECT_FALSE(q.push_slices("provider-message-codex", text, slices));
  std::weak_ptr<const std::string> held = text;
  text.reset();
  EXPECT_FALSE(held.expired());  // the waiting events hold it
  PageBatch taken = q.take();
  const auto& batch = taken.events;
  // Over the bound of four the last two slices are shed, as single events would be.
  ASSERT_EQ(batch.size(), 5u);
  EXPECT_EQ(batch[1].payload, R"({"a":1})");
  EXPECT_EQ(batch[3].payload, "null");
  EXPECT_EQ(batch[3].name, batch[1].name);  // one name shared by the events in a row
  EXPECT_EQ(json::parse(batch[4].payload).value(),
            json::parse(R"({"count":2,"events":{"provider-message-codex":2}})").value());
  taken.clear();
  EXPECT_TRUE(held.expired());
}

TEST(PageEvents, blocks_of_slices_keep_their_place_among_single_events_and_hold_one_owner_each) {
  PageEventQueue q;
  auto block = [](std::string text, std::vector<std::pair<std::size_t, std::size_t>> parts) {
    auto owner = payload(std::move(text));
    std::vector<std::string_view> views;
    for (auto [at, size] : parts) views.push_back(std::string_view(*owner).substr(at, size));
    return std::pair{owner, views};
  };
  const auto [first, first_views] = block(R"({"a":1}{"a":2}{"a":3})", {{0, 7}, {7, 7}, {14, 7}});
  const auto [second, second_views] = block(R"(nulltrue)", {{0, 4}, {4, 4}});
  EXPECT_TRUE(q.push_slices("provider-message-codex", first, first_views));
  EXPECT_FALSE(q.push("queue-changed", payload("{}")));
  EXPECT_FALSE(q.push_slices("provider-message-codex", second, second_views));
  EXPECT_FALSE(q.push_slices("provider-message-codex", second, {}));  // nothing: nothing kept
  PageBatch taken = q.take();
  std::vector<std::string> seen;
  for (const auto& e : taken.events) seen.push_back(*e.name + " " + std::string(e.payload));
  EXPECT_EQ(seen, (std::vector<std::string>{R"(provider-message-codex {"a":1})", R"(provider-message-codex {"a":2})",
                                            R"(provider-message-codex {"a":3})", "queue-changed {}",
                                            "provider-message-codex null", "provider-message-codex true"}));
  // A block is one owner however many events it brought.
  EXPECT_EQ(taken.owners.size(), 3u);
  EXPECT_EQ(taken.events[0].payload.data(), first->data());  // a slice, not a copy
}

TEST(PageEvents, events_from_many_threads_are_all_delivered_each_thread_in_order) {
  PageEventQueue q;
  constexpr int kThreads = 4, kEach = 5'000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&q, t] {
      for (int i = 0; i < kEach; ++i) q.push("t" + std::to_string(t), payload(std::to_string(i)));
    });
  }
  std::vector<int> next(kThreads, 0);
  auto check = [&](const std::vector<PageEvent>& batch) {
    for (const auto& e : batch) {
      const int t = (*e.name)[1] - '0';
      ASSERT_EQ(e.payload, std::to_string(next[t]++));
    }
  };
  // The main thread takes batches while the others still emit.
  for (int round = 0; round < 50; ++round) check(q.take().events);
  for (auto& thread : threads) thread.join();
  check(q.take().events);
  for (int n : next) EXPECT_EQ(n, kEach);
}

TEST(PageEvents, a_flood_of_standard_error_is_shed_with_one_line_saying_how_much) {
  PageEventQueue q(PageEventQueue::Limits{1 << 20, 1'000, 1 << 20, 3});
  q.push("provider-message-codex", payload("{}"));
  for (int i = 0; i < 10; ++i) q.push(kAgentStderrEvent, payload("\"line " + std::to_string(i) + "\""));
  q.push("provider-message-codex", payload("[]"));  // other events still pass
  PageBatch taken = q.take();
  const auto& batch = taken.events;
  EXPECT_EQ(names(batch), (std::vector<std::string>{"provider-message-codex", "codex-stderr", "codex-stderr",
                                                    "codex-stderr", "codex-stderr", "provider-message-codex"}));
  EXPECT_EQ(batch[3].payload, "\"line 2\"");
  EXPECT_EQ(json::parse(batch[4].payload).value(), Json("（已省略 7 行错误输出）"));
  // The next batch starts afresh.
  q.push(kAgentStderrEvent, payload("\"again\""));
  EXPECT_EQ(names(q.take().events), std::vector<std::string>{"codex-stderr"});
}

TEST(PageEvents, beyond_the_whole_bound_events_are_dropped_and_counted_by_name) {
  PageEventQueue q(PageEventQueue::Limits{100, 3, 100, 10});
  for (int i = 0; i < 5; ++i) q.push("a", payload("1"));
  q.push("b", payload(std::string(200, '1')));  // too large for what is left
  PageBatch taken = q.take();
  const auto& batch = taken.events;
  EXPECT_EQ(names(batch), (std::vector<std::string>{"a", "a", "a", "quellmar-events-dropped"}));
  EXPECT_EQ(json::parse(batch.back().payload).value(), json::parse(R"({"count":3,"events":{"a":2,"b":1}})").value());
  // Memory is given back with the batch: the queue takes events again.
  q.push("a", payload("1"));
  EXPECT_EQ(names(q.take().events), std::vector<std::string>{"a"});
}

std::shared_ptr<const std::string> delta(std::string_view item, std::string_view text) {
  Json message = {{"method", "item/agentMessage/delta"},
                  {"params", {{"threadId", "t"}, {"turnId", "u"}, {"itemId", item}, {"delta", text}}}};
  return payload(json::to_text(message));
}

// Behind a full queue of streamed text, what the page cannot read again is
// kept, in order; the rest is shed and counted.
TEST(PageEvents, a_turns_end_a_request_and_the_queue_snapshot_are_never_shed) {
  PageEventQueue q;  // the application's own bounds: 200,000 events
  for (int i = 0; i < 200'000; ++i) q.push("provider-message-codex", delta("a" + std::to_string(i % 3), "x"));
  const std::vector<std::pair<std::string, std::string>> behind = {
      {"provider-message-codex", R"({"method":"item/completed","params":{"item":{"id":"a0"}}})"},
      {"provider-message-codex", R"({"method":"turn/completed","params":{"threadId":"t","turn":{"id":"u"}}})"},
      {"provider-message-cursor",
       R"({"id":7,"method":"item/commandExecution/requestApproval","params":{"threadId":"t","itemId":"c"}})"},
      {"queue-changed", R"({"revision":3,"messages":[]})"},
      {"thread-shares-changed", R"([])"},
  };
  for (const auto& [name, text] : behind) q.push(name, payload(text));
  PageBatch taken = q.take();
  const auto& batch = taken.events;
  ASSERT_GE(batch.size(), 4u);
  std::vector<std::string> tail;
  for (std::size_t i = batch.size() - 4; i < batch.size(); ++i) tail.push_back(*batch[i].name);
  EXPECT_EQ(tail, (std::vector<std::string>{"provider-message-codex", "provider-message-cursor", "queue-changed",
                                            "quellmar-events-dropped"}));
  EXPECT_EQ(batch[batch.size() - 4].payload, behind[1].second);
  EXPECT_EQ(batch[batch.size() - 3].payload, behind[2].second);
  EXPECT_EQ(json::parse(batch.back().payload).value(),
            json::parse(R"({"count":2,"events":{"provider-message-codex":1,"thread-shares-changed":1}})").value());
}

TEST(PageEvents, streamed_text_over_the_bound_is_merged_per_item_and_none_is_lost) {
  PageEventQueue q(PageEventQueue::Limits{1 << 20, 40, 1 << 20, 10});
  std::map<std::string, std::string> sent, received;
  std::size_t largest_batch = 0;
  auto take = [&] {
    PageBatch taken = q.take();
    const auto& batch = taken.events;
    largest_batch = std::max(largest_batch, batch.size());
    for (const auto& e : batch) {
      if (*e.name != "provider-message-codex") continue;
      const Json message = json::parse(e.payload).value();
      EXPECT_EQ(message["params"]["threadId"], "t");
      received[message["params"]["itemId"].get<std::string>()] += message["params"]["delta"].get<std::string>();
    }
  };
  // Two items interleaved, with text that needs escaping, and batches taken
  // now and then while the flood goes on.
  for (int i = 0; i < 20'000; ++i) {
    const std::string item = i % 7 == 0 ? "b" : "a";
    const std::string text = std::to_string(i) + (i % 5 == 0 ? "\"\\\n\u00e9" : " ");
    sent[item] += text;
    q.push("provider-message-codex", delta(item, text));
    if (i % 4'999 == 0) take();
  }
  take();
  EXPECT_EQ(received, sent);
  EXPECT_LE(largest_batch, 40u + 16u);
}

TEST(PageEvents, over_the_bound_only_deltas_of_the_same_item_with_nothing_between_are_merged) {
  struct Case {
    const char* what;
    std::string name;
    std::shared_ptr<const std::string> waiting, incoming;
    bool merged;
  };
  const std::vector<Case> cases = {
      {"same item", "provider-message-cursor", delta("a", "1"), delta("a", "2"), true},
      {"another item", "provider-message-cursor", delta("a", "1"), delta("b", "2"), false},
      {"not an agent message", "quellmar-other", delta("a", "1"), delta("a", "2"), false},
      {"a request", "provider-message-cursor",
       payload(R"({"id":1,"method":"item/agentMessage/delta","params":{"itemId":"a","delta":"1"}})"),
       payload(R"({"id":1,"method":"item/agentMessage/delta","params":{"itemId":"a","delta":"2"}})"), false},
      {"no text", "provider-message-cursor", payload(R"({"method":"item/plan/delta","params":{"itemId":"a"}})"),
       payload(R"({"method":"item/plan/delta","params":{"itemId":"a"}})"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Room for two: the waiting delta and a filler, so that the incoming one
    // is over the bound and there are no spare places for extras.
    PageEventQueue q(PageEventQueue::Limits{1 << 20, 2, 1 << 20, 10});
    q.push("filler", payload("0"));
    q.push(c.name, c.waiting);
    q.push(c.name, c.incoming);
    PageBatch taken = q.take();
    const auto& batch = taken.events;
    ASSERT_GE(batch.size(), 2u);
    if (c.merged) {
      EXPECT_EQ(batch.size(), 2u);
      EXPECT_EQ(json::parse(batch[1].payload).value()["params"]["delta"], "12");
    } else {
      // Kept as one event more when it is a delta of its own, else shed.
      const bool kept = batch.size() == 3 && *batch[2].name == c.name;
      const bool shed = *batch.back().name == kEventsDroppedEvent;
      EXPECT_TRUE(kept || shed);
      EXPECT_EQ(batch[1].payload, *c.waiting);
    }
  }
  // A delta never passes an event that came between it and its item's text.
  PageEventQueue q(PageEventQueue::Limits{1 << 20, 3, 1 << 20, 10});
  q.push("provider-message-codex", delta("a", "1"));
  q.push("provider-message-codex", payload(R"({"method":"item/completed","params":{"itemId":"a"}})"));
  q.push("provider-message-codex", delta("x", "0"));
  q.push("provider-message-codex", delta("a", "2"));
  PageBatch taken = q.take();
  const auto& batch = taken.events;
  ASSERT_EQ(batch.size(), 4u);
  EXPECT_EQ(json::parse(batch[0].payload).value()["params"]["delta"], "1");
  EXPECT_EQ(json::parse(batch[3].payload).value()["params"]["delta"], "2");
}

TEST(PageEvents, the_batch_text_carries_each_payload_as_a_string_and_leaves_out_bad_ones) {
  std::deque<std::string> names;
  std::deque<std::string> texts;
  auto event = [&](std::string name, std::string text) {
    return PageEvent{&names.emplace_back(std::move(name)), texts.emplace_back(std::move(text))};
  };
  std::vector<PageEvent> batch = {
      event("a", R"({"t":"</script>\n\"q\"\\ ")"
                 "\x01"
                 R"("})"),
      event("b", "\xff"),  // not UTF-8
      event("c", "null"),
  };
  const Json read = json::parse(page_event_batch_json(batch)).value();
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0][0], "a");
  EXPECT_EQ(read[0][1], batch[0].payload);
  EXPECT_EQ(read[1], (Json{"c", "null"}));
  EXPECT_EQ(page_event_batch_json({}), "[]");
}

TEST(PageEvents, a_call_carries_the_events_that_fit_its_bound_and_at_least_one) {
  const std::string name = "e";
  const std::string texts[] = {"aaaa", "bb", "cccccc", "d"};
  std::vector<PageEvent> events;
  for (const auto& text : texts) events.push_back(PageEvent{&name, text});
  const std::span<const PageEvent> all(events);
  struct Case {
    std::size_t from;
    std::size_t max_bytes;
    std::size_t size;
  };
  const Case cases[] = {
      {0, 100, 4},              // everything fits
      {0, 6, 2},                // exactly the first two
      {0, 7, 2},                // the third would pass the bound
      {0, 3, 1},                // the first alone is over it: it goes alone
      {2, 6, 1},                // from the third on
      {2, 7, 2},   {4, 10, 0},  // nothing left
  };
  for (const auto& c : cases) {
    EXPECT_EQ(page_call_size(all.subspan(c.from), c.max_bytes), c.size) << "from " << c.from << " max " << c.max_bytes;
  }
}

TEST(PageEvents, answers_keep_their_place_among_the_events_and_are_never_shed) {
  // Room for three: everything from the fourth on is over the bound.
  PageEventQueue q(PageEventQueue::Limits{1 << 20, 3, 1 << 20, 10});
  auto answer = [](std::int64_t id, std::string_view reply) {
    return std::make_shared<const std::string>(page_reply_entry(id, reply));
  };
  EXPECT_TRUE(q.push("provider-message-codex", delta("a", "1")));
  EXPECT_FALSE(q.push_reply(answer(7, R"({"ok":true,"value":{"turn":"u"}})")));
  q.push("quellmar-other", payload("0"));
  q.push_reply(answer(8, R"({"ok":false,"error":"gone"})"));
  // Over the bound: the delta may not join its item's text across the answer.
  q.push("provider-message-codex", delta("a", "2"));
  q.push("quellmar-other", payload("1"));
  PageBatch taken = q.take();
  const Json read = json::parse(page_event_batch_json(taken.events)).value();
  ASSERT_EQ(read.size(), 6u) << read.dump();
  EXPECT_EQ(json::parse(read[0][1].get<std::string>()).value()["params"]["delta"], "1");
  EXPECT_EQ(read[1], (Json{7, R"({"ok":true,"value":{"turn":"u"}})"}));
  EXPECT_EQ(read[2], (Json{"quellmar-other", "0"}));
  EXPECT_EQ(read[3], (Json{8, R"({"ok":false,"error":"gone"})"}));
  EXPECT_EQ(json::parse(read[4][1].get<std::string>()).value()["params"]["delta"], "2");
  EXPECT_EQ(read[5][0], kEventsDroppedEvent);
  EXPECT_TRUE(q.push_reply(answer(9, R"({"ok":true,"value":null})")));  // idle again: the main thread is asked
}

TEST(PageEvents, an_answer_entry_holds_its_number_and_its_text_as_a_string) {
  struct Case {
    std::int64_t id;
    std::string reply;
    std::string expected;  // the text the page reads back
  };
  const std::vector<Case> cases = {
      {0, R"({"ok":true,"value":"</script> 
"q""})",
       R"({"ok":true,"value":"</script> 
"q""})"},
      {9007199254740991, R"({"ok":true,"value":null})", R"({"ok":true,"value":null})"},
      {-3, R"({"ok":true,"value":"é"})", R"({"ok":true,"value":"é"})"},
      // Not UTF-8 (a body's own writer gone wrong): a failure the page can read.
      {5, "{\"ok\":true,\"value\":\"\xff\"}", R"({"ok":false,"error":"the answer is not UTF-8 text"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const Json read = json::parse(page_reply_entry(c.id, c.reply)).value();
    EXPECT_EQ(read, (Json{c.id, c.expected}));
  }
}

}  // namespace
}  // namespace quellmar::shell
