#pragma once
#include "shell/dispatcher.hpp"

namespace quellmar {

/// Binds every command body this build has to the dispatcher. Commands left
/// unbound answer that they are not available yet.
void register_commands(shell::Dispatcher& dispatcher);

}  // namespace quellmar
