#pragma once
// ACP tool calls as app-server items: shell commands as commandExecution,
// edits as fileChange with line diffs, to-do tools as plan checklists, and
// every other tool as dynamicToolCall. Pure functions of the accumulated
// tool call; nothing here fails, a missing or mistyped member takes its
// default.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "protocol/packed_value.hpp"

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
/// "unchanged", not "cleared"; members no item reads are not kept. The
/// members are kept packed, one after another in one piece of memory.
class ToolCallRecord {
 public:
  enum class Member : std::uint8_t { title, kind, status, raw_input, raw_output, content };
  static constexpr std::size_t kMembers = 6;

  ToolCallRecord() = default;
  ToolCallRecord(const ToolCallRecord& other) : packed_(other.packed_), ends_(other.ends_) {}
  ToolCallRecord& operator=(const ToolCallRecord& other);
  /// A record moved from holds no member.
  ToolCallRecord(ToolCallRecord&& other) noexcept;
  ToolCallRecord& operator=(ToolCallRecord&& other) noexcept;
  ~ToolCallRecord();

  /// Whether `key` names a member an item is made of (set() ignores the rest).
  [[nodiscard]] static bool keeps(std::string_view key);
  /// Takes one member of an update.
  void set(std::string_view key, const Json& value);
  /// The same for a member's value packed (PackedValue), which is not null.
  void set_packed(std::string_view key, std::string_view packed);
  /// Takes every member of an update object (nothing for anything else).
  void merge(const Json& update);
  /// The members as value trees, made on first use after a change; valid
  /// until the next change.
  [[nodiscard]] ToolCallFields fields() const;
  /// A member as it is kept (absent when not given).
  [[nodiscard]] PackedValue packed(Member member) const;

 private:
  void put(std::size_t member, std::string_view packed);
  std::string packed_;                          // the given members, in the order of Member
  std::array<std::uint32_t, kMembers> ends_{};  // where each member's bytes end
  mutable std::unique_ptr<Json[]> values_;      // made by fields(), one per member
  mutable std::uint8_t made_ = 0;               // the members whose value in values_ is up to date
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
/// written here from the packed members, without a value tree); nothing
/// appended, and false, for every other kind of item.
bool append_command_item_text(std::string& out, const ToolCallRecord& tool_call, std::string_view cwd,
                              std::string_view id);
/// The item's "status": "completed" or "failed" once final, else "inProgress".
[[nodiscard]] std::string_view tool_call_item_status(const ToolCallRecord& tool_call);
/// The "type" of the item tool_call_item makes of `tool_call`.
[[nodiscard]] std::string_view tool_call_item_type(const ToolCallRecord& tool_call);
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
