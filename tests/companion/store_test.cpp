/*
 * Tests the companion store against real files in a temporary folder. A typical test writes
 * index.json and some pictures, loads the index with load_companion_store, and passes the store to
 * load_companion_views, which joins the entries with the pictures on disk. A faulty index fails
 * the load with one common message prefix. Picture problems appear later, when the views are
 * built: a missing idle picture hides its companion, while an unreadable one fails the whole list.
 */
#include "companion/store.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "companion/picture.hpp"
#include "core/json.hpp"
#include "pictures.hpp"

namespace quellmar::companion {
namespace {

namespace fs = std::filesystem;

// Ids in the accepted lower-case form. Their first two characters differ, and manifest() builds
// the name from those, so kA is called "n-0a".
constexpr const char* kA = "0a0a0a0a-0000-4000-8000-00000000000a";
constexpr const char* kB = "0b0b0b0b-0000-4000-8000-00000000000b";
constexpr const char* kC = "0c0c0c0c-0000-4000-8000-00000000000c";

// Gives each test a folder of its own, with helpers whose paths are relative to it.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run in parallel out of each other's
    // folders.
    dir_ = fs::temp_directory_path() / ("companion-store-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same name may have left, since TearDown would not
    // have run then.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const fs::path& relative, const std::string& text) {
    // An ofstream does not create folders, so the companion's own folder must exist first.
    fs::create_directories((dir_ / relative).parent_path());
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the test loads it. Binary mode keeps PNG bytes unchanged.
    std::ofstream(dir_ / relative, std::ios::binary) << text;
  }
  // A file that cannot be opened reads as empty text.
  std::string read(const fs::path& relative) {
    std::ifstream in(dir_ / relative, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // A manifest entry with idle and working pictures named in assets.
  static Json manifest(const std::string& id, std::uint64_t created_at = 1) {
    // The entry names both pictures whether or not they exist; a test creates the files it needs
    // separately.
    return Json{{"id", id},
                {"name", "n-" + id.substr(0, 2)},
                {"kind", "pet"},
                {"requirements", ""},
                {"assets", {{"idle", "idle.png"}, {"working", "working.png"}}},
                {"referenceFile", nullptr},
                {"createdAt", created_at},
                {"model", "m"}};
  }
  // Writes idle.png alone, so the working.png named in the manifest stays missing unless the test
  // adds it.
  void write_idle(const std::string& id, testing::Rgba colour = {1, 2, 3, 255}) {
    write(fs::path(id) / "idle.png", testing::png_of(testing::solid(2, 2, colour)));
  }

  fs::path dir_;
};

TEST_F(StoreTest, without_an_index_the_list_is_empty_and_nothing_is_created) {
  const fs::path missing = dir_ / "companions";
  auto store = load_companion_store(missing);
  ASSERT_TRUE(store);
  auto views = load_companion_views(missing, *store);
  ASSERT_TRUE(views);
  EXPECT_EQ(companion_views_json(*views), "[]");
  // Loading must not create the folder as a side effect.
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(StoreTest, active_ids_are_normalised_on_load) {
  struct Case {
    const char* name;
    Json index;
    std::vector<std::string> expected;
  };
  Json ten = Json::array();
  std::vector<std::string> ten_ids;
  for (int i = 0; i < 10; ++i) {
    // Seven zeros and one digit fill the first group of eight, giving ten distinct valid ids.
    std::string id = "0000000" + std::to_string(i) + "-0000-4000-8000-000000000000";
    ten.push_back(manifest(id));
    ten_ids.push_back(id);
  }
  // The old activeId counts when activeIds is absent; once the list has entries it is ignored. Of
  // repeated ids the first stays, "zz" goes because no companion has it, and of ten ids the first
  // eight remain in order.
  const Case cases[] = {
      {"old single id", {{"activeId", kA}, {"companions", {manifest(kA)}}}, {kA}},
      {"old id ignored when the list has entries",
       {{"activeIds", {kB}}, {"activeId", kA}, {"companions", {manifest(kA), manifest(kB)}}},
       {kB}},
      {"repeats and unknown ids dropped",
       {{"activeIds", {kA, kA, "zz", kB}}, {"companions", {manifest(kA), manifest(kB)}}},
       {kA, kB}},
      {"at most eight",
       {{"activeIds", ten_ids}, {"companions", ten}},
       std::vector<std::string>(ten_ids.begin(), ten_ids.begin() + 8)},
      {"all keys optional", Json::object(), {}},
  };
  for (const Case& c : cases) {
    auto store = parse_companion_store(c.index.dump());
    ASSERT_TRUE(store) << c.name << ": " << store.error();
    EXPECT_EQ(store->active_ids, c.expected) << c.name;
    // The old field is emptied once it has been merged, so the two forms cannot disagree after
    // loading.
    EXPECT_FALSE(store->active_id) << c.name;
  }
}

TEST_F(StoreTest, saving_writes_the_indented_format_with_reference_file_null) {
  // A manifest without referenceFile loads and is written back with null;
  // the old activeId is written as activeIds.
  Json entry = manifest(kA, 7);
  entry.erase("referenceFile");
  write("index.json", Json{{"activeId", kA}, {"companions", {entry}}}.dump());
  auto store = load_companion_store(dir_);
  ASSERT_TRUE(store) << store.error();
  ASSERT_TRUE(save_companion_store(dir_, *store));
  // The whole text is compared: two-space indent, key order, and no newline at the end. A change
  // in any of these would alter how existing index files are rewritten.
  EXPECT_EQ(read("index.json"),
            "{\n"
            "  \"activeIds\": [\n"
            "    \"0a0a0a0a-0000-4000-8000-00000000000a\"\n"
            "  ],\n"
            "  \"companions\": [\n"
            "    {\n"
            "      \"id\": \"0a0a0a0a-0000-4000-8000-00000000000a\",\n"
            "      \"name\": \"n-0a\",\n"
            "      \"kind\": \"pet\",\n"
            "      \"requirements\": \"\",\n"
            "      \"assets\": {\n"
            "        \"idle\": \"idle.png\",\n"
            "        \"working\": \"working.png\"\n"
            "      },\n"
            "      \"referenceFile\": null,\n"
            "      \"createdAt\": 7,\n"
            "      \"model\": \"m\"\n"
            "    }\n"
            "  ]\n"
            "}");
  // An empty store still writes both arrays.
  EXPECT_EQ(companion_store_text(CompanionStore{}), "{\n  \"activeIds\": [],\n  \"companions\": []\n}");
}

TEST_F(StoreTest, invalid_index_files_are_refused_with_the_format_message) {
  Json missing_name = manifest(kA);
  missing_name.erase("name");
  // Text after the first value and repeated keys are refused, though many JSON parsers would let
  // the last duplicate win. The manifest with two ids is spelled out by hand because a Json object
  // holds a key once.
  const std::pair<const char*, std::string> cases[] = {
      {"empty file", ""},
      {"not JSON", "{"},
      {"trailing text", "{} x"},
      {"missing manifest key", Json{{"companions", {missing_name}}}.dump()},
      {"wrong type", R"({"activeIds": "x"})"},
      {"repeated key", R"({"activeIds": [], "activeIds": []})"},
      {"repeated key in a manifest",
       R"({"companions": [{"id": "0a0a0a0a-0000-4000-8000-00000000000a", "id": "0a0a0a0a-0000-4000-8000-00000000000a",)"
       R"( "name": "n", "kind": "pet", "requirements": "", "assets": {}, "createdAt": 1, "model": "m"}]})"},
  };
  for (const auto& [name, text] : cases) {
    write("index.json", text);
    auto store = load_companion_store(dir_);
    ASSERT_FALSE(store) << name;
    EXPECT_TRUE(store.error().starts_with("陪伴角色存储格式无效: ")) << name << ": " << store.error();
  }
  write("index.json", Json{{"companions", {missing_name}}}.dump());
  // The loop checks just the prefix; here the full message shows that the missing field is named.
  EXPECT_EQ(load_companion_store(dir_).error(), "陪伴角色存储格式无效: missing field `name`");
}

TEST_F(StoreTest, ids_and_file_names_that_could_leave_the_folder_are_refused) {
  // Replaces one field of an otherwise valid manifest, so that value is the sole reason for a
  // refusal.
  auto with = [](const char* key, Json value) {
    Json entry = manifest(kA);
    entry[key] = std::move(value);
    return Json{{"companions", {entry}}}.dump();
  };
  // An id becomes a folder name and an asset a file name inside it, so separators of either kind
  // and ".." are refused. Ids must also be lower case, which keeps one companion from having two
  // spellings.
  const std::pair<const char*, std::string> cases[] = {
      {"id ../../x", with("id", "../../x")},
      {"id absolute", with("id", "/etc")},
      {"id upper case", with("id", "0A0A0A0A-0000-4000-8000-00000000000A")},
      {"id empty", with("id", "")},
      {"asset ../../x", with("assets", {{"idle", "../../x"}})},
      {"asset in a sub folder", with("assets", {{"idle", "a/idle.png"}})},
      {"asset ..", with("assets", {{"idle", ".."}})},
      {"asset backslash", with("assets", {{"idle", "..\\x"}})},
      {"reference ../../x", with("referenceFile", "../../x")},
  };
  for (const auto& [name, text] : cases) {
    write("index.json", text);
    auto store = load_companion_store(dir_);
    ASSERT_FALSE(store) << name;
    // The word "invalid" after the prefix separates a rejected value from a missing field.
    EXPECT_TRUE(store.error().starts_with("陪伴角色存储格式无效: invalid ")) << name << ": " << store.error();
  }
}

TEST_F(StoreTest, views_fall_back_to_idle_and_hide_a_companion_without_it) {
  // kB has the latest creation time but stands second in the file, so finding it first in the
  // views shows that they were sorted.
  write("index.json",
        Json{{"activeIds", {kB}}, {"companions", {manifest(kA, 5), manifest(kB, 9), manifest(kC, 5)}}}.dump());
  write_idle(kA, {10, 10, 10, 255});
  write(fs::path(kA) / "working.png", testing::png_of(testing::solid(2, 2, {20, 20, 20, 255})));
  write_idle(kB);
  // kC has no idle picture: hidden, but still stored.
  write(fs::path(kC) / "working.png", testing::png_of(testing::solid(2, 2, {20, 20, 20, 255})));

  auto store = load_companion_store(dir_);
  ASSERT_TRUE(store);
  auto views = load_companion_views(dir_, *store);
  ASSERT_TRUE(views) << views.error();
  ASSERT_EQ(views->size(), 2u);
  EXPECT_EQ((*views)[0].id, kB);  // newest first
  EXPECT_TRUE((*views)[0].enabled);
  EXPECT_EQ((*views)[1].id, kA);
  EXPECT_FALSE((*views)[1].enabled);
  // Hiding affects the views alone; kC stays in the store, so a later save does not lose it.
  EXPECT_EQ(store->companions.size(), 3u);

  const Json b = json::parse(companion_view_json((*views)[0])).value();
  const std::string idle_url = b["imageDataUrl"];
  // iVBORw0KGgo is how the PNG signature begins in Base64.
  EXPECT_TRUE(idle_url.starts_with("data:image/png;base64,iVBORw0KGgo"));
  // kB's manifest names a working picture that was not written, and it has no entry for the last
  // three states. All of them must fall back to the idle picture.
  for (const char* state : {"idle", "working", "attention", "success", "error"}) {
    EXPECT_EQ(b["assets"][state], idle_url) << state;
  }
  EXPECT_TRUE(b["referenceDataUrl"].is_null());
  const Json a = json::parse(companion_view_json((*views)[1])).value();
  // kA's two pictures differ in colour, so equal addresses would mean the working file was
  // ignored.
  EXPECT_NE(a["assets"]["working"], a["imageDataUrl"]);
  // Keys in the order the page reads them.
  EXPECT_TRUE(companion_view_json((*views)[0]).starts_with(R"({"id":")" + std::string(kB) + R"(","name":)"));
}

TEST_F(StoreTest, equal_creation_times_keep_the_stored_order) {
  // The stored order C, A, B is neither ascending nor descending by id, so sorting on creation
  // time must be stable to reproduce it.
  write("index.json", Json{{"companions", {manifest(kC, 5), manifest(kA, 5), manifest(kB, 5)}}}.dump());
  for (const char* id : {kA, kB, kC}) write_idle(id);
  auto views = load_companion_views(dir_, load_companion_store(dir_).value());
  ASSERT_TRUE(views);
  ASSERT_EQ(views->size(), 3u);
  EXPECT_EQ((*views)[0].id, kC);
  EXPECT_EQ((*views)[1].id, kA);
  EXPECT_EQ((*views)[2].id, kB);
}

TEST_F(StoreTest, a_picture_that_is_not_a_picture_fails_the_whole_list) {
  write("index.json", Json{{"companions", {manifest(kA), manifest(kB)}}}.dump());
  write_idle(kA);
  // A file that exists but is no picture is an error for the whole list, even though kA is fine.
  // This differs from a missing idle picture, which merely hides its companion.
  write(fs::path(kB) / "idle.png", "just text");
  auto views = load_companion_views(dir_, load_companion_store(dir_).value());
  ASSERT_FALSE(views);
  EXPECT_EQ(views.error(), "图片格式无效，仅支持 PNG、JPEG 或 WebP");
}

TEST_F(StoreTest, the_folder_comes_from_the_data_directory) {
  // The data directory arrives as a Result: a path gets "companions" appended, and an error is
  // passed on behind a prefix with its own text intact.
  EXPECT_EQ(companions_dir_path(Result<fs::path>(fs::path("/data"))).value(), fs::path("/data/companions"));
  EXPECT_EQ(companions_dir_path(Result<fs::path>(Error{"HOME is not set"})).error(),
            "无法确定陪伴角色存储目录: HOME is not set");
}

}  // namespace
}  // namespace quellmar::companion
