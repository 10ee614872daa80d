#include "shell/command_table.hpp"

#include <algorithm>

namespace quellmar::shell {

// command_table() itself is generated from the declaration.

const CommandSpec* find_command(std::string_view name) {
  auto table = command_table();
  auto it = std::find_if(table.begin(), table.end(), [&](const CommandSpec& c) { return c.name == name; });
  return it == table.end() ? nullptr : &*it;
}

}  // namespace quellmar::shell
