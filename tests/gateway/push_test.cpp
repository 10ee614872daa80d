// Push notifications: which devices get one, the exact request the push
// service receives, repeats within ten minutes, failures logged and a push
// service that never answers.

#include "gateway/push/push.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "gateway/identifiers.hpp"
#include "gateway_fixture.hpp"
#include "support/recording_http_server.hpp"

namespace quellmar::gateway {
namespace {

using quellmar::testing::RecordedReply;
using quellmar::testing::RecordedRequest;
using quellmar::testing::RecordingHttpServer;
using namespace std::chrono_literals;

RecordedReply reply(int status) {
  RecordedReply answer;
  answer.status = status;
  return answer;
}

// Two different identifiers let a test tick one device and leave the other unticked, or give them
// different display settings.
const std::string kIdA(64, 'a');
const std::string kIdB(64, 'b');

// The authorization is derived from the id, for example "auth-dev-a", so a recorded request shows
// which device it was meant for. The push identifier is what links the device to its entry in the
// display settings.
GatewayDevice phone(std::string id, std::string token, const std::string& push_identifier) {
  GatewayDevice device;
  device.id = std::move(id);
  device.name = "Phone";
  device.platform = "ios";
  device.push_token = std::move(token);
  device.push_authorization = "auth-" + device.id;
  device.push_identifier = push_identifier;
  return device;
}

// The key spells the provider "Codex" while the provider field says "codex". The expected collapse
// id is hashed from the lower-case form, so the difference matters.
PushEvent approval() {
  PushEvent event;
  event.key = "approval:Codex:7";
  event.title = "新任务";
  event.body = "rm -rf build";
  event.thread_id = "thr-1";
  event.turn_id = "turn-1";
  event.request_id = Json(7);
  event.event = "approval";
  event.provider = "codex";
  event.approval_category = true;
  return event;
}

// Thread, turn and request ids stay unset, which makes this the event without a conversation.
PushEvent completed() {
  PushEvent event;
  event.key = "completed:Cursor:turn-9";
  event.title = "任务已完成";
  event.body = "Cursor 已完成当前任务";
  event.event = "completed";
  event.provider = "cursor";
  return event;
}

// Joins a runtime, a push service and a captured log. The log callback keeps a pointer to this
// object, so it must stay where it was built; the mutex member already rules out copying and
// moving.
struct Harness {
  core::Runtime runtime{2};
  std::shared_ptr<PushService> service;
  // Guards the log lines, since the callback may run on a runtime thread while the test reads
  // them.
  std::mutex mutex;
  std::vector<std::string> lines;

