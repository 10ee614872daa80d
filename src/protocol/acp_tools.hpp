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

/// Copies every member of `update` into `accumulated` except "sessionUpdate"
/// and null members (a null means "unchanged", not "cleared"). Nothing
/// happens unless both are objects.
void merge_object_fields(Json& accumulated, const Json& update);
/// Sets the member `key` of the object `object` to `value`.
void set_member(Json& object, std::string_view key, Json value);

/// The item for an accumulated tool call; its "id" is the tool call id until
/// the caller gives it the turn-scoped one. `cwd` is the session's.
[[nodiscard]] Json tool_call_item(const Json& tool_call, std::string_view cwd);
/// The same item with the id `id`, written into `item`: into its members when
/// it already is an item of the same type and shape (an update of the same
/// call), else as a new object.
void write_tool_call_item(Json& item, const Json& tool_call, std::string_view cwd, std::string_view id);
/// The "type" of the item tool_call_item makes of `tool_call`.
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
