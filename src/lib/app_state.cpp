/*
 * Creates the shared queue here, where SharedQueue, only forward-declared in the header, is
 * complete.
 */
#include "lib/app_state.hpp"

#include "workspace/queue_command.hpp"

namespace quellmar {

AppState::AppState(shell::ShellHost& shell_host, core::Runtime& rt) :
    shell(shell_host), runtime(rt), queue(std::make_shared<workspace::SharedQueue>()) {}

AppState::~AppState() = default;

}  // namespace quellmar
