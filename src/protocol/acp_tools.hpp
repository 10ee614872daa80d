#pragma once
// ACP tool calls as app-server items: shell commands as commandExecution,
// edits as fileChange with line diffs, to-do tools as plan checklists, and
// every other tool as dynamicToolCall. Pure functions of the accumulated
// tool call; nothing here fails, a missing or mistyped member takes its
// default.

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace quellmar::protocol::acp {

/// The members of a tool call an item is made of; null for those not given.
struct ToolCallFields {
  const Json* title = nullptr;
  const Json* kind = nullptr;
  const Json* status = nullptr;
  const Json* raw_input = nullptr;
  const Json* raw_output = nullptr;
  const Json* content = nullptr;

  /// The members of a tool call object (none of anything else).
  [[nodiscard]] static ToolCallFields of(const Json& tool_call);
};

/// A tool call as its updates tell it, merged update by update: the last
/// value given for each member an item is made of. A null value means
/// "unchanged", not "cleared"; members no item reads are not kept.
class ToolCallRecord {
 public:
  /// Whether `key` names a member an item is made of (set() ignores the rest).
  [[nodiscard]] static bool keeps(std::string_view key);
  /// Takes one member of an update.
  void set(std::string_view key, Json value);
  /// Takes every member of an update object (nothing for anything else).
  void merge(const Json& update);
  [[nodiscard]] ToolCallFields fields() const;

 private:
  static const Json* given(const Json& value) { return value.is_null() ? nullptr : &value; }
  Json title_, kind_, status_, raw_input_, raw_output_, content_;  // null: not given
};

/// The item for a tool call object; its "id" is the tool call id until the
/// caller gives it the turn-scoped one. `cwd` is the session's.
[[nodiscard]] Json tool_call_item(const Json& tool_call, std::string_view cwd);
/// The same item with the id `id`, written into `item`: into its members when
/// it already is an item of the same type and shape (an update of the same
/// call), else as a new object.
void write_tool_call_item(Json& item, const ToolCallFields& tool_call, std::string_view cwd, std::string_view id);
void write_tool_call_item(Json& item, const Json& tool_call, std::string_view cwd, std::string_view id);
/// The item write_tool_call_item makes, appended to `out` as the value
/// writer writes it, when it is a commandExecution (the most frequent, and
/// written here without a value tree); nothing appended, and false, for
/// every other kind of item.
bool append_command_item_text(std::string& out, const ToolCallFields& tool_call, std::string_view cwd,
                              std::string_view id);
/// The item's "status": "completed" or "failed" once final, else "inProgress".
[[nodiscard]] std::string_view tool_call_item_status(const ToolCallFields& tool_call);
/// The "type" of the item tool_call_item makes of `tool_call`.
[[nodiscard]] std::string_view tool_call_item_type(const ToolCallFields& tool_call);
[[nodiscard]] std::string_view tool_call_item_type(const Json& tool_call);

/// The command of a tool's raw input: "command" as a non-empty text, or its
/// text elements joined with spaces; `fallback` otherwise.
[[nodiscard]] std::string permission_command_text(const Json* raw_input, std::string_view fallback);

/// One change {"path", "kind", "diff"} of a diff content block, for a tool of
/// kind `tool_kind`; nothing for any other block.
[[nodiscard]] std::optional<Json> diff_change(std::string_view tool_kind, const Json& block);

/// The text of a tool content block {"type": "content", "content": text block}.
[[nodiscard]] std::optional<std::string_view> tool_content_text(const Json& block);

/// A list of plan entries as a markdown checklist; "" for anything but a list.
[[nodiscard]] std::string plan_markdown(const Json* entries);

}  // namespace quellmar::protocol::acp
