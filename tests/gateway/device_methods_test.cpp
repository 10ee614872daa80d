// What a paired device reports about itself: presence, push credentials and
// push switches, as the device's session serves them.

#include "gateway/sessions/device_methods.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "gateway_fixture.hpp"
#include "support/recording_shell.hpp"
#include "support/temp_dir.hpp"

namespace quellmar::gateway {
namespace {

namespace fs = std::filesystem;

// The registration test sends this value padded and in capitals, " A1B2C3D4 ", and expects exactly
// this form back, so it has to stay trimmed lower-case hex.
const std::string kToken = "a1b2c3d4";
// Three parts joined by dots, 60 + 1 + 60 + 1 + 20 = 142 characters. The two-part "a.b" is refused
// where this value is accepted.
const std::string kAuthorization = std::string(60, 'x') + "." + std::string(60, 'y') + "." + std::string(20, 'z');

// Serves requests against a table that holds one connected device, "dev-1", while the gateway
// counts as running. The tests read the outcome from three places: the record itself, the events
// the shell recorded and the file in the temporary folder.
class DeviceMethods : public ::testing::Test {
 protected:
  DeviceMethods() {
    GatewayDevice phone;
    phone.id = "dev-1";
    phone.name = "Phone";
    phone.platform = "ios";
    phone.connected = true;
    devices->devices[phone.id] = phone;
    run_status([](GatewayStatus& s) { s.running = true; });
  }