  explicit Harness(std::string url, std::chrono::milliseconds timeout = 5s) {
    service = make_push_service(std::move(url), timeout);
    service->log = [this](const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    };
  }
  // Replaces the whole display map, so devices ticked by an earlier call do not stay ticked.
  void enable(std::map<std::string, PushDisplay> displays) {
    service->settings.enabled = true;
    service->settings.displays = std::move(displays);
  }
  // std::move is only a cast here, so the id is still intact when it is read as the map key; the
  // contents move in the assignment itself.
  void add(GatewayDevice device) { service->devices->devices[device.id] = std::move(device); }
  // Returns once the notification call has finished, so a test can check requests and log lines
  // right afterwards. The bool result has no meaning of its own.
  void send(PushEvent event) {
    testing::block_on(runtime, [this, event]() -> awaitable<bool> {
      co_await send_push_notification(runtime, service, event);
      co_return true;
    });
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

TEST(PushRequest, ThePushServiceReceivesTheExactRequestOfEachDelivery) {
  RecordingHttpServer server([](const RecordedRequest&) { return reply(200); });
  // The address ends in a slash on purpose: the request line checked below must still have a
  // single slash before "api".
  Harness h(server.base() + "/");
  // The first device may show everything, while the second has both display flags off and must get
  // the neutral title and text.
  h.enable({{kIdA, {true, true}}, {kIdB, {false, false}}});
  GatewayDevice a = phone("dev-a", "tok-a", kIdA);
  // The title is stored under provider and thread id joined by a colon. It replaces the event's
  // own title in the first request.
  a.threads["codex:thr-1"] = "Fix the build";
  h.add(a);
  h.add(phone("dev-b", "tok-b", kIdB));

  h.send(approval());
  h.send(completed());

  const auto requests = server.requests();
  // Two events to two devices make four requests. The approval takes indexes 0 and 1 and the
  // completion 2 and 3, with dev-a before dev-b.
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.request_line(), "POST /api/v1/notifications HTTP/1.1");
    EXPECT_EQ(request.header("content-type"), "application/json");
  }
  // The collapse id is the first 32 characters of the hashed key. It depends on the event alone,
  // so both devices get the same one.
  const std::string approval_collapse = hashed_identifier("approval:codex:7").substr(0, 32);
  const std::string completed_collapse = hashed_identifier("completed:cursor:turn-9").substr(0, 32);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer auth-dev-a");
  // The body is compared as text, so an extra, missing or renamed member fails the test, as does a
  // change in member order.
  EXPECT_EQ(
      requests[0].body,
      R"({"body":"rm -rf build","category":"quellmar.approval","collapseId":")" + approval_collapse +
          R"(","data":{"event":"approval","provider":"codex","requestId":7,"threadId":"thr-1","turnId":"turn-1"},)"
          R"("deviceToken":"tok-a","sound":"default","threadId":"thr-1","title":"Fix the build"})");
  EXPECT_EQ(requests[1].header("authorization"), "Bearer auth-dev-b");
  // Hiding the content changes only the title and body. The ids in "data" stay, as do the category
  // and the thread id.
  EXPECT_EQ(
      requests[1].body,
      R"({"body":"请打开 Quellmar App 查看详情","category":"quellmar.approval","collapseId":")" + approval_collapse +
          R"(","data":{"event":"approval","provider":"codex","requestId":7,"threadId":"thr-1","turnId":"turn-1"},)"
          R"("deviceToken":"tok-b","sound":"default","threadId":"thr-1","title":"Quellmar 通知"})");
  // No conversation: no "threadId", no category; the event's own title.
  EXPECT_EQ(requests[2].body,
            R"({"body":"Cursor 已完成当前任务","collapseId":")" + completed_collapse +
                R"(","data":{"event":"completed","provider":"cursor","requestId":null,"threadId":null,"turnId":null},)"
                R"("deviceToken":"tok-a","sound":"default","title":"任务已完成"})");
  EXPECT_TRUE(h.log().empty());
}

TEST(PushRequest, NothingIsSentWhileDisabledUntickedOrWithoutAServiceAddress) {
  RecordingHttpServer server([](const RecordedRequest&) { return reply(200); });
  {
    Harness h(server.base());
    h.add(phone("dev-a", "tok-a", kIdA));
    h.send(approval());  // disabled by default
    h.service->settings.enabled = true;
    h.send(approval());  // enabled, nothing ticked
    EXPECT_TRUE(h.service->recent.empty()) << "an event that was never offered must stay pushable";
    // This is the same key as in the two earlier sends. It goes out because neither of them was
    // recorded as seen; otherwise the repeat rule would swallow it.
    h.enable({{kIdA, {true, true}}});
    h.send(approval());
    EXPECT_EQ(server.requests().size(), 1u);
  }
  Harness unset("");
  unset.enable({{kIdA, {true, true}}});
  unset.add(phone("dev-a", "tok-a", kIdA));
  unset.send(approval());
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(unset.log().empty());
}

