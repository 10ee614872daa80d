/*
 * Checks how paired devices are written to disk, read back and turned into the lookup table, and
 * which names a device may be given. Records built here go through the saver or, as hand-written
 * JSON, straight into the parser, so that the exact text is under the test's control. The parser
 * has two levels of strictness: a broken structure refuses the whole text, while an unusable id or
 * push value costs only that record or value. Duplicates are settled by the last-seen time, first
 * in the parsed list and then once more when the table is filled from it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "gateway/devices.hpp"
#include "gateway/identifiers.hpp"
#include "gateway_fixture.hpp"

using namespace quellmar;
using namespace quellmar::gateway;
using namespace quellmar::gateway::testing;

namespace {

// Ids are 64 hex digits, so `c` has to be 0-9 or a-f for the record to survive parsing.
std::string id_of(char c) { return std::string(64, c); }

GatewayDevice device(char c, std::uint64_t last_seen) {
  GatewayDevice d;
  d.id = id_of(c);
  d.name = "Phone";
  d.platform = "ios";
  d.authorized_at = 1;
  d.last_seen_at = last_seen;
  return d;
}

// `extra` goes in unescaped before the closing brace and has to begin with a comma. That lets a
// caller add members, repeat a key or give a value of the wrong type, which a JSON builder would
// not produce.
std::string record(std::string_view id, std::uint64_t last_seen, std::string_view extra = "") {
  return R"({"id":")" + std::string(id) + R"(","name":"P","platform":"ios","authorizedAt":1,"lastSeenAt":)" +
         std::to_string(last_seen) + std::string(extra) + "}";
}

// Binary mode keeps the bytes as they are, since the result is compared byte for byte.
std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(AuthorizedDeviceFile, IsWrittenWithItsExactBytesAndOwnerOnly) {
  GatewayFixture f;
  GatewayDevice d = device('a', 1700000000123);
  // Non-ASCII text has to appear in the file as plain UTF-8, and the quotes have to be escaped.
  d.name = "张三的 iPhone \"Pro\"";
  d.custom_name = "工作机";
  d.push_token = std::string(64, 'c');
  d.push_identifier = hashed_identifier(*d.push_token);
  d.push_preferences.error = false;
  d.connected = true;  // live state is never written
  d.threads["codex:t"] = "title";
  GatewayDevice bare = device('b', 5);

  auto saved = block_on(f.runtime, [&]() -> awaitable<Result<void>> {
    std::vector<GatewayDevice> list = {d, bare};
    co_return co_await save_authorized_devices(f.runtime, f.settings.data_dir(), std::move(list));
  });
  ASSERT_TRUE(saved.ok()) << saved.error();
  const auto path = f.file(kAuthorizedDevicesFile);
  // Fixes the key order as well as the values. A missing optional is written as null and not left
  // out, and the connection state and thread titles set above do not appear at all.
  const std::string expected =
      R"([{"id":")" + id_of('a') +
      R"(","name":"张三的 iPhone \"Pro\"","customName":"工作机","platform":"ios","authorizedAt":1,)"
      R"("lastSeenAt":1700000000123,"pushToken":")" +
      std::string(64, 'c') + R"(","pushIdentifier":")" + hashed_identifier(std::string(64, 'c')) +
      R"(","pushAuthorization":null,"pushPreferences":{"enabled":true,"approval":true,"error":false,"completed":true}},)"
      R"({"id":")" +
      id_of('b') +
      R"(","name":"Phone","customName":null,"platform":"ios","authorizedAt":1,"lastSeenAt":5,"pushToken":null,)"
      R"("pushIdentifier":null,"pushAuthorization":null,"pushPreferences":{"enabled":true,"approval":true,)"
      R"("error":true,"completed":true}}])";
  EXPECT_EQ(file_text(path), expected);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask leaves out the file type bits; what remains is read and write for the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // What was written reads back as it was, with fresh live state.
  auto back = parse_authorized_devices(expected);
  ASSERT_TRUE(back.ok()) << back.error();
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].name, d.name);
  EXPECT_EQ((*back)[0].custom_name, d.custom_name);
  EXPECT_FALSE((*back)[0].connected);
  EXPECT_TRUE((*back)[0].threads.empty());
  EXPECT_FALSE((*back)[0].push_preferences.error);
  EXPECT_FALSE((*back)[0].push_available);  // a token without authorization
}

// Having no file yet is a success with an empty list, not an error.
TEST(AuthorizedDeviceFile, AMissingFileIsAnEmptyStore) {
  GatewayFixture f;
  auto read = block_on(f.runtime, [&]() -> awaitable<Result<std::vector<GatewayDevice>>> {
    co_return co_await read_authorized_devices(f.runtime, f.settings.data_dir());
  });
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(read->empty());
}

TEST(AuthorizedDeviceFile, DamagedContentIsRefusedWhole) {
  const std::string good = record(id_of('a'), 1);
  // Each text must fail as a whole. The fourth holds a good record followed by one without
  // lastSeenAt, which shows that the good one is not rescued. Others repeat a key at the top level
  // or inside pushPreferences, set pushPreferences to null, add text after the array, or give a
  // negative or fractional time.
  const std::vector<std::string> damaged = {
      "",
      "null",
      "{}",
      "[" + good + "," + R"({"id":")" + id_of('b') + R"(","name":"P","platform":"ios","authorizedAt":1})" + "]",
      "[" + record(id_of('a'), 1, R"(,"pushPreferences":null)") + "]",
      "[" + record(id_of('a'), 1, R"(,"name":"again")") + "]",  // a key given twice
      "[" + record(id_of('a'), 1, R"(,"pushPreferences":{"error":true,"error":false})") + "]",
      "[" + record(id_of('a'), 1) + "] x",
      std::string("[") + R"({"id":")" + id_of('a') +
          R"(","name":"P","platform":"ios","authorizedAt":-1,"lastSeenAt":1})" + "]",
      std::string("[") + R"({"id":")" + id_of('a') +
          R"(","name":"P","platform":"ios","authorizedAt":1.5,"lastSeenAt":1})" + "]",
  };
  for (const auto& text : damaged) {
    auto read = parse_authorized_devices(text);
    ASSERT_FALSE(read.ok()) << text;
    // The same message for each kind of damage; the text under test is printed to tell them apart.
    EXPECT_EQ(read.error(), "授权设备存储格式无效") << text;
  }
  auto spaced = parse_authorized_devices(" \n[" + good + "]\n ");
  ASSERT_TRUE(spaced.ok());
  EXPECT_EQ(spaced->size(), 1u);
}

TEST(AuthorizedDeviceFile, ChecksPushValuesAndDropsBadIds) {
  const std::string token(64, 'E');
  const std::string auth = "a.b." + std::string(200, 'c');
  // Five records, of which three remain. One id has 64 characters but ends in "g", which is not a
  // hex digit, and another has 65. Both are dropped without failing the read.
  const std::string text =
      "[" +
      record(id_of('a'), 9,
             R"(,"pushToken":")" + token + R"(","pushAuthorization":")" + auth + R"(","pushIdentifier":")" +
                 std::string(64, 'F') + R"(")") +
      "," + record(id_of('b'), 8, R"(,"pushToken":")" + std::string(64, 'd') + R"(","pushIdentifier":"abc")") + "," +
      record(id_of('c'), 7, R"(,"pushToken":"short","pushIdentifier":"abc","unknown":{"x":1})") + "," +
      record(std::string(63, 'a') + "g", 6) + "," + record(std::string(65, 'a'), 5) + "]";
  auto read = parse_authorized_devices(text);
  ASSERT_TRUE(read.ok()) << read.error();
  ASSERT_EQ(read->size(), 3u);
  const auto& a = (*read)[0];
  // Capital hex digits are accepted and stored in lower case.
  EXPECT_EQ(a.push_token, std::string(64, 'e'));
  EXPECT_EQ(a.push_identifier, std::string(64, 'f'));  // a valid stored identifier wins, lower-cased
  EXPECT_TRUE(a.push_available);
  const auto& b = (*read)[1];
  EXPECT_EQ(b.push_identifier, hashed_identifier(std::string(64, 'd')));  // replaced by the digest
  EXPECT_FALSE(b.push_available);
  const auto& c = (*read)[2];
  // An unusable token is cleared and takes its identifier with it, but the device stays paired.
  // The unknown member beside it is ignored.
  EXPECT_FALSE(c.push_token);
  EXPECT_FALSE(c.push_identifier);
  // No pushPreferences in the record means that all four switches are on.
  EXPECT_TRUE(c.push_preferences.enabled && c.push_preferences.approval && c.push_preferences.error &&
              c.push_preferences.completed);
}

TEST(AuthorizedDeviceFile, KeepsTheMostRecentlySeenOfSharedTokensAndIds) {
  const std::string token = R"(,"pushToken":")" + std::string(64, '1') + R"(")";
  // Same push token seen at 5 and 9: the one seen at 9 stays.
  auto shared_token =
      parse_authorized_devices("[" + record(id_of('a'), 5, token) + "," + record(id_of('b'), 9, token) + "]");
  ASSERT_TRUE(shared_token.ok());
  ASSERT_EQ(shared_token->size(), 1u);
  EXPECT_EQ((*shared_token)[0].id, id_of('b'));
  // Equal times: the earlier in the file stays.
  auto tie = parse_authorized_devices("[" + record(id_of('a'), 5, token) + "," + record(id_of('b'), 5, token) + "]");
  ASSERT_EQ(tie->size(), 1u);
  EXPECT_EQ((*tie)[0].id, id_of('a'));
  // Same id without tokens: the more recently seen.
  auto same_id = parse_authorized_devices("[" + record(id_of('a'), 5) + "," + record(id_of('a'), 9) + "]");
  ASSERT_EQ(same_id->size(), 1u);
  EXPECT_EQ((*same_id)[0].last_seen_at, 9u);
}

TEST(DeviceTable, FillingItKeepsTheNewestRecordOfAnId) {
  // One id with two different push tokens: the reader returns both, newest
  // first; the table must keep the newest, not the stale one after it.
  const std::string text = "[" + record(id_of('a'), 5, R"(,"pushToken":")" + std::string(64, '1') + R"(")") + "," +
                           record(id_of('a'), 9, R"(,"pushToken":")" + std::string(64, '2') + R"(")") + "]";
  auto read = parse_authorized_devices(text);
  ASSERT_TRUE(read.ok());
  // Different tokens keep both records in the list although they share an id, so the parser alone
  // does not guarantee unique ids.
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].last_seen_at, 9u);
  DeviceMap map = device_map_from_list(std::move(read).value());
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at(id_of('a')).last_seen_at, 9u);
  EXPECT_EQ(map.at(id_of('a')).push_token, std::string(64, '2'));
  EXPECT_TRUE(is_authorized_device(map, id_of('a')));
  // The lookup compares ids exactly: the same digits in capitals are not the same device.
  EXPECT_FALSE(is_authorized_device(map, std::string(64, 'A')));
}

TEST(DeviceName, IsTrimmedAndLimited) {
  EXPECT_EQ(check_device_name("  Desk  ").value(), std::optional<std::string>("Desk"));
  // A blank name is valid and means "no name", not an error.
  EXPECT_EQ(check_device_name(" \t ").value(), std::nullopt);
  std::string emoji;
  // Each emoji takes four bytes, so 80 of them make 320 bytes and are still accepted: the limit
  // counts characters, not bytes. One more gives 81 and is refused.
  for (int i = 0; i < 80; ++i) emoji += "\xF0\x9F\x98\x80";
  EXPECT_EQ(check_device_name(emoji).value(), std::optional<std::string>(emoji));
  EXPECT_EQ(check_device_name(emoji + "\xF0\x9F\x98\x80").error(), "设备名称不能超过 80 个字符");
  EXPECT_EQ(check_device_name("a\tb").error(), "设备名称不能包含控制字符");
  // The bytes C2 85 are U+0085, a control character outside ASCII. The literal is split because
  // the "b" would otherwise be read as part of the hex escape.
  EXPECT_EQ(check_device_name("a\xC2\x85"
                              "b")
                .error(),
            "设备名称不能包含控制字符");
  // Too long and holding a control character at once: the length is what gets reported.
  EXPECT_EQ(check_device_name(std::string(81, 'x') + "\x01y").error(), "设备名称不能超过 80 个字符");
}
