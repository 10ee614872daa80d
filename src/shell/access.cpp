/*
 * Decides which named calls the page may make, what becomes of a navigation, and which addresses
 * the opener accepts. The table is built once from kGranted and only read afterwards.
 * AccessTable::decide turns a name and its call site into a refusal, an own command, or an add-on
 * operation split into its parts; the command scopes it gathers have the form opener_allows takes
 * beside the add-on's own scope. Identifiers, window labels and URL patterns are compared with
 * case; only the scheme check in judge_navigation ignores it.
 */
#include "shell/access.hpp"

#include <algorithm>
#include <initializer_list>

namespace quellmar::shell {
namespace {

// One row of the grant list. Area and operation are kept apart here and joined with ":" when the
// table is built, so an area may itself contain a colon, as "core:window" does.
struct AreaGrants {
  std::string_view area;
  std::initializer_list<std::string_view> operations;
};

// The grants, by add-on, in the order of each add-on's default set.
const AreaGrants kGranted[] = {
    {"core:app",
     {"version", "name", "shell_version", "identifier", "bundle_type", "register_listener", "remove_listener",
      "supports_multiple_windows"}},
    {"core:event", {"listen", "unlisten", "emit", "emit_to"}},
    {"core:image", {"new", "from_bytes", "from_path", "rgba", "size"}},
    {"core:menu",
     {"new",
      "append",
      "prepend",
      "insert",
      "remove",
      "remove_at",
      "items",
      "get",
      "popup",
      "create_default",
      "set_as_app_menu",
      "set_as_window_menu",
      "text",
      "set_text",
      "is_enabled",
      "set_enabled",
      "set_accelerator",
      "set_as_windows_menu_for_nsapp",
      "set_as_help_menu_for_nsapp",
      "is_checked",
      "set_checked",
      "set_icon"}},
    {"core:path",
     {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}},
    {"core:resources", {"close"}},
    {"core:tray",
     {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
      "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template", "set_show_menu_on_left_click"}},
    {"core:webview",
     {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools", "create_webview",
      "set_webview_position", "set_webview_size", "webview_close"}},
    {"core:window", {"get_all_windows",    "scale_factor",
                     "inner_position",     "outer_position",
                     "inner_size",         "outer_size",
                     "is_fullscreen",      "is_minimized",
                     "is_maximized",       "is_focused",
                     "is_decorated",       "is_resizable",
                     "is_maximizable",     "is_minimizable",
                     "is_closable",        "is_visible",
                     "is_enabled",         "title",
                     "current_monitor",    "primary_monitor",
                     "monitor_from_point", "available_monitors",
                     "cursor_position",    "theme",
                     "is_always_on_top",   "activity_name",
                     "scene_identifier",   "internal_toggle_maximize"}},
    {"dialog", {"message", "save", "open"}},
    {"opener", {"open_url", "reveal_item_in_dir"}},
    {"updater", {"check", "download", "install", "download_and_install"}},
    {"barcode-scanner", {"cancel", "check_permissions", "open_app_settings", "request_permissions", "scan", "vibrate"}},
    {"in-app-browser", {"open", "navigate", "set_bounds", "close", "register_listener", "remove_listener"}},
    {"network-access",
     {"request_access", "open_settings", "set_keep_screen_on", "get_push_token", "take_pending_push_actions",
      "register_listener", "remove_listener"}},
    {"selection-menu", {"dismiss", "set_suppressed", "write_text"}},
    {"speech-recognition",
     {"start", "stop", "cancel", "check_permissions", "request_permissions", "register_listener", "remove_listener"}},
};

constexpr std::string_view kMainWindow = "main";
constexpr int kInAppBrowserScope = 1;

// Command scope 1: the in-app browser may open web addresses.
const std::vector<UrlScope>& command_scope(int id) {
  // Built on first use and kept for the life of the program, so the returned reference stays
  // valid.
  static const std::vector<UrlScope> in_app_browser{
      {"http://*", std::string_view("inAppBrowser")},
      {"https://*", std::string_view("inAppBrowser")},
  };
  static const std::vector<UrlScope> none;
  // An id without a scope gives an empty list: such a grant still allows the operation but adds no
  // URL entries.
  return id == kInAppBrowserScope ? in_app_browser : none;
}

// "core:window:set_title" -> area "core:window", add-on "core";
// "dialog:message" -> add-on "dialog".
std::string addon_of(std::string_view identifier) { return std::string(identifier.substr(0, identifier.find(':'))); }

}  // namespace

// Flattens the rows into one entry per operation, each granted to the main window. "dialog" with
// "save" becomes "dialog:save".
AccessTable::AccessTable() {
  for (const auto& area : kGranted) {
    for (const auto op : area.operations) {
      Entry entry{std::string(area.area) + ":" + std::string(op), {Grant{kMainWindow, std::nullopt}}};
      // This operation carries a second grant for the same window, which brings the in-app
      // browser's scope. It has to join the same entry, because decide looks only at the first
      // entry with a matching identifier.
      if (entry.identifier == "opener:open_url") entry.grants.push_back(Grant{kMainWindow, kInAppBrowserScope});
      entries_.push_back(std::move(entry));
    }
  }
}

const AccessTable& AccessTable::application() {
  static const AccessTable table;
  return table;
}

bool AccessTable::grants(std::string_view identifier) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.identifier == identifier; });
}

