// The command bodies as the dispatcher runs them, and the Cursor model cache.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>

#include "agents/models/cursor_models.hpp"
#include "agents/models/model_lists.hpp"
#include "agents/settings/local_configs.hpp"
#include "agents/settings/provider_store.hpp"
#include "core/async_test_util.hpp"
#include "core/process.hpp"
#include "support/test_support.hpp"
#include "support/test_time.hpp"

namespace quellmar::testing {
// Declared without a default for the limit, so callers in this file have to pass one.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit);  // agent_fixture.cpp
}  // namespace quellmar::testing

namespace quellmar::agents {
namespace {

using namespace std::chrono_literals;
using quellmar::test::run_on;
using quellmar::testing::FakeHttpServer;
using quellmar::testing::FakeReply;
using quellmar::testing::TempDir;

// The steps share one directory and depend on their order: before any write the read answers null,
// the write itself also answers null, and only then does the read return the document.
TEST(ProviderCommands, config_write_then_read_answer_json_values) {
  core::Runtime rt(2, 2);
  TempDir dir;
  run_on(rt, [&]() -> awaitable<void> {
    auto nothing = co_await provider_config_read(rt, dir.path());
    CO_ASSERT_TRUE(nothing.ok());
    EXPECT_TRUE(nothing->is_null());

    auto written = co_await provider_config_write(rt, dir.path(), R"({"codex":[],"cursor":[],"grok":[]})");
    CO_ASSERT_TRUE(written.ok());
    EXPECT_TRUE(written->is_null());

    auto read = co_await provider_config_read(rt, dir.path());
    CO_ASSERT_TRUE(read.ok());
    // Built from a string without parsing, this is a JSON string value: the read has to answer the
    // stored text itself, not an object holding three arrays.
    EXPECT_EQ(*read, OrderedJson(R"({"codex":[],"cursor":[],"grok":[]})"));

    // Named: g++ 12 destroys a temporary converted into a coroutine's
    // parameter twice when it is made inside the co_await expression.
    Result<std::filesystem::path> unresolved = Error{"HOME is not set"};
    auto no_dir = co_await provider_config_read(rt, std::move(unresolved));
    CO_ASSERT_TRUE(!no_dir.ok());
    // The reason carried by the failed path is appended to the fixed text, so the caller sees
    // both.
    EXPECT_EQ(no_dir.error(), "无法确定 Provider 加密存储目录: HOME is not set");
  });
}

TEST(ProviderCommands, local_configs_and_models_answer_json_values) {
  core::Runtime rt(2, 2);
  TempDir home;
  home.write(".cursor/config.json", R"({"baseUrl": "https://c", "envKey": "K"})");
  // The service gives the same body to whatever is requested, so this test checks how the list is
  // read and not which path is asked for.
  FakeHttpServer service([](const std::string&) { return FakeReply::json(200, R"({"data":["a","b"]})"); });
  // Built outside the coroutine: g++ 12 cannot keep brace-initialised
  // string literals in a coroutine frame.
  const OrderedJson expected_models = OrderedJson::array({"a", "b"});
  // HOME leads the reader to the file written above. K is the name given there as envKey, which is
  // why envValue comes out as "v".
  const core::EnvLookup env = core::map_env_lookup({{"HOME", home.path().string()}, {"K", "v"}});
  run_on(rt, [&]() -> awaitable<void> {
    auto local = co_await provider_read_local_configs(rt, AgentKind::cursor, env);
    CO_ASSERT_TRUE(local.ok());
    EXPECT_EQ((*local)["configs"][0]["envValue"], "v");
    EXPECT_EQ((*local)["source"], (home.path() / ".cursor" / "config.json").string());
    // The member has to be absent; one that is present with null would fail here too.
    EXPECT_FALSE(local->contains("activeProviderId"));

    ProviderModelsConfig config;
    config.base_url = service.base();
    config.protocol = "openai-chat-completions";
    auto models = co_await provider_fetch_models(rt, config, core::map_env_lookup({}));
    CO_ASSERT_TRUE(models.ok());
    EXPECT_EQ(*models, expected_models);
  });
}

// A finished run with only its exit code and standard output set; the other members keep their
// defaults.
core::CommandOutput output(int code, std::string out) {
  core::CommandOutput o;
  o.status.code = code;
  o.stdout_text = std::move(out);
  return o;
}

// Each candidate before "good" is passed over for another reason: it cannot start, it exits with
// 1, or it exits with 0 but lists no model. "never" stands behind the good one to show that the
// search stops there.
TEST(CursorModelList, tries_candidates_in_order_and_keeps_the_first_good_list) {
  core::Runtime rt(2, 1);
  CursorModelCache cache;
  std::vector<std::string> ran;
  CursorListRunner runner = [&](const std::string& candidate) -> awaitable<Result<core::CommandOutput>> {
    ran.push_back(candidate);
    if (candidate == "missing") co_return Error{"No such file or directory"};
    // The output alone would be a usable list, so only the exit code can rule this candidate out.
    if (candidate == "failing") co_return output(1, "gpt-5 - GPT-5\n");
    if (candidate == "headings") co_return output(0, "Available models\n\nLoading...\n");
    co_return output(0, "Available models\ngpt-5 - GPT-5 (current, default)\n");
  };
  const std::vector<std::string> candidates = {"missing", "failing", "headings", "good", "never"};
  const std::vector<std::string> expected_runs = {"missing", "failing", "headings", "good"};
  run_on(rt, [&]() -> awaitable<void> {
    Json first = co_await list_cursor_models(cache, candidates, runner);
    EXPECT_EQ(first["data"].size(), 1u);
    EXPECT_EQ(first["data"][0]["id"], "gpt-5");
    EXPECT_EQ(ran, expected_runs);

    // Emptied so that a run during the second call would show; the same answer with no run means
    // that it came from the cache.
    ran.clear();
    Json again = co_await list_cursor_models(cache, candidates, runner);
    EXPECT_EQ(again, first);
    EXPECT_TRUE(ran.empty());
  });
}

TEST(CursorModelList, a_failed_list_is_remembered_for_a_while_then_tried_again) {
  core::Runtime rt(2, 1);
  CursorModelCache cache;
  int calls = 0;
  bool lists = false;
  CursorListRunner runner = [&](const std::string&) -> awaitable<Result<core::CommandOutput>> {
    ++calls;
    co_return output(0, lists ? "m - M\n" : "no models here\n");
  };
  const std::vector<std::string> two = {"a", "b"};
  // Stretched for slow builds, so that the second call still falls inside the time in which a
  // failure is remembered.
  const auto retry = 300ms * test_support::kSlowBuildFactor;
  run_on(rt, [&]() -> awaitable<void> {
    EXPECT_EQ(co_await list_cursor_models(cache, two, runner, retry), cursor_fallback_models());
    EXPECT_EQ(calls, 2);
    // Within the while, nothing runs.
    EXPECT_EQ(co_await list_cursor_models(cache, two, runner, retry), cursor_fallback_models());
    EXPECT_EQ(calls, 2);
    co_await quellmar::test::sleep_for(retry + 50ms);
    // After it, every candidate is tried again; the fallback is never stored.
    EXPECT_EQ(co_await list_cursor_models(cache, two, runner, retry), cursor_fallback_models());
    // Two candidates in the first round and two in this one make four; the call in between added
    // none.
    EXPECT_EQ(calls, 4);
    co_await quellmar::test::sleep_for(retry + 50ms);
    lists = true;
    EXPECT_EQ((co_await list_cursor_models(cache, two, runner, retry))["data"][0]["id"], "m");
    // Now the first candidate already gives a list, so the second is not run: 4 + 1 = 5.
    EXPECT_EQ(calls, 5);
  });
}

TEST(CursorModelList, concurrent_callers_wait_for_one_run_of_the_tool) {
  core::Runtime rt(4, 1);
  CursorModelCache cache;
  std::atomic<int> calls{0};
  CursorListRunner runner = [&](const std::string&) -> awaitable<Result<core::CommandOutput>> {
    ++calls;
    // Keeps the first run open while the other callers arrive. Without the pause it could fill the
    // cache before they ask, and the test would pass even if callers did not wait for each other.
    co_await quellmar::test::sleep_for(50ms);
    co_return output(0, "m - M\n");
  };
  std::atomic<int> answered{0};
  const std::vector<std::string> one = {"tool"};
  run_on(rt, [&]() -> awaitable<void> {
    for (int i = 0; i < 4; ++i) {
      rt.spawn([&]() -> awaitable<void> {
        Json answer = co_await list_cursor_models(cache, one, runner);
        // Only the listed model counts, so the loop below ends once all four callers have the
        // result. It also keeps alive what they captured by reference.
        if (answer["data"][0]["id"] == "m") ++answered;
      });
    }
    while (answered < 4) co_await quellmar::test::sleep_for(5ms);
  });
  EXPECT_EQ(calls, 1);
}

TEST(CursorModelList, the_real_tool_runs_with_the_provider_environment) {
  core::Runtime rt(2, 1);
  TempDir dir;
  // The script fails unless its first argument is --list-models, and it builds the model's id from
  // a variable. The expected id therefore shows that both the argument and the environment
  // arrived.
  const auto tool = dir.write("cursor-agent",
                              "#!/bin/sh\n"
                              "[ \"$1\" = --list-models ] || exit 2\n"
                              "echo 'Available models'\n"
                              "echo \"model-$QUELLMAR_TEST_MARK - From Env (current)\"\n");
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  ProviderEnvironment environment;
  // The mark is set in the provider environment and not in the test's own process, so the tool can
  // see it only if the runner passes the overlay on.
  ASSERT_TRUE(environment.apply({{"QUELLMAR_TEST_MARK", "overlay"}}).ok());
  CursorModelCache cache;
  const std::vector<std::string> candidates = {(dir.path() / "absent").string(), tool.string()};
  run_on(rt, [&]() -> awaitable<void> {
    Json answer = co_await list_cursor_models(cache, candidates, cursor_list_models_runner(environment, 5s));
    EXPECT_EQ(answer["data"][0]["id"], "model-overlay");
    EXPECT_EQ(answer["data"][0]["displayName"], "From Env");
    // "(current)" is cut from the display name but does not make the model the default.
    EXPECT_EQ(answer["data"][0]["isDefault"], false);
  });
}

// What a listing started ends with it, whether it ran past its limit (a
// helper in its group and one that left it, killed with it) or answered and
// left a helper behind that ends by itself; handed to this process, none of
// them stays a zombie.
TEST(CursorModelList, a_tool_ends_with_everything_it_started_and_nothing_stays_a_zombie) {
  // As the application is: what a listing leaves behind is handed here.
  core::become_child_subreaper();
  core::Runtime rt(2, 1);
  TempDir dir;
  const auto pids = dir.path() / "pids";
  // Ends an echo command in the scripts: the echoed pid is appended to the file, whose path is
  // quoted for the shell.
  const std::string record = " >> '" + pids.string() + "'\n";
  // `started` is the number of pids the body records. The first body records two sleeps and the
  // shell itself, so 3; the second one sleep and the shell, so 2.
  struct Case {
    const char* name;
    std::string body;
    std::size_t started;
  } cases[] = {
      {"past its limit",
       "sleep 60 &\necho $!" + record + "setsid sleep 60 &\necho $!" + record + "echo $$" + record + "wait\n", 3},
      {"answered",
       "sleep 0.3 >/dev/null 2>&1 &\necho $!" + record + "echo $$" + record +
           "echo 'Available models'\necho 'left - Left Behind'\n",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The scripts append, so pids left from the previous case would be counted again.
    std::filesystem::remove(pids);
    const auto tool = dir.write("cursor-agent", "#!/bin/sh\n" + c.body);
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    ProviderEnvironment environment;
    // New for each case: a list kept from an earlier case could be answered without running the
    // tool.
    CursorModelCache cache;
    const std::vector<std::string> candidates = {tool.string()};
    // The hung one is given a slow machine's time to start its helpers.
    run_on(rt, [&]() -> awaitable<void> {
      (void)co_await list_cursor_models(cache, candidates, cursor_list_models_runner(environment, 5s));
    });
    std::ifstream in(pids);
    std::vector<int> started;
    for (int pid = 0; in >> pid;) started.push_back(pid);
    // Makes sure that the helpers really ran; with an empty list the loop below would check
    // nothing.
    ASSERT_EQ(started.size(), c.started);
    for (int pid : started) {
      // A zombie keeps its entry under /proc until it is reaped, so a missing entry shows that the
      // process has ended and was also waited for.
      const auto gone = [pid] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); };
      ASSERT_TRUE(quellmar::testing::eventually(gone, test_support::kPatience)) << pid << " runs or is a zombie";
    }
  }
}

}  // namespace
}  // namespace quellmar::agents
