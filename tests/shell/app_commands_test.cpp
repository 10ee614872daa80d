/*
 * Tests the commands the shell answers itself: error logging, platform and provider data, the
 * clipboard, quitting and restarting. Most tests send a command through DispatchHarness and
 * compare the payload text, then look at what the harness's shell and state recorded. The error
 * line formatter and the clipboard function are also called directly, for input and for a shell
 * that the harness does not provide. Quit and restart depend on order: the exit has to be allowed
 * before the shell is asked to end.
 */
#include <gtest/gtest.h>

#include "shell/app_commands.hpp"
#include "shell/headless_shell.hpp"
#include "support/dispatch_harness.hpp"

using namespace quellmar;
using quellmar::testing::DispatchHarness;

namespace {

TEST(FrontendErrorLine, cleans_context_and_name) {
  struct Case {
    std::string context, name, expected;
  };
  // Longer than the 64 characters that are kept of a name, so the matching case below shows the
  // cut.
  const std::string long_letters(100, 'a');
  // The context loses control characters but keeps newlines, so the tab in "load\tfailed\nagain"
  // goes and the line break stays. The name loses characters such as "-", "!" and the Chinese
  // ones. If nothing is left, the fallbacks "frontend error" and "Error" stand in, which is also
  // what two empty strings give.
  const Case cases[] = {
      {"load\tfailed\nagain", "TypeError", "[quellmar frontend] loadfailed\nagain: TypeError\n"},
      {std::string(5000, '\x01'), "Error", "[quellmar frontend] frontend error: Error\n"},
      {"ctx", "Type-Error!", "[quellmar frontend] ctx: TypeError\n"},
      {"ctx", "类型错误", "[quellmar frontend] ctx: Error\n"},
      {"ctx", long_letters, "[quellmar frontend] ctx: " + std::string(64, 'a') + "\n"},
      // C1 controls (U+0080..U+009F) are dropped like C0 ones; other text stays.
      {"a\u0085b\u00a0c\u007f", "E", "[quellmar frontend] ab\u00a0c: E\n"},
      {"", "", "[quellmar frontend] frontend error: Error\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell::frontend_error_line(c.context, c.name), c.expected);
  }
}

TEST(FrontendErrorLine, keeps_the_first1024_characters_not_counting_dropped_ones) {
  // Two control characters come first. If they used up places in the limit, only 1022 of the
  // characters after them would be kept.
  std::string context = "\x02\x03";
  for (int i = 0; i < 5000; ++i) context += "界";
  const std::string line = shell::frontend_error_line(context, "E");
  std::string expected = "[quellmar frontend] ";
  // Each of these characters takes three bytes in UTF-8, so 1024 of them are 3072 bytes. A limit
  // that counted bytes would fail here.
  for (int i = 0; i < 1024; ++i) expected += "界";
  EXPECT_EQ(line, expected + ": E\n");
}

TEST(ShellCommands, log_frontend_error_writes_one_line_to_standard_error) {
  DispatchHarness h;
  ::testing::internal::CaptureStderr();
  auto answer = h.call("log_frontend_error", {{"context", "boot"}, {"errorName", "ChunkLoadError"}});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.payload, "null");
  EXPECT_EQ(err, "[quellmar frontend] boot: ChunkLoadError\n");
}

TEST(ShellCommands, platform_info_and_catalogue_keep_their_key_order) {
  DispatchHarness h;
  // The comparison is on the serialized text, not on parsed JSON, so a change in key order fails
  // the test even when the values are the same.
  EXPECT_EQ(h.call("get_platform_info").payload,
            R"({"os":"linux","family":"unix","isMobile":false,"version":"1.1.0"})");
  // Shared by the cursor and grok entries below, which differ in id and display name but not in
  // capabilities.
  const std::string cursor_caps =
      R"({"threads":true,"models":false,"skills":false,"approvals":true,"userInput":true,"steering":false,"review":false,"compact":false})";
  EXPECT_EQ(
      h.call("get_provider_catalog").payload,
      std::string(
          R"([{"id":"codex","displayName":"Codex","available":true,"unavailableReason":null,"capabilities":{"threads":true,"models":true,"skills":true,"approvals":true,"userInput":true,"steering":true,"review":true,"compact":true}},)") +
          R"({"id":"cursor","displayName":"Cursor","available":true,"unavailableReason":null,"capabilities":)" +
          cursor_caps + "}," +
          R"({"id":"grok","displayName":"Grok","available":true,"unavailableReason":null,"capabilities":)" +
          cursor_caps + "}]");
}

TEST(ShellCommands, clipboard_writes_text_including_empty_and_reports_failure) {
  DispatchHarness h;
  EXPECT_TRUE(h.call("write_clipboard_text", {{"text", "hello 你好"}}).ok);
  EXPECT_EQ(h.shell.clipboard(), "hello 你好");
  EXPECT_TRUE(h.call("write_clipboard_text", {{"text", ""}}).ok);
  // Empty text is a real write: it replaces the earlier content and is not skipped or rejected.
  EXPECT_EQ(h.shell.clipboard(), "");
  // No clipboard to reach, or one that refuses the text: two texts.
  h.shell.set_clipboard_failure("no display", shell::ClipboardFailure::Step::access);
  auto unreachable = h.call("write_clipboard_text", {{"text", "x"}});
  EXPECT_FALSE(unreachable.ok);
  EXPECT_EQ(unreachable.payload, "无法访问系统剪贴板: no display");
  h.shell.set_clipboard_failure("owner refused", shell::ClipboardFailure::Step::write);
  // The failing step picks the prefix, access or write, and the shell's own reason follows the
  // colon.
  EXPECT_EQ(h.call("write_clipboard_text", {{"text", "x"}}).payload, "无法写入系统剪贴板: owner refused");

  // A shell without a window has no clipboard at all.
  shell::HeadlessShell headless([](int) {});
  // Called directly, without the dispatcher, because the harness's shell does have a clipboard.
  auto none = shell::write_clipboard_text(headless, "x");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "无法访问系统剪贴板: 没有窗口");
}

TEST(ShellCommands, quit_allows_the_exit_before_asking_the_shell_and_answers_null) {
  DispatchHarness h;
  bool allowed_when_asked = false;
  // Reads the flag at the moment the shell is asked to exit. Checking it after the call could not
  // tell whether it was set before or after the request.
  h.shell.on_exit = [&](int) { allowed_when_asked = h.state.exit_allowed.load(); };
  EXPECT_FALSE(h.state.exit_allowed.load());
  auto answer = h.call("quit_quellmar");
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.payload, "null");
  EXPECT_TRUE(allowed_when_asked);
  EXPECT_EQ(h.shell.exit_requests(), std::vector<int>{0});
  // An allowed exit goes straight through, so the page is not asked to confirm it.
  EXPECT_TRUE(h.shell.events_named("quellmar-exit-requested").empty());
}

TEST(ShellCommands, restart_allows_the_exit_asks_for_a_restart_and_never_answers) {
  DispatchHarness h;
  // No answer is expected, so the short limit of 200 ms keeps the test from waiting long for one.
  auto answer = h.call("restart_quellmar", Json::object(), std::chrono::milliseconds(200));
  EXPECT_FALSE(answer.answered);
  EXPECT_TRUE(h.state.exit_allowed.load());
  EXPECT_EQ(h.shell.restart_requests(), 1);
}

}  // namespace
