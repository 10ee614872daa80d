#pragma once
// Which calls the page may make. The page's own commands (plain names such as
// "get_platform_info") go to the dispatcher without a grant; operations of
// the shell's add-ons ("core:window:set_title", "dialog:message",
// "opener:open_url", ...) need a grant for the calling window. Both are open
// to the application's own page only: a page from any other address in the
// window is refused everything.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quellmar::shell {

/// Where a call comes from.
struct CallSite {
  std::string_view window_label;
  /// The calling page is the application's own (served under
  /// quellmar://localhost); see is_own_page_url.
  bool own_page = false;
};

/// One allowed scope entry of the opener: a URL pattern ("*" matches any run
/// of characters, letters match in case) and optionally the application the
/// call must name.
struct UrlScope {
  std::string_view url;
  std::optional<std::string_view> app;
};

struct AccessDecision {
  enum class Kind { own_command, addon_operation, refused };
  Kind kind = Kind::refused;
  /// For add-on operations: the add-on ("core", "dialog", "opener", ...) and
  /// the operation's name.
  std::string addon;
  std::string operation;
  /// For refused calls: the text the page's call fails with.
  std::string error;
  /// The command scopes of every grant that matched (only the opener's
  /// open_url has any).
  std::vector<UrlScope> command_scopes;
};

class AccessTable {
 public:
  /// The application's access list: 134 granted add-on operations, each for
  /// the window "main" and the own page.
  static const AccessTable& application();

  [[nodiscard]] AccessDecision decide(std::string_view name, const CallSite& site) const;

  /// Number of granted identifiers.
  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  [[nodiscard]] bool grants(std::string_view identifier) const;

  struct Grant {
    std::string_view window;
    std::optional<int> command_scope;
  };
  struct Entry {
    std::string identifier;
    std::vector<Grant> grants;
  };

 private:
  AccessTable();
  std::vector<Entry> entries_;
};

/// True for addresses of the application's own origin, quellmar://localhost.
[[nodiscard]] bool is_own_page_url(std::string_view url);

/// What becomes of a navigation in the window.
enum class NavigationVerdict {
  stay,          // the application's own pages
  in_page,       // blob:, data: and about: documents, for frames inside the page
  open_outside,  // web, mail and phone addresses: the system's handler opens them
  refuse,        // anything else
};
[[nodiscard]] NavigationVerdict judge_navigation(std::string_view url);

/// The add-on scope of the opener, given to every opener operation.
[[nodiscard]] const std::vector<UrlScope>& opener_addon_scope();

/// The opener's rule: allowed when an entry of the add-on scope or of the
/// call's command scopes matches the whole URL and agrees on the application
/// (`with_app` absent matches only entries without one).
[[nodiscard]] bool opener_allows(std::string_view url, std::optional<std::string_view> with_app,
                                 const std::vector<UrlScope>& command_scopes);

/// Whole-text match with "*" for any run of characters; case-sensitive.
[[nodiscard]] bool glob_match(std::string_view pattern, std::string_view text);

/// "Command {name} not allowed by ACL", "plugin {name} not found", "Command {name} not found".
[[nodiscard]] std::string not_allowed_text(std::string_view name);
[[nodiscard]] std::string plugin_not_found_text(std::string_view addon);
[[nodiscard]] std::string command_not_found_text(std::string_view name);
/// "Not allowed to open url {url}".
[[nodiscard]] std::string url_not_allowed_text(std::string_view url);

}  // namespace quellmar::shell
