// The five share commands as the page calls them, before and while a gateway
// runs, with the page event and the device notification of every change.

#include <gtest/gtest.h>

#include "gateway/shares.hpp"
#include "support/dispatch_harness.hpp"

namespace quellmar::app {
namespace {

using testing::DispatchHarness;

const std::string kPage = "<!doctype html><html><body>会话</body></html>";

TEST(ShareCommandsTest, WithoutAGatewayCreateAsksForItAndTheOthersFindNothing) {
  DispatchHarness h;
  struct Case {
    std::string command;
    Json args;
    bool ok;
    std::string payload;
  } cases[] = {
      {"create_thread_share", {{"threadId", "t"}, {"document", kPage}}, false, "请先开启局域网连接"},
      {"create_thread_share", {{"threadId", "t"}}, false, "command create_thread_share missing required key document"},
      {"list_thread_shares", Json::object(), true, "[]"},
      {"delete_thread_share", {{"shareId", std::string(64, 'a')}}, true, "false"},
      {"delete_thread_share", {{"shareId", "abc"}}, false, "分享链接标识无效"},
      {"update_thread_share_title", {{"shareId", std::string(64, 'a')}, {"title", "x"}}, true, "false"},
      {"delete_thread_shares", {{"threadId", "t"}}, true, "0"},
      {"delete_thread_shares", {{"threadId", ""}}, false, "分享请求缺少有效的会话 ID"},
  };
  for (const auto& c : cases) {
    auto answer = h.call(c.command, c.args);
    ASSERT_TRUE(answer.answered) << c.command;
    EXPECT_EQ(answer.ok, c.ok) << c.command;
    EXPECT_EQ(answer.payload, c.payload) << c.command;
  }
  EXPECT_EQ(h.shell.count_named("thread-shares-changed"), 0u);
}

TEST(ShareCommandsTest, OnARunningGatewayEveryChangeReachesThePageAndTheDevices) {
  DispatchHarness h;
  auto store = std::make_shared<gateway::ShareStore>(gateway::ShareStoreHooks{
      .address = [] { return std::optional<std::string>("wss://127.0.0.1:47831/ws"); },
      .announce = gateway::share_announcer(h.state.shell, h.state.device_events),
  });
  h.state.running_share_store = [store] { return store; };
  auto device = h.state.device_events.subscribe();

  auto created = h.call("create_thread_share", {{"threadId", "t"}, {"document", kPage}, {"title", " 标题 "}});
  ASSERT_TRUE(created.ok) << created.payload;
  const Json share = Json::parse(created.payload);
  const std::string id = share["id"];
  EXPECT_EQ(share["url"], "https://127.0.0.1:47831/share/" + id);
  EXPECT_EQ(created.payload.find(R"({"id":)"), 0u);  // declared order: id, url, createdAt

  auto renamed = h.call("update_thread_share_title", {{"shareId", id}, {"title", "新标题"}});
  EXPECT_EQ(renamed.payload, "true");
  auto listed = h.call("list_thread_shares");
  ASSERT_TRUE(listed.ok);
  EXPECT_EQ(Json::parse(listed.payload)[0]["title"], "新标题");
  EXPECT_EQ(h.call("delete_thread_share", {{"shareId", id}}).payload, "true");
  EXPECT_EQ(h.call("delete_thread_share", {{"shareId", id}}).payload, "false");

  const auto events = h.shell.events_named("thread-shares-changed");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].payload, "null");
  EXPECT_EQ(h.state.device_events.held_count(), 3u);
}

}  // namespace
}  // namespace quellmar::app
