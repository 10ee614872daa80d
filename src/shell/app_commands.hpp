#pragma once
// The shell's own small commands: platform information, the catalogue of
// agent kinds, the clipboard and the front-end error log. Quit and restart
// are bound in src/app because they touch the application state.

#include <string>
#include <string_view>

#include "core/json.hpp"
#include "shell/shell_host.hpp"

namespace quellmar::shell {

inline constexpr std::string_view kAppVersion = "1.1.0";

/// {os, family, isMobile, version}; os is the running system ("linux" here).
[[nodiscard]] OrderedJson platform_info();

/// The three agent kinds with their fixed capabilities, always in the order
/// codex, cursor, grok.
[[nodiscard]] OrderedJson provider_catalog();

/// Writes `text` as the clipboard's only item.
[[nodiscard]] Result<OrderedJson> write_clipboard_text(ShellHost& host, std::string_view text);

/// The line `log_frontend_error` writes to standard error, with its line
/// feed: control characters other than the line feed dropped from the
/// context (at most 1,024 characters kept), the error name reduced to ASCII
/// letters and digits (at most 64), with defaults for empty results.
[[nodiscard]] std::string frontend_error_line(std::string_view context, std::string_view error_name);

}  // namespace quellmar::shell
