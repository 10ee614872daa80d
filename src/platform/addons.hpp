#pragma once
// The shell's add-on operations the page uses: application information,
// events, native dialogs, the opener, the updater and resource release.

#include "shell/page_calls.hpp"
#include "updater/service.hpp"

namespace quellmar::platform {

class GtkShell;

void add_addon_operations(shell::CommandRouter& router, GtkShell& shell, updater::UpdaterService& updater);

}  // namespace quellmar::platform
