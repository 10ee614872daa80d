/*
 * Runs the companion commands against a temporary data directory and a local HTTP server that
 * plays the image service. The fixture starts each command as a coroutine on its own runtime and
 * blocks until the answer arrives. The server reads from the prompt which state is wanted and
 * draws it in that state's colour, so a stored picture can be traced to its request. The tests
 * then compare the answer with the requests received, the index and the files on disk. Limits are
 * set up by writing a store directly, without generating anything. The last test goes through the
 * dispatcher instead and finds its directory through the environment.
 */
#include "companion/commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "companion/picture.hpp"
#include "companion/store.hpp"
#include "core/json.hpp"
#include "pictures.hpp"
#include "support/dispatch_harness.hpp"
#include "support/recording_http_server.hpp"

namespace quellmar::companion {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using FakeImagesService = testing::RecordingHttpServer;
using ImagesReply = testing::RecordedReply;
using testing::RecordedRequest;
using testing::Rgba;

// Which state a request was for, read from its prompt.
std::string state_of(const RecordedRequest& r) {
  // The sentence is searched for in the whole body, so this works for the JSON of a generation and
  // for the multipart form of an edit. The first match in table order wins.
  const std::pair<const char*, const char*> sentences[] = {{"focused working pose", "working"},
                                                           {"inviting attention pose", "attention"},
                                                           {"joyful celebration pose", "success"},
                                                           {"worried or apologetic pose", "error"},
                                                           {"relaxed friendly idle pose", "idle"}};
  for (auto [sentence, state] : sentences) {
    if (r.body.find(sentence) != std::string::npos) return state;
  }
  // This has no entry in the colour table, so drawing_of throws on it instead of drawing a wrong
  // state.
  return "?";
}

// Each state drawn in its own colour on white.
ImagesReply drawing_of(const std::string& state) {
  const std::map<std::string, Rgba> colours = {{"idle", {200, 0, 0, 255}},
                                               {"working", {0, 200, 0, 255}},
                                               {"attention", {0, 0, 200, 255}},
                                               {"success", {200, 200, 0, 255}},
                                               {"error", {0, 200, 200, 255}}};
  // Each 8 by 8 corner square takes in 4 pixels of the subject. A channel that is 0 in the subject
  // then averages 60 * 255 / 64 = 239, which is 16 off white and within the 18 that are fully
  // cleared. A larger subject would leave the background partly visible.
  RgbaPicture p = testing::solid(24, 24, Rgba{255, 255, 255, 255});
  testing::fill_rect(p, 6, 6, 18, 18, colours.at(state));
  // The nested braces build an object whose "data" is an array with one object, which holds the
  // picture as base64.
  return ImagesReply{200, Json{{"data", {{{"b64_json", base64_encode(testing::png_of(p))}}}}}.dump()};
}

class CompanionCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID and the test name keep tests that run at the same time apart. The directory
    // is cleared but not created, so a test can check that a failed command wrote nothing.
    data_ = fs::temp_directory_path() / ("companion-commands-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(data_);
  }
  void TearDown() override { fs::remove_all(data_); }

  CompanionContext context(const std::string& base_url = "") {
    ImageServiceSettings images;
    // The settings get their own table in place of the process environment, so keys or addresses
    // set on the machine have no effect on the tests.
    images.env = core::map_env_lookup({{"OPENAI_API_KEY", "sk-env"}, {"OPENAI_BASE_URL", base_url}});
    images.timeout = 20s;
    return CompanionContext{runtime_, lock_, Result<fs::path>(data_), std::move(images)};
  }

