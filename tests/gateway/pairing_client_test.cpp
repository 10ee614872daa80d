// This desktop pairing with another desktop's gateway (a real one on
// 127.0.0.1): its own device id file, the device message and the reply it
// reads, the user's answer on the other side, and the saved connection kept.

#include <gmock/gmock.h>

#include <fstream>

#include "core/files.hpp"
#include "gateway/link/pairing_client.hpp"
#include "pairing_harness.hpp"

namespace quellmar::gateway::testing {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool lower_hex64(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(OwnDeviceId, is_kept_normalised_and_made_anew_only_when_unusable) {
  TempDir dir;
  auto data_dir = [&]() -> Result<fs::path> { return dir.path / "nested"; };
  const fs::path file = dir.path / "nested" / "mobile-device-id";

  // Missing: made, 64 lower-case digits without a line end, folder created.
  auto made = load_own_device_id(data_dir);
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(lower_hex64(*made));
  EXPECT_EQ(read_text(file), *made);
  EXPECT_EQ(load_own_device_id(data_dir).value(), *made);

  // Upper case with a line end: used lower-cased, the file left alone.
  const std::string upper = std::string(32, 'A') + std::string(32, '7') + "\n";
  ASSERT_TRUE(write_file_atomic(file, upper));
  EXPECT_EQ(load_own_device_id(data_dir).value(), std::string(32, 'a') + std::string(32, '7'));
  EXPECT_EQ(read_text(file), upper);

  // 63 characters: replaced by a new id.
  ASSERT_TRUE(write_file_atomic(file, std::string(63, 'a')));
  auto replaced = load_own_device_id(data_dir);
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(lower_hex64(*replaced));
  EXPECT_EQ(read_text(file), *replaced);

  // Not UTF-8, and no data folder at all.
  ASSERT_TRUE(write_file_atomic(file, "\xff\xfe"));
  auto unreadable = load_own_device_id(data_dir);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().starts_with("无法读取手机设备号: ")) << unreadable.error();
  auto nowhere = load_own_device_id([]() -> Result<fs::path> { return Error{"HOME is not set"}; });
  EXPECT_EQ(nowhere.error(), "无法确定手机设备号存储目录: HOME is not set");
}

TEST(PairingMessages, the_device_is_written_in_order_and_the_reply_read_strictly) {
  PairingDevice device{std::string(64, 'a'), "移动设备",     "macos",
                       std::nullopt,         "Bearer \"x\"", MobilePushPreferences{true, false, true, true}};
  EXPECT_EQ(pairing_device_json(device),
            R"({"deviceId":")" + std::string(64, 'a') +
                R"(","deviceName":"移动设备","platform":"macos","pushToken":null,"pushAuthorization":"Bearer \"x\"",)"
                R"("pushPreferences":{"enabled":true,"approval":false,"error":true,"completed":true}})");
  device.push_preferences.reset();
  EXPECT_THAT(pairing_device_json(device), ::testing::EndsWith(R"("pushPreferences":null})"));

  struct Case {
    const char* text;
    bool valid;
    const char* provider;
    const char* error;
  };
  const Case cases[] = {
      {R"({"address":"wss://h:1/ws","token":"t","desktopName":"D","provider":"grok","error":"","x":1})", true, "grok",
       ""},
      {R"({"address":"wss://h:1/ws","token":"t","desktopName":"D"})", true, "codex", ""},
      {R"(["wss://h:1/ws","t","D","cursor","桌面端已拒绝此次配对"])", true, "cursor", "桌面端已拒绝此次配对"},
      {R"(["wss://h:1/ws","t","D"])", true, "codex", ""},
      {R"(["wss://h:1/ws","t"])", false, "", ""},
      {R"({"address":"wss://h:1/ws","token":"t","desktopName":"D","provider":"Cursor"})", false, "", ""},
      {R"({"address":"wss://h:1/ws","address":"x","token":"t","desktopName":"D"})", false, "", ""},
      {R"({"address":"wss://h:1/ws","token":7,"desktopName":"D"})", false, "", ""},
      {R"({"address":"wss://h:1/ws","token":"t","desktopName":"D","error":null})", false, "", ""},
      {R"("text")", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto reply = read_pairing_response(c.text);
    ASSERT_EQ(reply.has_value(), c.valid);
    if (!reply) continue;
    EXPECT_EQ(agent_kind_id(reply->provider), c.provider);
    EXPECT_EQ(reply->error, c.error);
  }
}

// The other desktop: a gateway on 127.0.0.1 whose pairing codes name it.
class PairingClientTest : public ::testing::Test {
 protected:
  PairingClientTest() : other(PairingHarness::short_timings(), false) {
    other.settings.interfaces = [] { return std::vector<InterfaceAddress>{{"lo", true, 0x7f000001u, true}}; };
    other.begin();
  }

  SavedConnectionsContext ctx() {
    return SavedConnectionsContext{other.runtime, [dir = own.path]() -> Result<fs::path> { return dir; }, lock};
  }
  std::string code() { return create_pairing_code(other.status()).value(); }

  std::future<Result<OrderedJson>> exchange(PairingExchange request, PairingClientTimings timings = {}) {
    auto promise = std::make_shared<std::promise<Result<OrderedJson>>>();
    auto future = promise->get_future();
    other.runtime.spawn([this, promise, request, timings]() -> awaitable<void> {
      SavedConnectionsContext context = ctx();
      PairingExchange sent = request;
      promise->set_value(co_await exchange_pairing_code(context, std::move(sent), timings));
    });
    return future;
  }
  Result<OrderedJson> answered(std::future<Result<OrderedJson>>& pending, std::optional<bool> approve,
                               std::size_t seen = 0) {
    if (approve) {
      auto request = other.wait_for_request(seen);
      EXPECT_TRUE(request);
      if (request) {
        EXPECT_TRUE(other.respond((*request)["requestId"].get<std::string>(), *approve));
      }
    }
    EXPECT_EQ(pending.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return pending.get();
  }
  std::vector<StoredConnection> saved() {
    return parse_saved_connections(read_text(own.path / "saved-connections.json")).value();
  }
  std::string own_id() { return read_text(own.path / "mobile-device-id"); }

  PairingHarness other;
  TempDir own;
  core::AsyncMutex lock;
};

TEST_F(PairingClientTest, an_approved_pairing_is_saved_first_with_the_codes_pin) {
  const std::string address = other.status().address.value();
  auto pending = exchange(PairingExchange{code(), "not a token", std::nullopt, MobilePushPreferences{}});
  auto request = other.wait_for_request();
  ASSERT_TRUE(request);
  EXPECT_EQ((*request)["deviceName"], "移动设备");
  EXPECT_EQ((*request)["platform"], "macos");
  auto summary = answered(pending, true);
  ASSERT_TRUE(summary) << summary.error();

  const std::vector<StoredConnection> list = saved();
  ASSERT_EQ(list.size(), 1u);
  const StoredConnection& entry = list[0];
  EXPECT_EQ(entry.id, address);
  EXPECT_EQ(entry.address, address);
  EXPECT_EQ(entry.provider, AgentKind::codex);
  EXPECT_EQ(entry.name, "test-desk");
  // The credential the other desktop gave this one, not its gateway token.
  EXPECT_NE(entry.token, other.token());
  EXPECT_TRUE(other.open_session(own_id(), entry.token).client);
  EXPECT_EQ(entry.certificate_sha256, other.status().certificate_sha256.value());
  EXPECT_EQ(entry.device_id, own_id());
  EXPECT_EQ(json::to_text(*summary), json::to_text(saved_connection_summary(entry)));

  // The other desktop keeps this one as an authorised device; the refused
  // push token was sent as null.
  auto device = other.stored(own_id());
  ASSERT_TRUE(device);
  EXPECT_EQ(device->platform, "macos");
  EXPECT_EQ(device->push_token, std::nullopt);
}

TEST_F(PairingClientTest, failures_answer_their_texts_and_store_nothing) {
  // An unusable code: the reader's text, and the own id exists already.
  auto bad = exchange(PairingExchange{"quellmar-pair:v5:???", {}, {}, {}});
  auto failed = answered(bad, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().empty());
  EXPECT_TRUE(lower_hex64(own_id()));

  // The other desktop's user says no.
  const std::string first_code = code();
  auto rejected = exchange(PairingExchange{first_code, {}, {}, {}});
  failed = answered(rejected, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "桌面端已拒绝此次配对");

  // The ticket of that code is spent: the route refuses it.
  auto spent = exchange(PairingExchange{first_code, {}, {}, {}});
  failed = answered(spent, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("无法兑换配对信息: ")) << failed.error();

  // Nobody answers within this desktop's own limit.
  PairingClientTimings impatient;
  impatient.reply = std::chrono::milliseconds(300);
  auto unanswered = exchange(PairingExchange{code(), {}, {}, {}}, impatient);
  failed = answered(unanswered, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "桌面端授权超时，请重新扫码");
  // The other desktop still asks its user; the answer ends its side too.
  auto asked = other.wait_for_request(1);
  ASSERT_TRUE(asked);
  EXPECT_TRUE(other.respond((*asked)["requestId"].get<std::string>(), false));
  EXPECT_TRUE(other.eventually([&] { return other.events.count_named(kPairingFinishedEvent) == 2; }));

  EXPECT_FALSE(fs::exists(own.path / "saved-connections.json"));
}

TEST_F(PairingClientTest, pairing_again_replaces_the_entry_keeps_its_name_and_the_list_stays_at_eight) {
  const std::string address = other.status().address.value();
  // Eight older connections to other desktops, the oldest last.
  std::vector<StoredConnection> list;
  for (int i = 0; i < 8; ++i) {
    StoredConnection e;
    e.id = e.address = "wss://10.0.0." + std::to_string(i) + ":1/ws";
    e.name = "D" + std::to_string(i);
    e.token = "t";
    e.last_used_at = 1000 - static_cast<std::uint64_t>(i);
    list.push_back(e);
  }
  ASSERT_TRUE(write_file_atomic(own.path / "saved-connections.json", saved_connections_text(list), 0600));

  auto first = exchange(PairingExchange{code(), {}, {}, {}});
  ASSERT_TRUE(answered(first, true));
  auto after = saved();
  ASSERT_EQ(after.size(), 8u);
  EXPECT_EQ(after[0].id, address);
  EXPECT_EQ(after[7].id, "wss://10.0.0.6:1/ws");  // the oldest went

  // Renamed here, then paired again (the other desktop knows this one now
  // and approves without asking): one entry, first, with its name.
  after[0].custom_name = "书房";
  after[0].token = "old";
  ASSERT_TRUE(write_file_atomic(own.path / "saved-connections.json", saved_connections_text(after), 0600));
  auto second = exchange(PairingExchange{code(), {}, {}, {}});
  auto summary = answered(second, std::nullopt);
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ((*summary)["customName"], "书房");
  after = saved();
  ASSERT_EQ(after.size(), 8u);
  EXPECT_EQ(after[0].id, address);
  EXPECT_EQ(after[0].custom_name, "书房");
  EXPECT_NE(after[0].token, "old");
  EXPECT_TRUE(other.open_session(own_id(), after[0].token).client);
  EXPECT_EQ(std::count_if(after.begin(), after.end(), [&](const auto& e) { return e.address == address; }), 1);
}

}  // namespace
}  // namespace quellmar::gateway::testing