  // The clock reads `now` through `this`, so a test that moves `now` changes what the next request
  // sees. The folder is captured as a copy of the path.
  DeviceMethodContext context() {
    return DeviceMethodContext{runtime,
                               shell,
                               devices,
                               status,
                               [dir = root.path()]() -> Result<fs::path> { return dir; },
                               [this] { return now; }};
  }
  // The context is a local of the coroutine, so it outlives the await that uses it. An empty
  // result means that no reply is due, which is different from a reply whose "ok" is false.
  std::optional<Json> serve(const Json& request, std::string device = "dev-1") {
    return testing::block_on(runtime, [this, request, device]() -> awaitable<std::optional<Json>> {
      const DeviceMethodContext ctx = context();
      co_return co_await serve_device_method(ctx, request, device);
    });
  }
  // Runs `f` on the status while its lock is held. The coroutine returns a bool only because
  // block_on hands a value to a promise, which a void coroutine could not supply.
  template <class F>
  void run_status(F f) {
    testing::block_on(runtime, [this, f]() -> awaitable<bool> {
      auto s = co_await status->lock();
      f(*s);
      co_return true;
    });
  }
  GatewayDevice& phone() { return devices->devices.at("dev-1"); }
  // Gives an empty text when the file does not exist, so a search in it finds nothing instead of
  // failing.
  std::string stored() const {
    std::ifstream in(root.path() / kAuthorizedDevicesFile);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static Json presence(Json params, Json id = 1) {
    return Json{{"id", std::move(id)}, {"method", "quellmar/device/presence"}, {"params", std::move(params)}};
  }

  quellmar::testing::TempDir root;
  core::Runtime runtime{2};
  shell::RecordingShell shell;
  std::shared_ptr<DeviceTable> devices = std::make_shared<DeviceTable>();
  std::shared_ptr<core::Locked<GatewayStatus>> status = std::make_shared<core::Locked<GatewayStatus>>();
  std::uint64_t now = 1'700'000'000'000;
};

TEST_F(DeviceMethods, PresenceRecordsTheShownConversationTitlesAndSelfApprovedTurns) {
  // One request covers the cleaning of each list. The shown id is trimmed and prefixed with its
  // provider, giving "cursor:thr-1". In the title the blank line goes and runs of spaces shrink to
  // one. A blank title or a numeric thread id drops that entry alone, and the request still
  // succeeds. Of the turn ids " t1 " is trimmed, the empty one, the number and the one of 513
  // characters are dropped, and 512 characters still pass.
  EXPECT_EQ(serve(presence({{"foreground", true},
                            {"activeProvider", "cursor"},
                            {"activeThreadId", "  thr-1 "},
                            {"threads",
                             {{{"id", "thr-1"}, {"provider", "cursor"}, {"title", "Fix\n\n  the   build"}},
                              {{"id", "thr-2"}, {"title", "   "}},
                              {{"id", 5}, {"title", "x"}}}},
                            {"autoApproveTurnIds", {" t1 ", "", 7, std::string(513, 'a'), std::string(512, 'b')}}},
                           "p-1")),
            (Json{{"id", "p-1"}, {"result", {{"ok", true}}}}));
  EXPECT_TRUE(phone().foreground);
  EXPECT_EQ(phone().active_thread_id, "cursor:thr-1");
  EXPECT_TRUE(phone().active_thread_reported);
  EXPECT_EQ(phone().threads, (std::map<std::string, std::string>{{"cursor:thr-1", "Fix\nthe build"}}));
  EXPECT_EQ(phone().auto_approve_turn_ids, (std::set<std::string>{"t1", std::string(512, 'b')}));
  EXPECT_EQ(phone().last_seen_at, now);
  EXPECT_EQ(shell.events_named(kGatewayStatusEvent).size(), 1u);
  EXPECT_FALSE(fs::exists(root.path() / kAuthorizedDevicesFile)) << "presence is never stored";

  // Without the members the earlier values stay; null clears the shown
  // conversation; "true" as a text is not the foreground; no id, no reply.
  Json request = presence({{"foreground", "true"}});
  // Without an id the request is a notification: it is applied, but nothing is sent back.
  request.erase("id");
  EXPECT_EQ(serve(request), std::nullopt);
  EXPECT_FALSE(phone().foreground);
  EXPECT_EQ(phone().active_thread_id, "cursor:thr-1");
  EXPECT_EQ(phone().threads.size(), 1u);
  serve(presence({{"activeThreadId", nullptr}, {"threads", Json::array()}}));
  EXPECT_EQ(phone().active_thread_id, std::nullopt);
  // The flag stays set after a null, so "shows no conversation" can be told from "never said".
  EXPECT_TRUE(phone().active_thread_reported);
  EXPECT_TRUE(phone().threads.empty());
  // With the provider "other", the id thr-3 does not become a shown conversation.
  serve(presence({{"activeProvider", "other"}, {"activeThreadId", "thr-3"}}));
  EXPECT_EQ(phone().active_thread_id, std::nullopt);

  // A disconnected record stays in the background, whatever it reports.
  phone().connected = false;
  // The clock moves so that the check below can tell a fresh last_seen_at from the earlier one:
  // the report still counts as a sign of life although its foreground is ignored.
  now += 5;
  serve(presence({{"foreground", true}}));
  EXPECT_FALSE(phone().foreground);
  EXPECT_EQ(phone().last_seen_at, now);
  // Another device's presence and an unknown device change nothing of it.
  EXPECT_EQ(serve(presence({{"foreground", true}}), "dev-9"), (Json{{"id", 1}, {"result", {{"ok", true}}}}));
}

// Both lists are longer than their limits, 600 threads and 150 turns. The surplus is cut off and
// the request is not refused as a whole.
TEST_F(DeviceMethods, PresenceListsAreBounded) {
  Json threads = Json::array();
  for (int i = 0; i < 600; ++i) threads.push_back({{"id", "t" + std::to_string(i)}, {"title", "T"}});
  Json turns = Json::array();
  for (int i = 0; i < 150; ++i) turns.push_back("turn-" + std::to_string(i));
  serve(presence({{"threads", threads}, {"autoApproveTurnIds", turns}}));
  EXPECT_EQ(phone().threads.size(), kPresenceThreadLimit);
  EXPECT_EQ(phone().auto_approve_turn_ids.size(), kPresenceTurnLimit);
}

TEST_F(DeviceMethods, PushRegistrationAndPreferencesAreCheckedAndStored) {
  auto call = [](const char* method, Json params) {
    return Json{{"id", 3}, {"method", method}, {"params", std::move(params)}};
  };
  const Json ok = {{"id", 3}, {"result", {{"ok", true}}}};
  const Json refused = {{"id", 3}, {"result", {{"ok", false}}}};
  struct Case {
    const char* name;
    Json request;
    std::string device;
    Json reply;
  };
  // Requests that must be answered with "ok" false. An unknown device is refused here, whereas its
  // presence report is answered with "ok" true.
  const Case cases[] = {
      {"bad token",
       call("quellmar/device/pushRegistration", {{"pushToken", "zz"}, {"pushAuthorization", kAuthorization}}), "dev-1",
       refused},
      {"bad authorization",
       call("quellmar/device/pushRegistration", {{"pushToken", kToken}, {"pushAuthorization", "a.b"}}), "dev-1",
       refused},
      {"token not a text",
       call("quellmar/device/pushRegistration", {{"pushToken", 5}, {"pushAuthorization", kAuthorization}}), "dev-1",
       refused},
      {"unknown device",
       call("quellmar/device/pushRegistration", {{"pushToken", kToken}, {"pushAuthorization", kAuthorization}}),
       "dev-9", refused},
      {"a switch that is not a boolean", call("quellmar/device/pushPreferences", {{"enabled", 1}}), "dev-1", refused},
      {"no params", Json{{"id", 3}, {"method", "quellmar/device/pushPreferences"}}, "dev-1", refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serve(c.request, c.device), c.reply);
  }
  // The refusals left no trace: no token in the record, no file and no status event. The event
  // counts further down rely on this zero.
  EXPECT_FALSE(phone().push_token);
  EXPECT_FALSE(fs::exists(root.path() / kAuthorizedDevicesFile));
  EXPECT_TRUE(shell.events_named(kGatewayStatusEvent).empty());

  EXPECT_EQ(serve(call("quellmar/device/pushRegistration",
                       {{"pushToken", " A1B2C3D4 "}, {"pushAuthorization", kAuthorization}})),
            ok);
  EXPECT_EQ(phone().push_token, kToken);
  // The identifier registered over a session is the device's own id, not a digest of the token.
  EXPECT_EQ(phone().push_identifier, "dev-1");
  EXPECT_TRUE(phone().push_available);
  EXPECT_NE(stored().find(kAuthorization), std::string::npos);

  EXPECT_EQ(serve(call("quellmar/device/pushPreferences", {{"completed", false}})), ok);
  // The order is enabled, approval, error, completed. Only "completed" was sent as false, and the
  // other three are on.
  EXPECT_EQ(phone().push_preferences, (MobilePushPreferences{true, true, true, false}));
  EXPECT_NE(stored().find(R"("completed":false)"), std::string::npos) << stored();
  // One event for the registration and one for the switches.
  EXPECT_EQ(shell.events_named(kGatewayStatusEvent).size(), 2u);
  // The status shows no secret of the device.
  for (const auto& event : shell.events_named(kGatewayStatusEvent)) {
    EXPECT_EQ(event.payload.find(kAuthorization), std::string::npos);
  }

  // A store that cannot be written: "ok" false, the change kept in memory,
  // no event.
  fs::remove(root.path() / kAuthorizedDevicesFile);
  // A directory in the file's place makes the write fail without touching permissions.
  fs::create_directory(root.path() / kAuthorizedDevicesFile);
  // Empty params are valid and turn "completed" back on: a switch left out counts as on and does
  // not keep its earlier value, unlike a member left out of a presence report. The refusal
  // therefore comes from the failed write.
  EXPECT_EQ(serve(call("quellmar/device/pushPreferences", Json::object())), refused);
  EXPECT_TRUE(phone().push_preferences.completed);
  EXPECT_EQ(shell.events_named(kGatewayStatusEvent).size(), 2u);
}

// No value means "not mine", for a method of another group as well as for a message that is not an
// object.
TEST_F(DeviceMethods, OtherMethodsAreNotServedHere) {
  EXPECT_EQ(serve(Json{{"id", 1}, {"method", "quellmar/queue/sync"}}), std::nullopt);
  EXPECT_EQ(serve(Json::array()), std::nullopt);
}

}  // namespace
}  // namespace quellmar::gateway