  // Bridges from the test thread to a command. The body runs as a coroutine on the runtime and
  // hands its result over through the promise, while the caller blocks. A command that takes
  // longer than 60 seconds is reported as the error "no answer".
  template <class F>
  Result<std::string> run(F body) {
    std::promise<Result<std::string>> done;
    auto answer = done.get_future();
    runtime_.spawn([&]() -> awaitable<void> { done.set_value(co_await body()); });
    if (answer.wait_for(60s) != std::future_status::ready) return Error{"no answer"};
    return answer.get();
  }
  // The request is taken by value, so a test can use its own copy again, and is moved into the
  // command inside the coroutine. That is possible because run does not return before the answer
  // is there.
  Result<std::string> generate(CompanionGenerationRequest request, const std::string& base_url) {
    return run([&]() -> awaitable<Result<std::string>> {
      CompanionContext c = context(base_url);
      co_return co_await companion_generate(std::move(c), std::move(request));
    });
  }
  Result<std::string> set_enabled(const std::string& id, bool enabled) {
    return run([&]() -> awaitable<Result<std::string>> {
      CompanionContext c = context();
      co_return co_await companion_set_enabled(std::move(c), id, enabled);
    });
  }
  Result<std::string> remove(const std::string& id) {
    return run([&]() -> awaitable<Result<std::string>> {
      CompanionContext c = context();
      co_return co_await companion_delete(std::move(c), id);
    });
  }
  Result<std::string> list() {
    return run([&]() -> awaitable<Result<std::string>> {
      CompanionContext c = context();
      co_return co_await companion_list(std::move(c));
    });
  }

  // The name and the requirements carry spaces at both ends, so the tests can see them trimmed.
  // The remaining fields are valid, which lets a test change just the one it is about.
  static CompanionGenerationRequest request(std::string name = " Duck ") {
    CompanionGenerationRequest r;
    r.name = std::move(name);
    r.kind = "pet";
    r.requirements = "  yellow raincoat  ";
    r.provider.model = "gpt-image-2";
    return r;
  }

  fs::path companions() const { return data_ / "companions"; }

  // A store of `count` companions (each with an idle picture), the first
  // `enabled` of them enabled.
  std::vector<std::string> seed(std::size_t count, std::size_t enabled) {
    // Writes the folders and the index directly, so a test can start from a full store without
    // sending one request.
    CompanionStore store;
    for (std::size_t i = 0; i < count; ++i) {
      char id[40];
      // Eight hex digits come from the index and the rest is fixed: index 10 gives an ID that
      // starts with 0000000a. The 36 characters and the closing zero fit into the 40 bytes.
      std::snprintf(id, sizeof id, "%08zx-0000-4000-8000-000000000000", i);
      // The time grows with the index, so the companion seeded last is the newest and comes first
      // in a list.
      store.companions.push_back(CompanionManifest{id, "c", "pet", "", {{"idle", "idle.png"}}, {}, 100 + i, "m"});
      if (i < enabled) store.active_ids.push_back(id);
      fs::create_directories(companions() / id);
      // The stream is a temporary, so the file is flushed and closed at the end of the statement,
      // before the index that names it is saved.
      std::ofstream(companions() / id / "idle.png", std::ios::binary)
          << testing::png_of(testing::solid(2, 2, Rgba{1, 1, 1, 255}));
    }
    EXPECT_TRUE(save_companion_store(companions(), store));
    std::vector<std::string> ids;
    for (const auto& m : store.companions) ids.push_back(m.id);
    return ids;
  }

  core::Runtime runtime_{2, 6};
  core::AsyncMutex lock_;
  fs::path data_;
};