// The checks run from broad to narrow: page, then kind of name, then window. The result starts as
// refused, so the early exits for refusals only fill in the error text.
AccessDecision AccessTable::decide(std::string_view name, const CallSite& site) const {
  AccessDecision decision;
  // A page that is not ours matches no grant, and may not call our own
  // commands either.
  if (!site.own_page) {
    decision.error = not_allowed_text(name);
    return decision;
  }
  // The last colon separates the operation, since the area before it can hold colons too: in
  // "core:window:set_title" it is the one at index 11.
  const auto colon = name.rfind(':');
  // A name without a colon is taken as one of the page's own commands. Neither the table nor the
  // window label is consulted, and whether such a command exists is not checked here.
  if (colon == std::string_view::npos) {
    decision.kind = AccessDecision::Kind::own_command;
    return decision;
  }
  const auto entry =
      std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.identifier == name; });
  bool matched = false;
  if (entry != entries_.end()) {
    for (const auto& grant : entry->grants) {
      // The loop goes on after a match so that the scopes of all grants for this window add up.
      if (grant.window != site.window_label) continue;
      matched = true;
      if (grant.command_scope) {
        const auto& scope = command_scope(*grant.command_scope);
        decision.command_scopes.insert(decision.command_scopes.end(), scope.begin(), scope.end());
      }
    }
  }
  // An unknown identifier and a known one called from another window end in the same refusal.
  if (!matched) {
    decision.command_scopes.clear();
    decision.error = not_allowed_text(name);
    return decision;
  }
  decision.kind = AccessDecision::Kind::addon_operation;
  // The add-on is the part before the first colon and the operation the part after the last, so
  // "core:window:set_title" gives "core" and "set_title"; the middle part is in neither field.
  decision.addon = addon_of(name);
  decision.operation = std::string(name.substr(colon + 1));
  return decision;
}

bool is_own_page_url(std::string_view url) {
  constexpr std::string_view kOrigin = "quellmar://localhost";
  // The comparison is exact in case. An address shorter than the origin is simply unequal, as
  // substr stops at its end.
  if (url.substr(0, kOrigin.size()) != kOrigin) return false;
  const auto rest = url.substr(kOrigin.size());
  // The origin must end here: "quellmar://localhost.evil/" or
  // "quellmar://localhost:1/" are other origins.
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

// The tests run in order and the first hit wins; an address that fits none of them is refused.
NavigationVerdict judge_navigation(std::string_view url) {
  if (is_own_page_url(url)) return NavigationVerdict::stay;
  auto has_scheme = [&](std::string_view scheme) {
    if (url.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
      const char c = url[i];
      const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      if (lower != scheme[i]) return false;
    }
    return true;
  };
  for (std::string_view scheme : {"blob:", "data:", "about:"}) {
    if (has_scheme(scheme)) return NavigationVerdict::in_page;
  }
  for (std::string_view scheme : {"http://", "https://", "mailto:", "tel:"}) {
    if (has_scheme(scheme)) return NavigationVerdict::open_outside;
  }
  return NavigationVerdict::refuse;
}

// These entries name no application, so they match only calls that name none either.
const std::vector<UrlScope>& opener_addon_scope() {
  static const std::vector<UrlScope> scope{{"mailto:*", {}}, {"tel:*", {}}, {"http://*", {}}, {"https://*", {}}};
  return scope;
}

// Example: "a*bc" against "abbc". The star first takes nothing, "b" matches, then "c" meets "b";
// the star grows by one character, and "bc" matches the rest.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative wildcard match with backtracking to the last "*".
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // Remembers the star and where its run began, having tried the empty run first. A later star
      // replaces an earlier one as the place to return to.
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p, ++t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star takes one more character and the pattern resumes just after
      // it. As mark only moves forward, the loop ends.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool opener_allows(std::string_view url, std::optional<std::string_view> with_app,
                   const std::vector<UrlScope>& command_scopes) {
  // Two absent applications compare equal, while an absent one never equals a named one. A call
  // naming "inAppBrowser" thus fails the whole add-on scope and passes only through command scope
  // 1, which covers http and https but not mailto.
  auto matches = [&](const UrlScope& s) { return s.app == with_app && glob_match(s.url, url); };
  const auto& addon = opener_addon_scope();
  return std::any_of(addon.begin(), addon.end(), matches) ||
         std::any_of(command_scopes.begin(), command_scopes.end(), matches);
}

std::string not_allowed_text(std::string_view name) { return "Command " + std::string(name) + " not allowed by ACL"; }
std::string plugin_not_found_text(std::string_view addon) { return "plugin " + std::string(addon) + " not found"; }
std::string command_not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }
std::string url_not_allowed_text(std::string_view url) { return "Not allowed to open url " + std::string(url); }

}  // namespace quellmar::shell
