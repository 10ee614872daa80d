// The store of connections to other desktops: its file, order, limit and
// the page's three commands on a private data folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/files.hpp"
#include "gateway/link/saved_connections.hpp"
#include "gateway_fixture.hpp"

using namespace quellmar;
using namespace quellmar::gateway;
using namespace quellmar::gateway::testing;

namespace {

// The tests plant raw JSON in a temporary folder, run one of the store's coroutines to its end
// with block_on, then compare the returned JSON or error text and the bytes left on disk. The
// fixture builds a fresh context for each call from its own runtime, folder and lock, so what one
// call leaves for the next is the file. Stored records are made by entry_json, which fixes every
// member except the id, the time and optional extra members, placed just before lastUsedAt.
std::string entry_json(std::string_view id, std::uint64_t last_used, std::string_view extra = "") {
  return R"({"id":")" + std::string(id) + R"(","provider":"cursor","name":"Desk","address":"wss://10.0.0.2:4100/ws",)" +
         R"("token":"tok",)" + std::string(extra) + R"("lastUsedAt":)" + std::to_string(last_used) + "}";
}

class SavedConnectionsTest : public ::testing::Test {
 protected:
  // The folder is passed as a callable returning a Result, so a failure to find it can be
  // simulated. The path is captured by value, so the callable does not refer back to the fixture.
  SavedConnectionsContext ctx() {
    return SavedConnectionsContext{runtime, [dir = data.path]() -> Result<std::filesystem::path> { return dir; }, lock};
  }
  std::filesystem::path file() const { return data.path / "saved-connections.json"; }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes it, so
  // the next read sees the whole text. Opening it truncates what was there.
  void put(const std::string& text) { std::ofstream(file(), std::ios::binary) << text; }
  std::string contents() { return read_file(file()).value(); }

  Result<OrderedJson> get() {
    return block_on(runtime,
                    [this]() -> awaitable<Result<OrderedJson>> { co_return co_await get_saved_connections(ctx()); });
  }
  Result<OrderedJson> rename(std::string id, std::string name) {
    return block_on(runtime, [this, id, name]() -> awaitable<Result<OrderedJson>> {
      // The context is a local of the coroutine, so it stays alive across the suspension of the
      // awaited call.
      const SavedConnectionsContext c = ctx();
      co_return co_await rename_saved_connection(c, id, name);
    });
  }
  Result<OrderedJson> remove(std::string id) {
    return block_on(runtime, [this, id]() -> awaitable<Result<OrderedJson>> {
      const SavedConnectionsContext c = ctx();
      co_return co_await remove_saved_connection(c, id);
    });
  }
  Result<void> write(std::vector<StoredConnection> list) {
    return block_on(runtime, [this, list]() -> awaitable<Result<void>> {
      const SavedConnectionsContext c = ctx();
      co_return co_await write_saved_connections(c, list);
    });
  }

  // Members are destroyed in reverse order, so the folder outlives the runtime whose work uses it.
  TempDir data;
  core::Runtime runtime{2};
  core::AsyncMutex lock;
};

TEST_F(SavedConnectionsTest, WritesTheExactCompactBytesOwnerOnly) {
  StoredConnection a{"wss://192.168.1.20:4100/ws",
                     AgentKind::grok,
                     "书房",
                     std::string("My \"box\""),
                     "wss://192.168.1.20:4100/ws",
                     "secret-token",
                     "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
                     "dev-1",
                     1700000000123};
  StoredConnection b{"b", AgentKind::codex, "Quellmar 桌面端", std::nullopt, "wss://h/ws", "t", "", "", 5};
  ASSERT_TRUE(write({a, b}).ok());
  // An absent custom name is written as null and empty strings are still written, so every record
  // carries the same nine keys in the same order. Quotes are escaped while Chinese text stays as
  // raw UTF-8.
  EXPECT_EQ(contents(),
            R"([{"id":"wss://192.168.1.20:4100/ws","provider":"grok","name":"书房","customName":"My \"box\"",)"
            R"("address":"wss://192.168.1.20:4100/ws","token":"secret-token",)"
            R"("certificateSha256":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","deviceId":"dev-1",)"
            R"("lastUsedAt":1700000000123},)"
            R"({"id":"b","provider":"codex","name":"Quellmar 桌面端","customName":null,"address":"wss://h/ws",)"
            R"("token":"t","certificateSha256":"","deviceId":"","lastUsedAt":5}])");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds. The file contains tokens, so only
  // its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Written as given: no sorting on write, and the bytes read back to the same records.
  auto back = parse_saved_connections(contents());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, (std::vector<StoredConnection>{a, b}));
}

