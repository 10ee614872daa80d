/*
 * Checks who may call what in the shell and which URLs may be opened or navigated to. AccessTable
 * turns a command name and a call site into a decision: own command, addon operation or refusal
 * with an error text. The decision for opener:open_url also carries command scopes, which
 * opener_allows then weighs together with the URL and the requested application. Navigation and
 * own-page checks work on the URL text alone. Many cases are near misses, such as a changed letter
 * case or a longer host name, because matching has to be exact.
 */
#include <gtest/gtest.h>

#include <map>

#include "shell/access.hpp"

namespace quellmar::shell {
namespace {

// Window label first, then whether the calling page is the application's own. Both count in
// decide, and the tests below vary one at a time.
const CallSite kOwnMain{"main", true};

TEST(AccessTable, grants_the_shell_operations_to_the_main_window) {
  const auto& table = AccessTable::application();
  for (const char* id : {"core:app:version", "core:event:listen", "core:resources:close", "dialog:message",
                         "dialog:open", "opener:open_url", "updater:check", "updater:download_and_install",
                         "core:webview:create_webview", "in-app-browser:open", "speech-recognition:start"}) {
    EXPECT_TRUE(table.grants(id)) << id;
  }
}

TEST(AccessTable, refuses_what_is_not_granted_with_the_acl_text) {
  const auto& table = AccessTable::application();
  // Besides operations without a grant, the list holds near misses of granted ones:
  // "CORE:APP:VERSION" differs from a granted id only in case, and "dialog:" has an addon but no
  // operation.
  for (const char* id :
       {"core:window:set_progress_bar", "core:window:start_dragging", "core:window:close", "core:webview:webview_show",
        "core:app:app_hide", "fs:read_file", "opener:open_path", "CORE:APP:VERSION", "nothing:at_all", "dialog:"}) {
    const auto decision = table.decide(id, kOwnMain);
    EXPECT_EQ(decision.kind, AccessDecision::Kind::refused) << id;
    // The refusal repeats the name exactly as it was asked for, so the upper-case id comes back in
    // upper case.
    EXPECT_EQ(decision.error, std::string("Command ") + id + " not allowed by ACL");
  }
}

TEST(AccessTable, own_commands_need_no_grant_but_only_the_own_page_may_call_anything) {
  const auto& table = AccessTable::application();
  EXPECT_EQ(table.decide("get_platform_info", kOwnMain).kind, AccessDecision::Kind::own_command);
  // Own commands are not tied to a window label.
  EXPECT_EQ(table.decide("get_platform_info", {"other", true}).kind, AccessDecision::Kind::own_command);

  // The label is the granted one, so the false flag alone causes the refusals. Even
  // get_platform_info, which needs no grant, is refused with the same ACL text.
  const CallSite remote{"main", false};
  for (const char* name : {"get_platform_info", "core:event:listen", "dialog:message"}) {
    const auto decision = table.decide(name, remote);
    EXPECT_EQ(decision.kind, AccessDecision::Kind::refused) << name;
    EXPECT_EQ(decision.error, std::string("Command ") + name + " not allowed by ACL");
  }
  // Grants name the window "main" exactly.
  for (const char* label : {"main2", "mai", "Main", ""}) {
    // The page counts as the own one here, which leaves the label as the only reason to refuse.
    EXPECT_EQ(table.decide("core:event:listen", {label, true}).kind, AccessDecision::Kind::refused) << label;
  }
}

TEST(AccessTable, allowed_operations_name_their_addon_and_open_url_carries_both_grants) {
  const auto& table = AccessTable::application();
  const auto window = table.decide("core:window:is_visible", kOwnMain);
  EXPECT_EQ(window.kind, AccessDecision::Kind::addon_operation);
  EXPECT_EQ(window.addon, "core");
  // Of the three parts of "core:window:is_visible", the first becomes the addon and the last the
  // operation.
  EXPECT_EQ(window.operation, "is_visible");

  const auto browser = table.decide("in-app-browser:open", kOwnMain);
  EXPECT_EQ(browser.addon, "in-app-browser");

  const auto open = table.decide("opener:open_url", kOwnMain);
  EXPECT_EQ(open.addon, "opener");
  // ASSERT rather than EXPECT, because indexing the scopes below needs the entries to exist.
  ASSERT_EQ(open.command_scopes.size(), 2u);
  EXPECT_EQ(open.command_scopes[0].url, "http://*");
  EXPECT_EQ(open.command_scopes[0].app, std::optional<std::string_view>("inAppBrowser"));
}

TEST(Opener, applies_the_url_patterns_and_the_application) {
  // The scopes come from a real decision, so this test follows the same path as a call: first the
  // table, then the opener check.
  const auto scopes = AccessTable::application().decide("opener:open_url", kOwnMain).command_scopes;
  const std::optional<std::string_view> none;
  const std::optional<std::string_view> browser = "inAppBrowser";
  struct Case {
    const char* url;
    std::optional<std::string_view> app;
    bool allowed;
  };
  const Case cases[] = {
      {"https://example.org/path?q=1&r=2", none, true},
      {"http://127.0.0.1:8080/", none, true},
      {"mailto:someone@example.org", none, true},
      {"tel:+123", none, true},
      {"file:///etc/passwd", none, false},
      {"ftp://example.org/", none, false},
      {"HTTPS://EXAMPLE.ORG/", none, false},
      {"javascript:alert(1)", none, false},
      {"https://example.org/", browser, true},
      {"http://example.org/", browser, true},
      {"mailto:someone@example.org", browser, false},
      {"https://example.org/", std::optional<std::string_view>("safari"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(opener_allows(c.url, c.app, scopes), c.allowed) << c.url << " " << c.app.value_or("-");
  }
  // Without the scoped grant the in-app browser application is refused.
  EXPECT_FALSE(opener_allows("https://example.org/", browser, {}));
  // The text carries the URL unchanged after a fixed prefix.
  EXPECT_EQ(url_not_allowed_text("file:///x"), "Not allowed to open url file:///x");
}

TEST(GlobMatch, star_spans_any_run_including_slashes) {
  EXPECT_TRUE(glob_match("a*c", "abbbc"));
  // The star may stand for nothing at all, so "ac" matches, as does the empty text for a lone star
  // below.
  EXPECT_TRUE(glob_match("a*c", "ac"));
  EXPECT_TRUE(glob_match("https://*", "https://a/b/c"));
  EXPECT_TRUE(glob_match("*", ""));
  // The whole text has to match: after the final c of the pattern, the d is left over.
  EXPECT_FALSE(glob_match("a*c", "abcd"));
  EXPECT_FALSE(glob_match("https://*", "https:/"));
}

TEST(Navigation, own_pages_stay_inner_documents_pass_and_the_web_goes_outside) {
  struct Case {
    const char* url;
    NavigationVerdict verdict;
  } cases[] = {
      {"quellmar://localhost/index.html", NavigationVerdict::stay},
      {"blob:quellmar://localhost/1b2c", NavigationVerdict::in_page},
      {"data:text/html,<p>x</p>", NavigationVerdict::in_page},
      {"about:blank", NavigationVerdict::in_page},
      {"https://example.org/", NavigationVerdict::open_outside},
      {"HTTP://example.org/", NavigationVerdict::open_outside},
      {"mailto:a@example.org", NavigationVerdict::open_outside},
      {"tel:+1", NavigationVerdict::open_outside},
      {"quellmar://localhost.evil.org/", NavigationVerdict::refuse},
      {"file:///etc/passwd", NavigationVerdict::refuse},
      {"javascript:alert(1)", NavigationVerdict::refuse},
      {"", NavigationVerdict::refuse},
  };
  for (const auto& c : cases) EXPECT_EQ(judge_navigation(c.url), c.verdict) << c.url;
}

TEST(OwnPage, only_the_application_origin_counts) {
  // After the host the URL may end or go on with a slash or a question mark.
  for (const char* url : {"quellmar://localhost/", "quellmar://localhost/index.html", "quellmar://localhost",
                          "quellmar://localhost/#x", "quellmar://localhost?x"}) {
    EXPECT_TRUE(is_own_page_url(url)) << url;
  }
  for (const char* url :
       {"quellmar://localhost.evil.org/", "quellmar://localhost:8/", "https://localhost/", "quellmar://other/",
        "about:blank", "", "quellmar://localhostx/", "quellmar://user@localhost/"}) {
    EXPECT_FALSE(is_own_page_url(url)) << url;
  }
}

}  // namespace
}  // namespace quellmar::shell
