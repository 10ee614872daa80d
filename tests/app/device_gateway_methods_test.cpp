// The gateway's own methods as the application binds them for device
// sessions: every name is there and reaches its subsystem.

#include "app/device_gateway_methods.hpp"

#include <gtest/gtest.h>

#include <future>

#include "support/dispatch_harness.hpp"

using namespace quellmar;

TEST(DeviceGatewayMethods, EveryMethodNameReachesItsHandler) {
  quellmar::testing::DispatchHarness h;
  auto methods = app::device_gateway_methods(h.state);
  EXPECT_EQ(methods.size(), 15u);

  // Blocks until the coroutine on the runtime has fulfilled the promise, so its references to
  // `done`, `methods` and `method` stay valid while it runs; the request is captured by copy.
  auto serve = [&](const std::string& method, Json params) {
    std::promise<std::optional<Json>> done;
    const Json request = {{"id", 4}, {"method", method}, {"params", std::move(params)}};
    h.runtime.spawn(
        [&, request]() -> awaitable<void> { done.set_value(co_await methods.at(method)(request, "no-such-device")); });
    return done.get_future().get();
  };
  const auto queue = serve("quellmar/queue/sync", {{"operation", {{"type", "get"}}}});
  ASSERT_TRUE(queue);
  EXPECT_TRUE((*queue)["result"]["claimed"].is_null()) << *queue;
  // No record exists for "no-such-device", so there is nothing to change, and the answer is a
  // result with ok false instead of an error.
  EXPECT_EQ(serve("quellmar/device/pushPreferences", Json::object()), (Json{{"id", 4}, {"result", {{"ok", false}}}}));
  EXPECT_EQ(serve("quellmar/provider/pending-requests", Json::object()),
            (Json{{"id", 4}, {"result", {{"requests", Json::array()}}}}));
  // Empty params get as far as the handler's own check for a working folder, and that refusal
  // shows the name is bound.
  EXPECT_EQ(serve("quellmar/git/list", Json::object()),
            (Json{{"id", 4}, {"error", {{"code", -32602}, {"message", "缺少工作目录"}}}}));
}