TEST_F(SavedConnectionsTest, MissingFileIsEmptyAndOnlyAWriteCreatesIt) {
  auto listed = get();
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_EQ(json::to_text(*listed), "[]");
  EXPECT_FALSE(std::filesystem::exists(file()));
  // Removing an id that is not there still succeeds with null and still writes the list, which is
  // how the file comes to exist.
  auto removed = remove("anything");
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_TRUE(removed->is_null());
  EXPECT_EQ(contents(), "[]");
}

TEST_F(SavedConnectionsTest, ReadSortsStablyAndKeepsEightWithoutWriting) {
  std::string text = "[";
  // Ten entries; e3 and e4 share a time and keep their file order.
  const std::uint64_t times[] = {10, 90, 30, 50, 50, 20, 80, 60, 70, 40};
  for (int i = 0; i < 10; ++i) text += (i ? "," : "") + entry_json("e" + std::to_string(i), times[i]);
  text += "]";
  put(text);
  auto listed = get();
  ASSERT_TRUE(listed.ok()) << listed.error();
  std::vector<std::string> ids;
  for (const auto& s : *listed) ids.push_back(s["id"].get<std::string>());
  // Newest first: 90, 80, 70, 60, 50, 50, 40, 30. The entries with 20 (e5) and 10 (e0) fall past
  // the limit of eight.
  EXPECT_EQ(ids, (std::vector<std::string>{"e1", "e6", "e8", "e7", "e3", "e4", "e9", "e2"}));
  EXPECT_EQ(contents(), text);  // listing never writes
  // A rename writes back the list as it was read, already cut to eight, so the two oldest entries
  // now leave the file too.
  ASSERT_TRUE(rename("e1", "x").ok());
  auto stored = parse_saved_connections(contents());
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->size(), 8u);
}

TEST_F(SavedConnectionsTest, SummaryKeepsSecretsInsideAndAbsentOptionalsReadEmpty) {
  // One entry has an explicit null name and the other omits the key; both must read the same.
  // Whitespace around the array is accepted.
  put("  [" + entry_json("a", 2, R"("customName":null,)") + "," + entry_json("b", 1) + "]\n");
  auto listed = get();
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_EQ(json::to_text(*listed),
            R"([{"id":"a","provider":"cursor","name":"Desk","customName":null,"lastUsedAt":2},)"
            R"({"id":"b","provider":"cursor","name":"Desk","customName":null,"lastUsedAt":1}])");
  // No entry matches, so the rewrite shows only how the store normalises what it read.
  ASSERT_TRUE(remove("none").ok());
  // Both come back with an explicit null and empty pin and device id.
  const std::string rest = R"("address":"wss://10.0.0.2:4100/ws","token":"tok","certificateSha256":"","deviceId":"",)";
  EXPECT_EQ(contents(), R"([{"id":"a","provider":"cursor","name":"Desk","customName":null,)" + rest +
                            R"("lastUsedAt":2},{"id":"b","provider":"cursor","name":"Desk","customName":null,)" + rest +
                            R"("lastUsedAt":1}])");
  auto stored = parse_saved_connections(contents());
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ((*stored)[1].certificate_sha256, "");
  EXPECT_EQ((*stored)[1].device_id, "");
  EXPECT_FALSE((*stored)[1].custom_name.has_value());
}

TEST_F(SavedConnectionsTest, DamagedFilesFailEveryReadAndStayAsTheyAre) {
  // An empty file counts as damaged, unlike a missing one. 18446744073709551616 is 2^64, one more
  // than an unsigned 64-bit time can hold. A null deviceId is refused although a null customName
  // is allowed.
  const std::string cases[] = {
      "",
      "  \n",
      "{}",
      "[1]",
      "[" + entry_json("a", 1) + "] x",
      "[" + entry_json("a", 1) + "][]",
      R"([{"id":"a","provider":"claude","name":"n","address":"x","token":"t","lastUsedAt":1}])",
      R"([{"id":"a","provider":"codex","name":"n","address":"x","token":"t","lastUsedAt":-1}])",
      R"([{"id":"a","provider":"codex","name":"n","address":"x","token":"t","lastUsedAt":1.5}])",
      R"([{"id":"a","provider":"codex","name":"n","address":"x","token":"t","lastUsedAt":18446744073709551616}])",
      R"([{"id":"a","provider":"codex","name":"n","address":"x","lastUsedAt":1}])",
      R"([{"id":"a","id":"b","provider":"codex","name":"n","address":"x","token":"t","lastUsedAt":1}])",
      R"([{"id":"a","provider":"codex","name":"n","address":"x","token":"t","deviceId":null,"lastUsedAt":1}])",
      R"([{"id":"a","provider":"codex","name":"n","address":"x","token":"t","customName":3,"lastUsedAt":1}])",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    put(text);
    auto listed = get();
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error(), "桌面连接存储格式无效");
    // The remove must fail while reading, before any write, or the damaged text would be replaced.
    auto removed = remove("a");
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error(), "桌面连接存储格式无效");
    EXPECT_EQ(contents(), text);
  }
  // Unknown keys are ignored; the largest 64-bit time is fine.
  put(R"([{"id":"a","provider":"codex","name":"n","address":"x","token":"t","extra":[1],"lastUsedAt":18446744073709551615}])");
  EXPECT_TRUE(get().ok());
}

