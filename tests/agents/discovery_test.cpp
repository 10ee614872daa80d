// Candidate executables, home folders, the daemon socket path and bounded
// command runs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "agent_fixture.hpp"
#include "agents/launch/discovery.hpp"

namespace quellmar::agents {
namespace {

using quellmar::testing::run_task;
using ::testing::ElementsAre;

// Checks which paths the discovery functions offer and in what order, and how a command run under
// a time limit ends. The lookup tests pass their variables in as a map, so the expected results
// don't depend on the real environment. Lists that contain macOS-only places are written out once
// in full and filtered for the platform before the comparison. Only the last test runs commands,
// on a runtime it creates and stops itself.
core::EnvLookup env(std::map<std::string, std::string> vars) { return core::map_env_lookup(std::move(vars)); }

// Folders only macOS has are looked in only there.
#if defined(__APPLE__)
constexpr bool kMac = true;
#else
constexpr bool kMac = false;
#endif

// Keeps the given order and drops entries by prefix alone, so "/usr/local/bin/codex" and bare
// names stay on every platform. Off macOS the four places of the first Codex check shrink to two.
std::vector<std::string> on_this_platform(std::initializer_list<const char*> places) {
  std::vector<std::string> out;
  for (std::string place : places) {
    const bool mac_only = place.starts_with("/Applications/") || place.starts_with("/opt/homebrew/");
    if (kMac || !mac_only) out.push_back(std::move(place));
  }
  return out;
}

TEST(CodexCandidates, follow_the_fixed_order) {
  // A configured path of nothing but spaces counts as not given, so the fixed places are still
  // offered.
  EXPECT_EQ(codex_binary_candidates(std::string("  "), env({})),
            on_this_platform({"/Applications/ChatGPT.app/Contents/Resources/codex", "/opt/homebrew/bin/codex",
                              "/usr/local/bin/codex", "codex"}));
  // A configured path is the sole candidate: neither CODEX_BINARY nor the fixed places follow it.
  EXPECT_THAT(codex_binary_candidates(std::string("/my/codex"), env({{"CODEX_BINARY", "/env/codex"}})),
              ElementsAre("/my/codex"));
  // CODEX_BINARY comes first with its surrounding spaces kept.
  EXPECT_EQ(codex_binary_candidates(std::nullopt, env({{"HOME", "/Users/a"}, {"CODEX_BINARY", " /env/codex "}})),
            on_this_platform({" /env/codex ", "/Users/a/.codex/packages/standalone/current/codex",
                              "/Applications/ChatGPT.app/Contents/Resources/codex", "/Users/a/.local/bin/codex",
                              "/opt/homebrew/bin/codex", "/usr/local/bin/codex", "codex"}));
  // A CODEX_BINARY of only whitespace adds no entry, which leaves the package path under
  // CODEX_HOME in front.
  auto with_codex_home = codex_binary_candidates(std::nullopt, env({{"CODEX_HOME", "/c"}, {"CODEX_BINARY", " \t"}}));
  EXPECT_EQ(with_codex_home.front(), "/c/packages/standalone/current/codex");
  // USERPROFILE is not a home for Codex.
  EXPECT_EQ(codex_binary_candidates(std::nullopt, env({{"USERPROFILE", "/u"}})).size(), kMac ? 4u : 2u);
}

TEST(AcpCandidates, use_the_home_folder_or_userprofile) {
  EXPECT_THAT(find_cursor_agent_binary(env({{"USERPROFILE", "/u"}})),
              ElementsAre("/u/.local/bin/cursor-agent", "cursor-agent", "agent"));
  // The override goes ahead of the bare names without replacing them, and with no home folder the
  // .local entry is missing.
  EXPECT_THAT(find_cursor_agent_binary(env({{"CURSOR_AGENT_BINARY", "/x/agent"}})),
              ElementsAre("/x/agent", "cursor-agent", "agent"));
  EXPECT_EQ(find_grok_binary(env({{"HOME", "/h"}, {"GROK_BINARY", "/g"}})),
            on_this_platform({"/g", "/h/.local/bin/grok", "/h/.grok/bin/grok", "/usr/local/bin/grok",
                              "/opt/homebrew/bin/grok", "grok"}));
  // A variable that is not UTF-8 does not count.
  EXPECT_EQ(find_grok_binary(env({{"GROK_BINARY", "\xff"}})),
            on_this_platform({"/usr/local/bin/grok", "/opt/homebrew/bin/grok", "grok"}));
}

TEST(HomeFolders, and_the_daemon_socket) {
  // A HOME that is set but empty still wins over USERPROFILE and gives an empty path, not nullopt.
  EXPECT_EQ(user_home_dir(env({{"HOME", ""}, {"USERPROFILE", "/u"}})), std::filesystem::path(""));
  EXPECT_EQ(user_home_dir(env({})), std::nullopt);
  EXPECT_EQ(codex_home_dir("/h", env({})), "/h/.codex");
  EXPECT_EQ(codex_home_dir("/h", env({{"CODEX_HOME", "/c"}})), "/c");

  EXPECT_EQ(codex_daemon_socket_path(env({{"CODEX_HOME", "/c"}})).value(),
            "/c/app-server-control/app-server-control.sock");
  // An empty CODEX_HOME counts as set too, so the socket path comes out relative.
  EXPECT_EQ(codex_daemon_socket_path(env({{"CODEX_HOME", ""}})).value(), "app-server-control/app-server-control.sock");
  EXPECT_EQ(codex_daemon_socket_path(env({{"HOME", "/h"}})).value(),
            "/h/.codex/app-server-control/app-server-control.sock");
  EXPECT_EQ(codex_daemon_socket_path(env({{"USERPROFILE", "/u"}})).error(), "无法确定 Codex home 目录");
  EXPECT_EQ(path_text(std::filesystem::path("/a\xff/b")), "/a\uFFFD/b");
}

TEST(BoundedCommand, finishes_fails_or_times_out) {
  core::Runtime runtime(2);
  auto run = [&](std::vector<std::string> args, std::chrono::seconds limit) {
    core::ProcessOptions options;
    options.program = "/bin/sh";
    options.args = std::move(args);
    return run_task(runtime, run_command_with_limit(options, limit));
  };
  // A non-zero exit is still a finished run, with its code and both streams reported.
  auto finished = run({"-c", "echo out; echo err >&2; exit 1"}, std::chrono::seconds(5));
  ASSERT_TRUE(std::holds_alternative<core::CommandOutput>(finished));
  const auto& output = std::get<core::CommandOutput>(finished);
  EXPECT_EQ(output.status.code, 1);
  EXPECT_EQ(output.stdout_text, "out\n");
  EXPECT_EQ(output.stderr_text, "err\n");

  // The 10 s bound lies between the 1 s limit and the 30 s sleep: waiting for the child's own end
  // would fail it, while a slow machine has room.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(std::holds_alternative<CommandTimedOut>(run({"-c", "sleep 30"}, std::chrono::seconds(1))));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  // A program that doesn't exist must come back as a failure, distinct from a timeout.
  core::ProcessOptions missing;
  missing.program = "/nonexistent/agent";
  EXPECT_TRUE(std::holds_alternative<CommandFailed>(
      run_task(runtime, run_command_with_limit(missing, std::chrono::seconds(1)))));
  runtime.stop();
}

}  // namespace
}  // namespace quellmar::agents
