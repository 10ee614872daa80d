#pragma once
// The table of the page's named commands: the one list the dispatcher, the
// placeholders and the page's wrappers are checked against.

#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

namespace quellmar::shell {

/// The shape the dispatcher checks for an argument before a body exists.
enum class ArgType { text, boolean, number, kind, value, record, text_array, record_array, text_map };

struct ArgSpec {
  std::string_view key;
  ArgType type;
  bool required = true;
  std::string_view record = {};  // the record's name for ArgType::record / record_array
};

struct CommandSpec {
  std::string_view name;
  bool sync;        // runs on the main thread inside the dispatcher
  bool uses_state;  // receives AppState
  bool answers;     // false only for restart: the process restarts instead
  std::vector<ArgSpec> args;
};

/// All commands, in the order of the subsystems that own their bodies.
[[nodiscard]] std::span<const CommandSpec> command_table();

/// The entry for `name` (exact, case-sensitive), or nullptr.
[[nodiscard]] const CommandSpec* find_command(std::string_view name);

}  // namespace quellmar::shell