TEST(PushRequest, AKeySeenAgainWithinTenMinutesOfItsLastSightingIsNotPushed) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> sightings;  // ms
    std::size_t pushes;
  };
  // The window is 600,000 ms. From 1,000,000 to 1,599,999 is 599,999 ms and counts as a repeat,
  // while 1,600,000 is pushed again. A suppressed sighting also restarts the window: with gaps of
  // 540,000 ms the fourth sighting is 1,620,000 ms after the first and is still held back. In the
  // last row an unsigned subtraction would wrap to a huge age, yet the event must count as a
  // repeat.
  const Case cases[] = {
      {"twice at once", {1'000'000, 1'000'000}, 1},
      {"just under ten minutes", {1'000'000, 1'599'999}, 1},
      {"exactly ten minutes", {1'000'000, 1'600'000}, 2},
      {"every nine minutes slides the window", {1'000'000, 1'540'000, 2'080'000, 2'620'000}, 1},
      {"ten minutes after the last sighting", {1'000'000, 1'540'000, 2'140'000}, 2},
      {"a clock that went back", {2'000'000, 1'000'000}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service for each case starts without remembered keys. The address only has to be
    // present, because the replaced post function sends nothing.
    Harness h("http://push.invalid");
    // Atomic because the post function may run on a different thread from the one that reads the
    // count.
    std::atomic<std::size_t> posts{0};
    h.service->post = [&posts](const net::HttpRequest&, const net::HttpBody&) -> Result<net::HttpResponse> {
      ++posts;
      net::HttpResponse response;
      response.status = 200;
      return response;
    };
    std::uint64_t now = 0;
    h.service->clock = [&now] { return now; };
    h.enable({{kIdA, {true, true}}});
    h.add(phone("dev-a", "tok-a", kIdA));
    for (std::uint64_t at : c.sightings) {
      // Changing the time without a lock works because send() has finished before the next round
      // of the loop.
      now = at;
      h.send(approval());
    }
    EXPECT_EQ(posts.load(), c.pushes);
  }
}

TEST(PushTargets, DevicesAreChosenByPreferencesPresenceAndTicks) {
  const std::map<std::string, PushDisplay> displays = {{kIdA, {true, true}}};
  struct Case {
    // Each change is applied to a device that would be pushed to, as the first row shows, so a row
    // that expects no push fails for its one change.
    const char* name;
    std::function<void(GatewayDevice&)> change;
    PushEvent event;
    bool pushed;
  };
  // Builds the change for a device that is connected and in front. The flag for a presence report
  // is separate from the shown conversation because an empty conversation alone is ambiguous: with
  // a report it means none is open, without one the device has not said.
  auto foreground = [](std::optional<std::string> shown, bool reported) {
    return [shown, reported](GatewayDevice& d) {
      d.connected = true;
      d.foreground = true;
      d.active_thread_reported = reported;
      d.active_thread_id = shown;
    };
  };
  // For an approval, a device in front is skipped if it shows that conversation or has not
  // reported what it shows. For a completion, being in front is enough, whatever it shows. Being
  // connected in the background does not hold a push back.
  const Case cases[] = {
      {"plain device", [](GatewayDevice&) {}, approval(), true},
      {"pushes switched off", [](GatewayDevice& d) { d.push_preferences.enabled = false; }, approval(), false},
      {"approvals switched off", [](GatewayDevice& d) { d.push_preferences.approval = false; }, approval(), false},
      {"completions switched off", [](GatewayDevice& d) { d.push_preferences.completed = false; }, completed(), false},
      {"turn answered by the device", [](GatewayDevice& d) { d.auto_approve_turn_ids.insert("turn-1"); }, approval(),
       false},
      {"shows the event's conversation", foreground("codex:thr-1", true), approval(), false},
      {"shows another conversation", foreground("codex:thr-2", true), approval(), true},
      {"shows no conversation", foreground(std::nullopt, true), approval(), true},
      {"in front without a presence report", foreground(std::nullopt, false), approval(), false},
      {"completion to a device in front", foreground("codex:thr-2", true), completed(), false},
      {"in the background while connected", [](GatewayDevice& d) { d.connected = true; }, completed(), true},
      {"not ticked", [](GatewayDevice& d) { d.push_identifier = kIdB; }, approval(), false},
      {"no push identifier", [](GatewayDevice& d) { d.push_identifier.reset(); }, approval(), false},
      {"no push authorization", [](GatewayDevice& d) { d.push_authorization.reset(); }, approval(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayDevice device = phone("dev-a", "tok-a", kIdA);
    c.change(device);
    const auto targets = push_targets({{device.id, device}}, c.event, displays);
    EXPECT_EQ(targets.size(), c.pushed ? 1u : 0u);
  }

  // An auto-approved turn skips only the device that answers it.
  GatewayDevice answering = phone("dev-a", "tok-a", kIdA);
  // Both devices share a ticked identifier here, so the turn id is what separates them.
  answering.auto_approve_turn_ids.insert("turn-1");
  const auto targets =
      push_targets({{"dev-a", answering}, {"dev-b", phone("dev-b", "tok-b", kIdA)}}, approval(), displays);
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0].device_token, "tok-b");
}

