// The five share commands as the page calls them, before and while a gateway
// runs on 127.0.0.1, with the page fetched over TLS as a phone would, and the
// page event and device notification of every change.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "core/json.hpp"
#include "core/random.hpp"
#include "gateway/shares/shares.hpp"
#include "gateway/tls_client.hpp"
#include "support/dispatch_harness.hpp"

namespace quellmar::app {
namespace {

namespace fs = std::filesystem;
using gateway::testing::https_get;
using testing::DispatchHarness;

// The page holds multi-byte text and an already escaped tag, so comparing the served body with it
// byte for byte shows that the document is neither re-encoded nor escaped a second time.
const std::string kPage = "<!doctype html><html lang=\"zh-CN\"><body>会话 &lt;script&gt;</body></html>";

class ShareCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data);
    // The path is captured by copy, so the function kept in the settings does not refer back to
    // the fixture.
    h.state.gateway_settings.data_dir = [dir = data]() -> Result<fs::path> { return dir; };
    h.state.gateway_settings.bind_address = "127.0.0.1";
    // With no interface to choose from, links name 127.0.0.1.
    h.state.gateway_settings.interfaces = [] { return std::vector<gateway::InterfaceAddress>{}; };
    // The status is behind an async lock, which has to be awaited in a coroutine on the harness's
    // runtime. The test thread blocks on the future, so `done` stays in scope until it is set and
    // no test starts a gateway before `running` is true.
    std::promise<void> done;
    h.runtime.spawn([&]() -> awaitable<void> {
      auto status = co_await h.state.provider_runtimes.codex.status->lock();
      status->running = true;
      done.set_value();
    });
    done.get_future().wait();
  }
  // The gateway is stopped before its data directory is removed. The answer is ignored, because
  // some tests reach this point with no gateway running.
  void TearDown() override {
    h.call("stop_gateway");
    fs::remove_all(data);
  }

  // Port 0 lets the system pick a free port, so the real one has to be read from the answer. The
  // check is an EXPECT because gtest's ASSERT macros need a function that returns void.
  unsigned short start_gateway() {
    auto started = h.call("start_gateway", {{"port", 0u}});
    EXPECT_TRUE(started.ok) << started.payload;
    return Json::parse(started.payload)["port"].get<unsigned short>();
  }

  // Declared before the harness, so it is built first and destroyed after it. The random name
  // gives each test its own directory.
  fs::path data = fs::temp_directory_path() / ("quellmar-shares-app-" + uuid_v4_simple());
  DispatchHarness h;
};

struct Response {
  std::string head;
  std::string body;
};

// Cuts at the first blank line and skips its four characters: "HTTP/1.1 200 OK\r\n\r\nhi" gives
// that status line and "hi". Without a blank line the whole text becomes the head, so a failed
// check prints it.
Response split(const std::string& response) {
  const auto end = response.find("\r\n\r\n");
  if (end == std::string::npos) return {response, ""};
  return {response.substr(0, end), response.substr(end + 4)};
}

