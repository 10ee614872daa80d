#include "lib/app_state.hpp"

namespace quellmar {

AppState::AppState(shell::ShellHost& shell_host, core::Runtime& rt) : shell(shell_host), runtime(rt) {}

AppState::~AppState() = default;

}  // namespace quellmar
