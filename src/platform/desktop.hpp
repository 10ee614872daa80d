#pragma once
// The GTK/WebKit desktop shell. This header is free of toolkit headers; only
// the sources of src/platform include GTK and WebKit.

#include <memory>

#include "shell/desktop_shell.hpp"

namespace quellmar::platform {

/// Creates the shell; the window itself opens in DesktopShell::run.
[[nodiscard]] std::unique_ptr<shell::DesktopShell> create_desktop_shell(const shell::DesktopOptions& options);

}  // namespace quellmar::platform