TEST(PushTargets, EqualDeliveriesAreSentOnceAndTitlesFallBack) {
  GatewayDevice first = phone("dev-a", "tok", kIdA);
  GatewayDevice second = phone("dev-b", "tok", kIdA);
  // phone() gave the second device its own authorization. Copying the first one makes the two
  // deliveries equal in token, authorization, title and text, so they collapse into one.
  second.push_authorization = first.push_authorization;
  const auto targets = push_targets({{"dev-a", first}, {"dev-b", second}}, completed(), {{kIdA, {true, true}}});
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0], (PushTarget{"tok", "auth-dev-a", "任务已完成", "Cursor 已完成当前任务"}));
}

TEST(PushRequest, FailedDeliveriesAreLoggedAndTheOthersStillGoOut) {
  RecordingHttpServer server([](const RecordedRequest& request) {
    // The device token in the body selects the answer, so one delivery of the same event fails and
    // the other succeeds.
    return reply(request.body.find("tok-a") != std::string::npos ? 503 : 200);
  });
  Harness h(server.base());
  h.enable({{kIdA, {true, true}}});
  h.add(phone("dev-a", "tok-a", kIdA));
  h.add(phone("dev-b", "tok-b", kIdA));
  h.send(approval());
  // Two requests show both that the failure did not stop the second device and that the failed
  // delivery was not tried again.
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(h.log(), std::vector<std::string>{"Quellmar push request failed with status 503 Service Unavailable"});

  // Here the connection itself fails, so there is no status to report and the log line takes its
  // other form. The text after the colon comes from the network error, hence the prefix check.
  Harness refused("http://127.0.0.1:1");
  refused.enable({{kIdA, {true, true}}});
  refused.add(phone("dev-a", "tok-a", kIdA));
  refused.send(approval());
  ASSERT_EQ(refused.log().size(), 1u);
  EXPECT_EQ(refused.log()[0].rfind("Quellmar push request failed: ", 0), 0u) << refused.log()[0];
}

TEST(PushRequest, EveryStatusOutside200To299IsLoggedAndRedirectsAreNotFollowed) {
  struct Case {
    int status;
    std::vector<std::string> headers;
    std::string line;  // empty: nothing logged
  };
  const std::string failed = "Quellmar push request failed with status ";
  // The server records requests for any path, so a followed redirect would raise the count to two.
  // The 307 row even points back at the same path, and the 429 row shows that "retry-after" does
  // not cause a second attempt.
  const Case cases[] = {
      {201, {}, ""},
      {204, {}, ""},
      {302, {"location: /elsewhere"}, failed + "302 Found"},
      {307, {"location: /api/v1/notifications"}, failed + "307 Temporary Redirect"},
      {404, {}, failed + "404 Not Found"},
      {429, {"retry-after: 1"}, failed + "429 Too Many Requests"},
      {500, {}, failed + "500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    // A server per case keeps the request count starting at zero.
    RecordingHttpServer server([&c](const RecordedRequest&) {
      RecordedReply answer = reply(c.status);
      answer.headers = c.headers;
      return answer;
    });
    Harness h(server.base());
    h.enable({{kIdA, {true, true}}});
    h.add(phone("dev-a", "tok-a", kIdA));
    h.send(approval());
    EXPECT_EQ(server.requests().size(), 1u) << c.status;
    EXPECT_EQ(h.log(), c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line}) << c.status;
  }
}

