#pragma once
// The GTK/WebKit desktop shell. This header is free of toolkit headers; only
// the sources of src/platform include GTK and WebKit.

#include <memory>

#include "shell/desktop_shell.hpp"

namespace quellmar::platform {

/// Creates the shell and, unless another instance runs, its hidden window,
/// whose page starts loading at once; the window opens in DesktopShell::run.
/// Fails when the toolkit cannot start (no display to open).
[[nodiscard]] Result<std::unique_ptr<shell::DesktopShell>> create_desktop_shell(const shell::DesktopOptions& options);

}  // namespace quellmar::platform