TEST_F(CompanionCommandsTest, a_generation_draws_idle_then_four_states_in_its_likeness_and_enables_it) {
  // The same handler serves the generation and the edits, since the state is read from the body in
  // both cases.
  FakeImagesService service([](const RecordedRequest& r) { return drawing_of(state_of(r)); });
  auto answer = generate(request(), service.base());
  ASSERT_TRUE(answer) << answer.error();

  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].request_line(), "POST /images/generations HTTP/1.1");
  EXPECT_EQ(state_of(requests[0]), "idle");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-env");
  // Idle has to be first because the others are drawn from it. The four edits may arrive in any
  // order, so they are gathered in a set.
  std::set<std::string> states;
  for (std::size_t i = 1; i < 5; ++i) {
    EXPECT_EQ(requests[i].request_line(), "POST /images/edits HTTP/1.1");
    states.insert(state_of(requests[i]));
    // The idle picture, background removed, is the reference of the others.
    EXPECT_NE(requests[i].body.find("Preserve the identity"), std::string::npos);
    EXPECT_NE(requests[i].body.find("Content-Type: image/png"), std::string::npos);
    // The line end directly after the text shows that the trailing spaces were removed, not just
    // the leading ones.
    EXPECT_NE(requests[i].body.find("User requirements: yellow raincoat\r\n"), std::string::npos);
  }
  EXPECT_EQ(states, (std::set<std::string>{"working", "attention", "success", "error"}));

  const Json view = json::parse(*answer).value();
  EXPECT_EQ(view["name"], "Duck");
  EXPECT_EQ(view["requirements"], "yellow raincoat");
  EXPECT_EQ(view["enabled"], true);
  // No reference picture was uploaded, so the view says null here and the store below names no
  // reference file.
  EXPECT_TRUE(view["referenceDataUrl"].is_null());
  EXPECT_EQ(view["model"], "gpt-image-2");
  const std::string id = view["id"];
  EXPECT_TRUE(valid_companion_id(id)) << id;

  // Each state's own picture was stored, transparent around the subject.
  auto store = load_companion_store(companions()).value();
  ASSERT_EQ(store.companions.size(), 1u);
  EXPECT_EQ(store.active_ids, std::vector<std::string>{id});
  EXPECT_FALSE(store.companions[0].reference_file);
  for (std::string_view state : kCompanionStates) {
    std::ifstream in(companions() / id / (std::string(state) + ".png"), std::ios::binary);
    const std::string png{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto picture = decode_picture(png);
    ASSERT_TRUE(picture) << state;
    // (0, 0) lies in the white border and (12, 12) in the middle of the square, which runs from 6
    // to 18.
    EXPECT_EQ(testing::alpha_at(*picture, 0, 0), 0) << state;
    EXPECT_EQ(testing::alpha_at(*picture, 12, 12), 255) << state;
    // The answer must carry exactly the bytes of the stored file.
    EXPECT_EQ(view["assets"][std::string(state)], data_url("image/png", png)) << state;
  }
  EXPECT_EQ(view["imageDataUrl"], view["assets"]["idle"]);
  // Idle is drawn in red and working in green, so equal pictures would mean that one drawing was
  // stored for both.
  EXPECT_NE(view["assets"]["working"], view["assets"]["idle"]);
}

TEST_F(CompanionCommandsTest, one_failed_state_ends_the_generation_and_nothing_is_written) {
  // success fails at once; the other three would answer only after a minute,
  // so the command ends only if they are abandoned.
  FakeImagesService service([](const RecordedRequest& r) {
    const std::string state = state_of(r);
    if (state == "idle") return drawing_of(state);
    if (state == "success") return ImagesReply{400, R"({"error":{"message":"content policy"}})"};
    ImagesReply late = drawing_of(state);
    late.delay = 60s;
    return late;
  });
  auto answer = generate(request(), service.base());
  ASSERT_FALSE(answer);
  // The message inside the service's error object becomes the command's error word for word.
  EXPECT_EQ(answer.error(), "content policy");
  // The idle picture had already arrived by then. That even the folder is absent shows that
  // writing waits until each state has its picture.
  EXPECT_FALSE(fs::exists(companions()));
}

TEST_F(CompanionCommandsTest, a_failed_idle_picture_creates_nothing) {
  FakeImagesService service([](const RecordedRequest&) { return ImagesReply{502, "<html>down</html>"}; });
  auto answer = generate(request(), service.base());
  ASSERT_FALSE(answer);
  // The body is not JSON, so the error is about the format of the response and not the status 502.
  // Only its start is compared, because the parser's own words follow.
  EXPECT_TRUE(answer.error().starts_with("图片生成响应格式无效: ")) << answer.error();
  // The failed request is not repeated, and the other states are not asked for.
  EXPECT_EQ(service.requests().size(), 1u);
  EXPECT_FALSE(fs::exists(companions()));
}