TEST_F(SavedConnectionsTest, RenameTrimsChecksAndKeepsOrderAndTimes) {
  put("[" + entry_json("a", 9) + "," + entry_json("b", 3) + "]");
  struct Case {
    std::string name;
    std::optional<std::string> stored;  // nothing: refused with `error`
    std::string error;
  };
  std::string chinese80, chinese81;
  // Each of these characters takes three bytes in UTF-8, so the 80 accepted ones are 240 bytes:
  // the limit counts characters, not bytes.
  for (int i = 0; i < 80; ++i) chinese80 += "桌";
  chinese81 = chinese80 + "桌";
  // A trailing tab is trimmed away and accepted, while a tab inside the name is refused. The bytes
  // C2 85 encode U+0085, a control character outside ASCII; the literal is split because the
  // following b would otherwise be read as part of the hex escape.
  const Case cases[] = {
      {"  客厅 \t", std::string("客厅"), ""},
      {chinese80, chinese80, ""},
      {chinese81, std::nullopt, "设备名称不能超过 80 个字符"},
      {"a\tb", std::nullopt, "设备名称不能包含控制字符"},
      {"a\xC2\x85"
       "b",
       std::nullopt, "设备名称不能包含控制字符"},
      {"   ", std::string(), ""},  // clears
  };
  // The cases share one file and build on each other: the final blank name clears the 80-character
  // name left by the second case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = contents();
    auto renamed = rename("b", c.name);
    if (!c.stored) {
      ASSERT_FALSE(renamed.ok());
      EXPECT_EQ(renamed.error(), c.error);
      EXPECT_EQ(contents(), before);
      continue;
    }
    ASSERT_TRUE(renamed.ok()) << renamed.error();
    const OrderedJson expected_name = c.stored->empty() ? OrderedJson(nullptr) : OrderedJson(*c.stored);
    EXPECT_EQ((*renamed)["customName"], expected_name);
    // Renaming does not count as use, so b keeps time 3 and stays behind a with 9.
    EXPECT_EQ((*renamed)["lastUsedAt"], 3);
    auto stored = parse_saved_connections(contents());
    ASSERT_TRUE(stored.ok());
    ASSERT_EQ(stored->size(), 2u);
    EXPECT_EQ((*stored)[0].id, "a");
    EXPECT_EQ((*stored)[1].last_used_at, 3u);
    EXPECT_EQ((*stored)[1].custom_name, c.stored->empty() ? std::nullopt : c.stored);
  }
  const std::string before = contents();
  auto missing = rename("B", "x");  // ids compare exactly
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "找不到要重命名的桌面连接");
  EXPECT_EQ(contents(), before);
}

TEST_F(SavedConnectionsTest, RemoveTakesEveryEntryWithTheIdAndKeepsTheRest) {
  // Two entries may share an id, and both must go, not just the first match.
  put("[" + entry_json("x", 5) + "," + entry_json("y", 4) + "," + entry_json("x", 3) + "," + entry_json("z", 2) + "]");
  ASSERT_TRUE(remove("x").ok());
  auto stored = parse_saved_connections(contents());
  ASSERT_TRUE(stored.ok());
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ((*stored)[0].id, "y");
  EXPECT_EQ((*stored)[1].id, "z");
}

TEST_F(SavedConnectionsTest, UnresolvableFolderAndUnreadableFileGiveTheirTexts) {
  // Only the folder callable differs from the fixture's context; its error text must appear after
  // the store's own prefix.
  SavedConnectionsContext broken{runtime, []() -> Result<std::filesystem::path> { return Error{"HOME is not set"}; },
                                 lock};
  auto listed =
      block_on(runtime, [&]() -> awaitable<Result<OrderedJson>> { co_return co_await get_saved_connections(broken); });
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error(), "无法确定连接存储目录: HOME is not set");
  // A directory in the file's place exists but cannot be read as a file, so it must give an error
  // rather than the empty list of a missing file. Unlike removed permissions, this also fails for
  // root.
  std::filesystem::create_directory(file());
  auto unreadable = get();
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error(), "无法读取桌面连接: Is a directory");
}

}  // namespace
