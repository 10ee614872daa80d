// The saved-connection commands as the page calls them, on a private data
// folder, with the probe reaching this process's own gateway on 127.0.0.1.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/random.hpp"
#include "support/dispatch_harness.hpp"

using namespace quellmar;
using quellmar::testing::DispatchHarness;
namespace fs = std::filesystem;

namespace {

// One harness plays both sides: it runs the gateway and also holds the saved connections that are
// probed against it.
class RemoteCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data);
    h.state.gateway_settings.data_dir = [dir = data]() -> Result<fs::path> { return dir; };
    h.state.gateway_settings.bind_address = "127.0.0.1";
  }
  void TearDown() override {
    // The gateway is stopped before its data folder is removed.
    h.call("stop_gateway");
    fs::remove_all(data);
  }
  // Waits for the coroutine to set the flag, so a start_gateway call that follows already sees
  // Codex as running.
  void set_codex_running() {
    std::promise<void> done;
    h.runtime.spawn([&]() -> awaitable<void> {
      auto status = co_await h.state.provider_runtimes.codex.status->lock();
      status->running = true;
      done.set_value();
    });
    done.get_future().wait();
  }

  fs::path data = fs::temp_directory_path() / ("quellmar-remote-app-" + uuid_v4_simple());
  DispatchHarness h;
};

TEST_F(RemoteCommands, ListRenameRemoveAndProbeThroughTheDispatcher) {
  EXPECT_EQ(h.call("get_saved_connections").payload, "[]");
  EXPECT_EQ(h.call("probe_saved_connections").payload, "[]");
  // Listing and probing with no file answer an empty list and do not create the file.
  EXPECT_FALSE(fs::exists(data / "saved-connections.json"));

  // The probe target is this process's own gateway.
  set_codex_running();
  auto started = h.call("start_gateway", {{"port", 0u}});
  ASSERT_TRUE(started.ok) << started.payload;
  // Port 0 was requested, so the real port and the certificate pin have to be read from the
  // status.
  const Json status = json::parse(started.payload).value();
  const std::string address = "wss://127.0.0.1:" + std::to_string(status["port"].get<int>()) + "/ws";
  const std::string pin = status["certificateSha256"].get<std::string>();
  // The file is written directly, with "old" first. Its address uses port 1, where no listener is
  // expected, while "desk" gets the live address and pin.
  ASSERT_TRUE(
      write_file_atomic(
          data / "saved-connections.json",
          R"([{"id":"old","provider":"grok","name":"N","address":"wss://127.0.0.1:1/ws/","token":"t","lastUsedAt":1},)"
          R"({"id":"desk","provider":"cursor","name":"Quellmar 桌面端","address":")" +
              address + R"(","token":"secret","certificateSha256":")" + pin + R"(","deviceId":"dev","lastUsedAt":2}])",
          0600)
          .ok());

  // The answer is sorted by last use, newest first: "desk" with 2 precedes "old" with 1, the
  // reverse of the file. Token, address, pin and device id are left out.
  EXPECT_EQ(h.call("get_saved_connections").payload,
            R"([{"id":"desk","provider":"cursor","name":"Quellmar 桌面端","customName":null,"lastUsedAt":2},)"
            R"({"id":"old","provider":"grok","name":"N","customName":null,"lastUsedAt":1}])");
  EXPECT_EQ(h.call("probe_saved_connections").payload,
            R"([{"id":"desk","available":true},{"id":"old","available":false}])");

  auto renamed = h.call("rename_saved_connection", {{"connectionId", "desk"}, {"name", " 书房 "}});
  ASSERT_TRUE(renamed.ok) << renamed.payload;
  // The new name is trimmed and stored as customName; the original name stays as it was.
  EXPECT_EQ(renamed.payload,
            R"({"id":"desk","provider":"cursor","name":"Quellmar 桌面端","customName":"书房","lastUsedAt":2})");
  auto missing = h.call("rename_saved_connection", {{"connectionId", "nope"}, {"name", "x"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.payload, "找不到要重命名的桌面连接");
  // A missing or wrong-typed argument never reaches the body.
  EXPECT_FALSE(h.call("rename_saved_connection", {{"connectionId", "desk"}}).ok);
  EXPECT_FALSE(h.call("remove_saved_connection", {{"connectionId", 3}}).ok);

  auto removed = h.call("remove_saved_connection", {{"connectionId", "old"}});
  ASSERT_TRUE(removed.ok) << removed.payload;
  EXPECT_EQ(removed.payload, "null");
  // The rename survives the removal of the other entry, and lastUsedAt is still 2 after the probe
  // and the rename.
  EXPECT_EQ(h.call("get_saved_connections").payload,
            R"([{"id":"desk","provider":"cursor","name":"Quellmar 桌面端","customName":"书房","lastUsedAt":2}])");
}

}  // namespace