TEST_F(CompanionCommandsTest, the_request_is_checked_before_anything_is_asked) {
  FakeImagesService service([](const RecordedRequest& r) { return drawing_of(state_of(r)); });
  // Applies one change to a valid request, so each case has a single fault and its error can have
  // no other cause.
  auto with = [](auto change) {
    CompanionGenerationRequest r = request();
    change(r);
    return r;
  };
  // The character takes three bytes in UTF-8, so 40 of them are 120 bytes. That 40 pass and 41
  // fail shows that the limit counts characters.
  std::string chinese40, chinese41;
  for (int i = 0; i < 40; ++i) chinese40 += "鸭";
  chinese41 = chinese40 + "鸭";
  // The name is trimmed before it is measured, so three spaces count as empty. The requirements
  // are measured as given: a space and 2000 letters make 2001, although trimming would bring them
  // down to 2000. "QQ" is refused for its missing padding, and an empty payload decodes but is no
  // picture.
  const std::pair<CompanionGenerationRequest, const char*> cases[] = {
      {with([](auto& r) { r.name = "   "; }), "陪伴角色名称需要为 1～40 个字符"},
      {with([&](auto& r) { r.name = chinese41; }), "陪伴角色名称需要为 1～40 个字符"},
      {with([](auto& r) { r.kind = "Pet"; }), "陪伴角色类型无效"},
      {with([](auto& r) { r.requirements = " " + std::string(2000, 'x'); }), "形象要求不能超过 2000 个字符"},
      {with([](auto& r) { r.reference_data_url = "no comma"; }), "参考图片格式无效"},
      {with([](auto& r) { r.reference_data_url = "data:text/plain;base64,QQ=="; }), "参考图片必须使用 base64 图片格式"},
      {with([](auto& r) { r.reference_data_url = "data:image/png,QQ=="; }), "参考图片必须使用 base64 图片格式"},
      {with([](auto& r) { r.reference_data_url = "data:image/png;base64,QQ"; }), "参考图片编码无效"},
      {with([](auto& r) { r.reference_data_url = "data:image/png;base64,"; }),
       "图片格式无效，仅支持 PNG、JPEG 或 WebP"},
  };
  for (const auto& [r, error] : cases) {
    auto answer = generate(r, service.base());
    ASSERT_FALSE(answer) << error;
    EXPECT_EQ(answer.error(), error);
  }
  // This calls the check directly. A full generation would pass here and send requests, which
  // would spoil the next expectation.
  EXPECT_TRUE(check_generation_request(with([&](auto& r) { r.name = chinese40; })));
  EXPECT_TRUE(service.requests().empty());

  // Over 8 MiB of reference picture; exactly 8 MiB passes the size check.
  std::string big = "\x89PNG\r\n\x1a\n";
  // Only the signature belongs to a PNG and the rest is filler. That the shorter text is accepted
  // below shows that the format is told from the first bytes, without decoding the picture.
  big.resize(kMaxReferenceBytes + 1, 'x');
  // The limit applies to the decoded bytes. The base64 text is about a third longer, so measuring
  // that would refuse pictures well under 8 MiB.
  EXPECT_EQ(parse_reference_image("data:image/png;base64," + base64_encode(big)).error(), "参考图片不能超过 8 MB");
  big.pop_back();
  EXPECT_TRUE(parse_reference_image("data:image/png;base64," + base64_encode(big)));
}

TEST_F(CompanionCommandsTest, the_limits_are_judged_before_any_request) {
  FakeImagesService service([](const RecordedRequest& r) { return drawing_of(state_of(r)); });
  // One enabled companion leaves slots free, so the number stored is the only limit that can
  // apply.
  seed(24, 1);
  EXPECT_EQ(generate(request(), service.base()).error(), "最多保存 24 个陪伴角色，请先删除不需要的角色");
  fs::remove_all(companions());
  // Eight stored companions are far from 24, so here the refusal comes from the enabled ones. A
  // generation enables its result and therefore needs a free slot from the start.
  seed(8, 8);
  EXPECT_EQ(generate(request(), service.base()).error(), "最多同时开启 8 个陪伴角色，请先关闭一个再生成");
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(CompanionCommandsTest, a_reference_picture_goes_to_the_idle_edit_and_is_kept_as_uploaded) {
  FakeImagesService service([](const RecordedRequest& r) { return drawing_of(state_of(r)); });
  const std::string png = testing::png_of(testing::solid(3, 3, Rgba{5, 5, 5, 255}));
  CompanionGenerationRequest r = request();
  r.reference_data_url = "data:image/gif;base64," + base64_encode(png);  // declared GIF, holds PNG
  auto answer = generate(r, service.base());
  ASSERT_TRUE(answer) << answer.error();
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 5u);
  // With a reference picture, idle is an edit too; without one it is a plain generation.
  EXPECT_EQ(requests[0].request_line(), "POST /images/edits HTTP/1.1");
  // The multipart body holds the picture's raw bytes, not its base64 text.
  EXPECT_NE(requests[0].body.find(png), std::string::npos);
  const std::string id = json::parse(*answer).value()["id"];
  auto store = load_companion_store(companions()).value();
  // The extension follows what the bytes are, not the type declared in the data URL.
  EXPECT_EQ(store.companions[0].reference_file, "reference.png");
  std::ifstream in(companions() / id / "reference.png", std::ios::binary);
  // The file equals the upload byte for byte, so the background removal is not applied to the
  // reference.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), png);
}

