#pragma once
// Addresses and files handed to the desktop's own handlers: a web, mail or
// phone address to the browser or mail program, a file or folder to the
// program that opens it (a folder to the file manager). Every hand-off of
// the application goes through here.

#include <string>

#include "core/result.hpp"

namespace quellmar::platform {

/// Opens `uri` with the handler the desktop names for it. Fails with the
/// desktop's description when there is none or it cannot be started.
Result<void> open_with_desktop(const std::string& uri);

}  // namespace quellmar::platform