// The cases also fix the order of the checks. A missing key is reported before the missing
// gateway, and the missing gateway before an empty thread ID. A well-formed but unknown share ID
// answers false, while a malformed one is an error even with no gateway.
TEST_F(ShareCommandsTest, WithoutAGatewayCreateAsksForItAndTheOthersFindNothing) {
  struct Case {
    std::string command;
    Json args;
    bool ok;
    std::string payload;
  } cases[] = {
      {"create_thread_share", {{"threadId", "t"}, {"document", kPage}}, false, "请先开启局域网连接"},
      {"create_thread_share", {{"threadId", ""}, {"document", "x"}}, false, "请先开启局域网连接"},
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
  // Answers of false or 0 changed nothing, so they must not raise an event either.
  EXPECT_EQ(h.shell.count_named("thread-shares-changed"), 0u);
}

TEST_F(ShareCommandsTest, ASharedPageIsServedOverTlsRenamedListedAndDeleted) {
  const unsigned short port = start_gateway();
  auto device = h.state.device_events.subscribe();

  auto created = h.call("create_thread_share", {{"threadId", "thread-1"}, {"document", kPage}, {"title", " 标题 "}});
  ASSERT_TRUE(created.ok) << created.payload;
  // With position 0, rfind can match only at the start, which makes it a prefix test. The raw text
  // is checked because looking up members of a parsed value says nothing about their order.
  EXPECT_EQ(created.payload.rfind(R"({"id":)", 0), 0u);  // declared order: id, url, createdAt
  const Json share = Json::parse(created.payload);
  const std::string id = share["id"];
  EXPECT_EQ(share["url"], "https://127.0.0.1:" + std::to_string(port) + "/share/" + id);

  const Response page = split(https_get(port, "/share/" + id));
  EXPECT_EQ(page.head.rfind("HTTP/1.1 200 OK", 0), 0u) << page.head;
  // The search is case-sensitive, so the server must write header names in lower case.
  for (const std::string header :
       {"content-type: text/html; charset=utf-8", "cache-control: no-store",
        "content-security-policy: default-src 'none'; style-src 'unsafe-inline'; script-src 'none'; img-src data: "
        "blob:; font-src data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'; object-src 'none'",
        "referrer-policy: no-referrer", "x-content-type-options: nosniff"}) {
    EXPECT_NE(page.head.find(header), std::string::npos) << header << "\n" << page.head;
  }
  EXPECT_EQ(page.body, kPage);

  EXPECT_EQ(h.call("update_thread_share_title", {{"shareId", id}, {"title", "新标题"}}).payload, "true");
  auto listed = Json::parse(h.call("list_thread_shares").payload);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["title"], "新标题");
  EXPECT_EQ(listed[0]["threadId"], "thread-1");
  // A title of nothing but spaces removes the title. The answer is still true because the share
  // exists, and the list then shows null.
  EXPECT_EQ(h.call("update_thread_share_title", {{"shareId", id}, {"title", "  "}}).payload, "true");
  EXPECT_EQ(Json::parse(h.call("list_thread_shares").payload)[0]["title"], nullptr);

  EXPECT_EQ(h.call("delete_thread_share", {{"shareId", id}}).payload, "true");
  // Deleting again is not an error but answers false.
  EXPECT_EQ(h.call("delete_thread_share", {{"shareId", id}}).payload, "false");
  const Response gone = split(https_get(port, "/share/" + id));
  EXPECT_EQ(gone.head.rfind("HTTP/1.1 404", 0), 0u) << gone.head;
  // A deleted share shows the same page as a link that never existed.
  EXPECT_EQ(gone.body, gateway::share_unavailable_page());
  EXPECT_NE(gone.head.find("content-security-policy: default-src 'none'"), std::string::npos);

  // Create, two renames, delete: four changes, each to the page and devices.
  const auto events = h.shell.events_named("thread-shares-changed");
  // The second delete is not among them; had it raised an event, there would be five.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].payload, "null");
  EXPECT_EQ(h.state.device_events.held_count(), 4u);
}

TEST_F(ShareCommandsTest, PagesLiveOnlyAsLongAsTheirGatewayAndOnlyTheirExactLinkFindsThem) {
  unsigned short port = start_gateway();
  std::string id = Json::parse(h.call("create_thread_share", {{"threadId", "t"}, {"document", kPage}}).payload)["id"];
  std::string upper = id;
  // The cast matters because toupper is undefined for a negative char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Four near misses: the ID in upper case, one character short, the right length but ending in g,
  // which is no hex digit, and a well-formed ID that was not handed out.
  for (const std::string& path : {"/share/" + upper, "/share/" + id.substr(1), "/share/" + id.substr(1) + "g",
                                  "/share/" + std::string(64, '0')}) {
    const Response response = split(https_get(port, path));
    EXPECT_EQ(response.head.rfind("HTTP/1.1 404", 0), 0u) << path;
    EXPECT_EQ(response.body, gateway::share_unavailable_page()) << path;
  }

  ASSERT_TRUE(h.call("stop_gateway").ok);
  EXPECT_EQ(h.call("list_thread_shares").payload, "[]");
  // The port is read again because the system may pick another one. The data directory is the same
  // as before, so the empty list and the 404 show that shares are not restored from it.
  port = start_gateway();
  EXPECT_EQ(h.call("list_thread_shares").payload, "[]");
  EXPECT_EQ(split(https_get(port, "/share/" + id)).head.rfind("HTTP/1.1 404", 0), 0u);
}

}  // namespace
}  // namespace quellmar::app