TEST_F(CompanionCommandsTest, enabling_and_disabling_keep_the_order_and_the_limit) {
  const auto ids = seed(10, 0);
  for (std::size_t i = 0; i < 8; ++i) ASSERT_TRUE(set_enabled(ids[i], true));
  EXPECT_EQ(set_enabled(ids[8], true).error(), "最多同时开启 8 个陪伴角色");
  // This succeeds with all eight slots taken, so the limit must not be applied to a companion that
  // already holds one.
  EXPECT_TRUE(set_enabled(ids[3], true));  // already enabled: no change, still fine
  ASSERT_TRUE(set_enabled(ids[3], false));
  // Disabling ids[3] left seven enabled, so ids[9] fits as the eighth. Disabling it frees the slot
  // again for ids[8] below.
  ASSERT_TRUE(set_enabled(ids[9], true));
  ASSERT_TRUE(set_enabled(ids[9], false));
  ASSERT_TRUE(set_enabled(ids[9], false));  // not enabled: not an error
  ASSERT_TRUE(set_enabled(ids[8], true));
  auto store = load_companion_store(companions()).value();
  // A newly enabled companion goes to the end, and the others keep their order when ids[3] drops
  // out.
  EXPECT_EQ(store.active_ids,
            (std::vector<std::string>{ids[0], ids[1], ids[2], ids[4], ids[5], ids[6], ids[7], ids[8]}));

  std::string upper = ids[0];
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(set_enabled(upper + "x", true).error(), "找不到要更新的陪伴角色");

  auto listed = json::parse(list().value()).value();
  ASSERT_EQ(listed.size(), 10u);
  EXPECT_EQ(listed[0]["id"], ids[9]);  // newest first
  // The second newest is ids[8], which was enabled last.
  EXPECT_EQ(listed[1]["enabled"], true);
  EXPECT_EQ(listed[0]["enabled"], false);
}

TEST_F(CompanionCommandsTest, deleting_removes_the_folder_and_frees_the_slot) {
  const auto ids = seed(3, 3);
  fs::create_directories(data_ / "outside");
  std::ofstream(data_ / "outside" / "keep") << "keep";
  // The companion's folder is replaced by a link to a directory outside the store. Following the
  // link while deleting would destroy files that are not the companion's.
  fs::remove_all(companions() / ids[1]);
  fs::create_directory_symlink(data_ / "outside", companions() / ids[1]);

  auto answer = remove(ids[1]);
  ASSERT_TRUE(answer) << answer.error();
  // symlink_status looks at the link itself, while a plain exists would look at its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(companions() / ids[1])));
  EXPECT_TRUE(fs::exists(data_ / "outside" / "keep"));  // the link's target is untouched
  auto store = load_companion_store(companions()).value();
  EXPECT_EQ(store.active_ids, (std::vector<std::string>{ids[0], ids[2]}));
  // The answer to a deletion is the list of the companions that remain.
  EXPECT_EQ(json::parse(*answer).value().size(), 2u);

  fs::remove_all(companions() / ids[2]);  // removed by hand: still deletable
  ASSERT_TRUE(remove(ids[2]));
  // The entry is gone from the index by now, so a second deletion is an error.
  EXPECT_EQ(remove(ids[2]).error(), "找不到要删除的陪伴角色");
  EXPECT_EQ(load_companion_store(companions())->companions.size(), 1u);
}

