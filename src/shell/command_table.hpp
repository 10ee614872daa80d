#pragma once
// The table of the page's named commands, generated at build time from their
// declaration (page_commands.txt beside this file): the one list the
// dispatcher, the bindings' argument records and the page's wrappers follow.

#include <span>
#include <string_view>

namespace quellmar::shell {

/// One declared argument: its key, and whether a call must give it. The
/// dispatcher reads the arguments in the table's order (Dispatcher::bind).
struct ArgSpec {
  std::string_view key;
  bool required = true;
};

struct CommandSpec {
  std::string_view name;
  bool sync;        // runs on the main thread inside the dispatcher
  bool uses_state;  // receives AppState
  bool answers;     // false only for restart: the process restarts instead
  std::span<const ArgSpec> args;
  /// The gateway method a paired phone calls for the same work; empty when
  /// there is none.
  std::string_view phone_method;
};

/// All commands, in the order of the subsystems that own their bodies.
[[nodiscard]] std::span<const CommandSpec> command_table();

/// The entry for `name` (exact, case-sensitive), or nullptr.
[[nodiscard]] const CommandSpec* find_command(std::string_view name);

}  // namespace quellmar::shell