TEST(PushRequest, APushServiceThatNeverAnswersHoldsNothingUp) {
  // The approval for tok-a is never answered; every other delivery is.
  RecordingHttpServer server([](const RecordedRequest& request) {
    // Both events go to tok-a, so the token alone is not enough: the completion must be answered
    // while the approval hangs.
    const bool hang = request.body.find("tok-a") != std::string::npos &&
                      request.body.find("\"event\":\"approval\"") != std::string::npos;
    RecordedReply answer = reply(200);
    // Far longer than the 6 s limit given to the service below, so the limit is what ends the
    // wait, not a late answer.
    if (hang) answer.delay = 60s;
    return answer;
  });
  // Long enough for the checks below to run while the approval is still waiting, and well under
  // the 20 s allowed for it to end.
  Harness h(server.base(), 6s);
  h.enable({{kIdA, {true, true}}});
  h.add(phone("dev-a", "tok-a", kIdA));
  h.add(phone("dev-b", "tok-b", kIdA));

  // The first event's task waits on tok-a.
  auto first_done = std::make_shared<std::promise<void>>();
  // The promise is shared, so the task's copy keeps it alive for as long as the task needs it.
  auto first = first_done->get_future();
  // Spawned rather than sent through send(), which would block this thread until the time limit
  // had passed.
  h.runtime.spawn([&h, first_done]() -> awaitable<void> {
    co_await send_push_notification(h.runtime, h.service, approval());
    first_done->set_value();
  });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (server.requests().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // The server records a request before its delayed answer. Exactly one means that tok-b has not
  // been tried yet: the targets of one event are served one after another.
  ASSERT_EQ(server.requests().size(), 1u);

  // Meanwhile the same service sends another event to both devices, and
  // the settings, the recent keys and the device table can all be changed:
  // no lock is held while a request is in flight.
  h.send(completed());
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout) << "the first event should still be waiting";
  std::size_t completed_sent = 0;
  for (const auto& request : server.requests())
    completed_sent += request.body.find("\"completed\"") != std::string::npos;
  EXPECT_EQ(completed_sent, 2u);
  // Each guard is released at the end of its block before the next lock is taken. If the waiting
  // delivery held one of these locks, this call would not get through until the time limit, and
  // the check that follows would find the first event already done.
  testing::block_on(h.runtime, [&h]() -> awaitable<bool> {
    { auto held = co_await h.service->settings_lock.lock(); }
    { auto held = co_await h.service->recent_lock.lock(); }
    { auto held = co_await h.service->devices->lock.lock(); }
    co_return true;
  });
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);

  ASSERT_EQ(first.wait_for(20s), std::future_status::ready) << "the time limit must end the stuck delivery";
  const auto log = h.log();
  // One line means that only the stuck delivery failed. It has the form without a status, because
  // no response arrived.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rfind("Quellmar push request failed: ", 0), 0u) << log[0];
  // After the stuck delivery gave up, the next target still went out.
  std::size_t approvals_to_b = 0;
  for (const auto& request : server.requests()) {
    approvals_to_b += request.body.find("tok-b") != std::string::npos &&
                      request.body.find("\"event\":\"approval\"") != std::string::npos;
  }
  EXPECT_EQ(approvals_to_b, 1u);
}

}  // namespace
}  // namespace quellmar::gateway