// A removal ended between its two steps (as by a kill) neither keeps an
// enabled slot nor leaves the folder for good: the next list frees both.
TEST_F(CompanionCommandsTest, a_removal_cut_short_frees_its_slot_and_its_folder_at_the_next_load) {
  const auto ids = seed(8, 8);
  struct Killed {};
  // The callback runs between the two steps, and throwing from it leaves the second one undone.
  // The type is local to this test, so no other exception can satisfy the check.
  EXPECT_THROW((void)remove_companion(companions(), ids[3], [] { throw Killed{}; }), Killed);

  auto answer = list();
  ASSERT_TRUE(answer) << answer.error();
  const auto listed = json::parse(*answer).value();
  ASSERT_EQ(listed.size(), 7u);
  for (const auto& view : listed) EXPECT_NE(view["id"], ids[3]);
  const auto store = load_companion_store(companions()).value();
  EXPECT_EQ(store.companions.size(), 7u);
  // Eight is the limit, so seven means that the interrupted removal no longer counts.
  EXPECT_EQ(store.active_ids.size(), 7u);  // a slot is free for another companion
  EXPECT_FALSE(fs::exists(companions() / ids[3]));
  // Only folders named as companions are swept; those the index names stay.
  EXPECT_TRUE(fs::exists(companions() / ids[2] / "idle.png"));
}

TEST_F(CompanionCommandsTest, loading_sweeps_only_companion_folders_no_entry_names) {
  const auto ids = seed(1, 1);
  // It has the form of a companion ID but no entry in the index, which names only the one seeded
  // companion. Both conditions together make a folder an orphan.
  const std::string orphan = "0000000a-0000-4000-8000-000000000000";  // a generation cut short
  fs::create_directories(companions() / orphan);
  std::ofstream(companions() / orphan / "idle.png") << "x";
  // These two lack the form of an ID, so the sweep must leave them alone although the index does
  // not name them either.
  fs::create_directories(companions() / "notes");
  std::ofstream(companions() / "index.json.tmp") << "x";

  ASSERT_TRUE(list());
  EXPECT_FALSE(fs::exists(companions() / orphan));
  EXPECT_TRUE(fs::exists(companions() / ids[0] / "idle.png"));
  EXPECT_TRUE(fs::exists(companions() / "notes"));
  EXPECT_TRUE(fs::exists(companions() / "index.json.tmp"));

  // Without an index nothing is taken for unnamed.
  fs::remove(companions() / "index.json");
  ASSERT_TRUE(list());
  EXPECT_TRUE(fs::exists(companions() / ids[0] / "idle.png"));
}

TEST_F(CompanionCommandsTest, the_page_calls_the_commands_through_the_dispatcher) {
  // The old value is copied at once, because the pointer from getenv may not survive the setenv
  // below.
  const char* old = std::getenv("XDG_DATA_HOME");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_DATA_HOME", data_.c_str(), 1);
  {
    // Built after the variable is set, and destroyed at the end of this block before the variable
    // is restored, so its threads do not run while the environment changes.
    quellmar::testing::DispatchHarness harness;
    auto listed = harness.call("companion_list");
    EXPECT_TRUE(listed.ok) << listed.payload;
    // A store without an index is listed as an empty array and not as an error.
    EXPECT_EQ(listed.payload, "[]");
    auto missing = harness.call("companion_set_enabled", Json{{"id", "x"}});
    EXPECT_FALSE(missing.ok);
    // The missing key is reported before the ID is looked at; "x" names no companion either, as
    // the next call shows.
    EXPECT_EQ(missing.payload, "command companion_set_enabled missing required key enabled");
    auto unknown = harness.call("companion_delete", Json{{"id", "x"}});
    EXPECT_EQ(unknown.payload, "找不到要删除的陪伴角色");
    auto bad = harness.call("companion_generate", Json{{"request", {{"name", "n"}, {"kind", "pet"}}}});
    EXPECT_FALSE(bad.ok);
    // A field missing inside the request is an error of reading the argument. Only this part of
    // the message is compared, not the text around it.
    EXPECT_NE(bad.payload.find("missing field `provider`"), std::string::npos) << bad.payload;
  }
  // A variable that was not set before is removed rather than set to an empty value.
  if (saved) {
    ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
}

}  // namespace
}  // namespace quellmar::companion
