/*
 * Turns an agent's tool calls into the items the page shows: file changes, commands, plans and
 * generic tool calls. ToolCallRecord collects updates of one call as packed bytes, a later value
 * replacing the earlier one member by member. From there an item is made in one of two ways:
 * fields() decodes the members to JSON for write_tool_call_item(), or append_command_item_text()
 * writes a command's JSON text straight from the packed bytes. Both ways pick the item kind
 * through view_of() and item_kind() and have to give the same members in the same key order, so a
 * change to one belongs in the other too.
 */
#include "protocol/acp_tools.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <utility>

#include "core/json.hpp"
#include "core/text.hpp"
#include "protocol/acp_state.hpp"

namespace quellmar::protocol::acp {

namespace {

// Empty parts keep their separator: {"", "a"} joined with "\n" gives "\na". The packed writers
// further down track their first element with a flag to match this.
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(parts[i]);
  }
  return out;
}

// The text of a member, when it is one.
std::optional<std::string_view> text_of(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_ref<const std::string&>());
}

// The shared null outlives every call, so the returned reference stays good for as long as the
// value itself does.
const Json& or_null(const Json* value) {
  static const Json kAbsent;  // null
  return value != nullptr ? *value : kAbsent;
}

// "completed" and "failed" are final; everything else (pending, in_progress,
// nothing at all) still runs.
std::string_view item_status(std::optional<std::string_view> status) {
  if (status == "completed") return "completed";
  if (status == "failed") return "failed";
  return "inProgress";
}

// A status that is missing or not a string counts as still running.
std::string_view item_status(const ToolCallFields& tool_call) { return item_status(text_of(tool_call.status)); }

// The first of `names` that `object` has, present even when null.
const Json* first_present(const Json& object, std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    if (const Json* m = member(object, name)) return m;
  }
  return nullptr;
}

// Reads "exitCode" before "exit_code"; since presence decides, a null "exitCode" hides a number in
// "exit_code". The unsigned case is tested first because nlohmann's is_number_integer() is also
// true for unsigned numbers, and one above the int64 maximum would turn negative in the cast. Such
// a number, a fraction or a text gives null.
Json exit_code(const Json& raw_output) {
  const Json* code = first_present(raw_output, {"exitCode", "exit_code"});
  if (code == nullptr) return nullptr;
  if (code->is_number_unsigned()) {
    const auto v = code->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return nullptr;
    return static_cast<std::int64_t>(v);
  }
  if (code->is_number_integer()) return code->get<std::int64_t>();
  return nullptr;
}

// `todos_listed`: the raw input's "todos" is a list.
bool looks_like_plan(std::string_view title, bool todos_listed) {
  std::string lower(title);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower.find("todo") != std::string::npos || title.find("待办") != std::string_view::npos) return true;
  return todos_listed;
}

std::string plan_text(const Json& raw_input) {
  std::string text = plan_markdown(first_present(raw_input, {"todos", "entries", "items"}));
  if (!text.empty()) return text;
  if (const Json* other = first_present(raw_input, {"plan", "text"})) {
    if (other->is_string()) return other->get<std::string>();
  }
  return "";
}

// "a\nb" with mark '-' becomes "-a\n-b". An empty text has no lines and gives an empty string, not
// a lone mark.
std::string side(std::string_view text, char mark) {
  std::vector<std::string> lines;
  for (auto line : split_lines(text)) {
    lines.push_back(std::string(1, mark) + std::string(line));
  }
  return join(lines, "\n");
}

// Renders one entry as a Markdown task item. Further lines are indented by two spaces so that they
// stay inside the list item: content "a\nb" with status "completed" gives "- [x] a\n  b". An entry
// without usable text gives nothing and is left out of the list; a status other than the three
// final words leaves the box unticked.
std::optional<std::string> plan_line(const Json& entry) {
  const Json* text_member = first_present(entry, {"content", "text", "title"});
  if (text_member == nullptr || !text_member->is_string()) return std::nullopt;
  const std::string_view text = trim_white(text_member->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  std::string body;
  bool first = true;
  for (auto line : split_lines(text)) {
    if (!first) body.append("\n  ");
    body.append(line);
    first = false;
  }
  const auto status = member_str(entry, "status");
  const bool done = status == "done" || status == "complete" || status == "completed";
  return std::string("- [") + (done ? "x" : " ") + "] " + body;
}

}  // namespace

// The result only points into `tool_call`, which must outlive it unchanged. A value that is not an
// object gives pointers that are all null.
ToolCallFields ToolCallFields::of(const Json& tool_call) {
  if (!tool_call.is_object()) return {};
  return {member(tool_call, "title"),    member(tool_call, "kind"),      member(tool_call, "status"),
          member(tool_call, "rawInput"), member(tool_call, "rawOutput"), member(tool_call, "content")};
}

namespace {

// A key's place here is its index in ends_, values_ and the bits of made_, and packed() casts a
// Member to the same index. This order, the Member enumerators and the member order of
// ToolCallFields, which fields() fills by position, have to change together.
constexpr std::array<std::string_view, ToolCallRecord::kMembers> kMemberKeys = {"title",    "kind",      "status",
                                                                                "rawInput", "rawOutput", "content"};

// The place of a member an item is made of; kMembers for any other key.
std::size_t member_place(std::string_view key) {
  std::size_t place = 0;
  while (place < kMemberKeys.size() && kMemberKeys[place] != key) ++place;
  return place;
}

}  // namespace

// Only the packed bytes and their ends are copied. Decoded values already held here belong to the
// old bytes, so made_ is cleared and fields() decodes them anew; the array itself is kept for
// reuse.
ToolCallRecord& ToolCallRecord::operator=(const ToolCallRecord& other) {
  if (this != &other) {
    packed_ = other.packed_;
    ends_ = other.ends_;
    made_ = 0;
  }
  return *this;
}

// The source is left as an empty record that can be filled again. Its text is cleared explicitly
// because a moved-from std::string has unspecified content, while its ends are now all zero and
// must agree with the text. Its made_ bits go too, since the decoded values they vouch for have
// moved here.
ToolCallRecord::ToolCallRecord(ToolCallRecord&& other) noexcept
    : packed_(std::move(other.packed_)),
      ends_(std::exchange(other.ends_, {})),
      values_(std::move(other.values_)),
      made_(std::exchange(other.made_, 0)) {
  other.packed_.clear();
}

ToolCallRecord& ToolCallRecord::operator=(ToolCallRecord&& other) noexcept {
  if (this != &other) {
    packed_ = std::move(other.packed_);
    other.packed_.clear();
    ends_ = std::exchange(other.ends_, {});
    values_ = std::move(other.values_);
    made_ = std::exchange(other.made_, 0);
  }
  return *this;
}

ToolCallRecord::~ToolCallRecord() = default;

// Tells a caller whether set() and set_packed() would store this key or ignore it.
bool ToolCallRecord::keeps(std::string_view key) { return member_place(key) < kMembers; }

// Members lie back to back in packed_, member i ending at ends_[i] and starting where the one
// before it ends. Replacing one shifts its own end and all later ends by the difference in size.
// With ends 5, 9, 9, putting 2 bytes in place of member 1's 4 adds 2 - 4 modulo 2^32 and gives 5,
// 7, 7.
void ToolCallRecord::put(std::size_t member, std::string_view packed) {
  const std::size_t begin = member == 0 ? 0 : ends_[member - 1];
  const std::size_t end = ends_[member];
  packed_.replace(begin, end - begin, packed);
  const auto grown = static_cast<std::uint32_t>(packed.size()) - static_cast<std::uint32_t>(end - begin);
  for (std::size_t i = member; i < kMembers; ++i) ends_[i] += grown;  // wraps as it should when it shrank
  // The decoded copy in values_ is now out of date; clearing its bit makes fields() decode the
  // member again.
  made_ &= static_cast<std::uint8_t>(~(1u << member));
}

void ToolCallRecord::set(std::string_view key, const Json& value) {
  const std::size_t member = member_place(key);
  // A null does not erase: the member keeps the value of an earlier update.
  if (member == kMembers || value.is_null()) return;
  thread_local std::string packed;  // its room kept from call to call
  packed.clear();
  PackedWriter(packed).value(value);
  put(member, packed);
}

// Stores the bytes as they are, without the null check of set(). An empty view makes the member
// absent again, since packed() takes a member of no length as not given.
void ToolCallRecord::set_packed(std::string_view key, std::string_view packed) {
  const std::size_t member = member_place(key);
  if (member < kMembers) put(member, packed);
}

// Replaces whole members, nothing deeper: {"status": "completed"} leaves title and content alone,
// while an update with "content" drops the earlier content list entirely.
void ToolCallRecord::merge(const Json& update) {
  if (!update.is_object()) return;
  for (const auto& [key, value] : update.get_ref<const Json::object_t&>()) set(key, value);
}

// The value is made over a view into packed_, so use it before the next set, merge or assignment,
// which may move or overwrite those bytes.
PackedValue ToolCallRecord::packed(Member member) const {
  const auto place = static_cast<std::size_t>(member);
  const std::size_t begin = place == 0 ? 0 : ends_[place - 1];
  if (ends_[place] == begin) return {};
  return PackedValue(std::string_view(packed_).substr(begin, ends_[place] - begin));
}

// Decodes a member on first use and keeps it until put() clears its bit, so repeated calls cost
// little. The pointers lead into values_: they last as long as this record holds that array, and a
// later change followed by another fields() overwrites what they point at. Although const, it
// writes this cache, so calls on one record must not run at the same time.
ToolCallFields ToolCallRecord::fields() const {
  if (!values_) values_ = std::make_unique<Json[]>(kMembers);
  std::array<const Json*, kMembers> given{};
  for (std::size_t i = 0; i < kMembers; ++i) {
    const PackedValue value = packed(static_cast<Member>(i));
    if (!value.present()) continue;
    if ((made_ & (1u << i)) == 0) {
      values_[i] = value.to_json();
      made_ |= static_cast<std::uint8_t>(1u << i);
    }
    given[i] = &values_[i];
  }
  return {given[0], given[1], given[2], given[3], given[4], given[5]};
}

// A non-empty string is taken as it is, and the strings of a list are joined with spaces without
// quoting: ["git", "commit", "-m", "a b"] becomes "git commit -m a b", which cannot be split back
// into the same words. With neither, or when the result is empty, the fallback stands in.
std::string permission_command_text(const Json* raw_input, std::string_view fallback) {
  const Json* command = raw_input != nullptr ? member(*raw_input, "command") : nullptr;
  if (command != nullptr) {
    if (command->is_string() && !command->get_ref<const std::string&>().empty()) {
      return command->get<std::string>();
    }
    if (command->is_array()) {
      std::vector<std::string> words;
      for (auto word : collect_string_values(*command)) words.emplace_back(word);
      std::string joined = join(words, " ");
      if (!joined.empty()) return joined;
    }
  }
  return std::string(fallback);
}

// Expects two layers, such as {"type": "content", "content": {"type": "text", "text": "ok"}}, and
// gives "ok" as a view into `block`. Other blocks, diffs among them, give nothing.
std::optional<std::string_view> tool_content_text(const Json& block) {
  if (member_str(block, "type") != "content") return std::nullopt;
  const Json* inner = member(block, "content");
  if (inner == nullptr || member_str(*inner, "type") != "text") return std::nullopt;
  return member_str(*inner, "text");
}

std::optional<Json> diff_change(std::string_view tool_kind, const Json& block) {
  if (member_str(block, "type") != "diff") return std::nullopt;
  const auto path = member_str(block, "path");
  if (!path) return std::nullopt;
  const auto old_text = member_str(block, "oldText");
  const auto new_text = member_str(block, "newText");
  std::string kind;
  // Order matters: a delete tool or a missing or empty newText means deletion, whatever oldText
  // holds. After that the mere presence of oldText separates an update from an added file.
  if (tool_kind == "delete" || !new_text || new_text->empty()) {
    kind = "delete";
  } else if (old_text) {
    kind = "update";
  } else {
    kind = "add";
  }
  // Lists all old lines and then all new ones, with no hunk headers and no matching of common
  // lines. For path "f", "a" changed to "b" gives "--- f\n+++ f\n-a\n+b".
  const std::string diff = join({"--- " + std::string(*path), "+++ " + std::string(*path),
                                 side(old_text.value_or(""), '-'), side(new_text.value_or(""), '+')},
                                "\n");
  return Json{{"path", *path}, {"kind", std::move(kind)}, {"diff", diff}};
}

// An empty result covers a missing list, a value that is not a list and a list without usable
// entries alike; plan_text() relies on that to move on to plain text.
std::string plan_markdown(const Json* entries) {
  if (entries == nullptr || !entries->is_array()) return "";
  std::vector<std::string> lines;
  for (const Json& entry : *entries) {
    if (auto line = plan_line(entry)) lines.push_back(std::move(*line));
  }
  return join(lines, "\n");
}

namespace {

// The members of an item, in the order of their keys.
template <std::size_t N>
using Members = std::array<std::pair<std::string_view, Json>, N>;

// Writes `members` as the object `item`: into its own members when it already
// has exactly these keys (no new members made, none dropped), else as a new
// object.
template <std::size_t N>
void write_members(Json& item, Members<N>& members) {
  // The size check keeps `it` within the object during the walk. Both sides must be in key order,
  // as the JSON object is, so `members` has to be listed sorted. Equal size is not enough: a
  // command and a generic tool call both have 8 members, but "aggregatedOutput" differs from
  // "arguments" at the first step and the item is rebuilt.
  if (item.is_object() && item.size() == N) {
    auto& object = item.get_ref<Json::object_t&>();
    auto it = object.begin();
    bool same_keys = true;
    for (const auto& member : members) {
      if (it->first != member.first) {
        same_keys = false;
        break;
      }
      ++it;
    }
    if (same_keys) {
      it = object.begin();
      for (auto& member : members) {
        Json& held = (it++)->second;
        // The id stays the very text it is (a turn's index points at it).
        if (member.first == "id" && held == member.second) continue;
        held = std::move(member.second);
      }
      return;
    }
  }
  Json fresh = Json::object();
  auto& object = fresh.get_ref<Json::object_t&>();
  // Since the members come sorted, the end is the right hint each time and no search is needed.
  for (auto& [key, value] : members) object.emplace_hint(object.end(), std::string(key), std::move(value));
  item = std::move(fresh);
}

// What the accumulated tool call is shown as.
enum class ItemKind { file_change, command, plan, dynamic };

// `todos_listed` is only asked for when the kind does not decide.
template <class TodosListed>
ItemKind item_kind(std::string_view kind, std::string_view title, TodosListed todos_listed) {
  if (kind == "edit" || kind == "move" || kind == "delete") return ItemKind::file_change;
  if (kind == "execute") return ItemKind::command;
  if (looks_like_plan(title, todos_listed())) return ItemKind::plan;
  return ItemKind::dynamic;
}

// Gives views of string literals, so the results of tool_call_item_type() stay good after the tool
// call is gone.
std::string_view type_name(ItemKind kind) {
  switch (kind) {
    case ItemKind::file_change:
      return "fileChange";
    case ItemKind::command:
      return "commandExecution";
    case ItemKind::plan:
      return "plan";
    case ItemKind::dynamic:
      break;
  }
  return "dynamicToolCall";
}

// The members of a tool call every item kind reads.
struct ToolCallView {
  std::string_view title;
  std::string_view kind;
  ItemKind item;
};

ToolCallView view_of(const ToolCallFields& tool_call) {
  const std::string_view title = text_of(tool_call.title).value_or("工具");
  const std::string_view kind = text_of(tool_call.kind).value_or("other");
  return {title, kind, item_kind(kind, title, [&] {
            const Json* todos = member(or_null(tool_call.raw_input), "todos");
            return todos != nullptr && todos->is_array();
          })};
}

// Must choose as the overload for ToolCallFields does, defaults included; otherwise the same call
// would get one type from its JSON and another from its packed bytes.
ToolCallView view_of(const ToolCallRecord& tool_call) {
  using Member = ToolCallRecord::Member;
  const std::string_view title = tool_call.packed(Member::title).string().value_or("工具");
  const std::string_view kind = tool_call.packed(Member::kind).string().value_or("other");
  return {title, kind,
          item_kind(kind, title, [&] { return tool_call.packed(Member::raw_input).member("todos").is_array(); })};
}

}  // namespace

std::string_view tool_call_item_type(const ToolCallFields& tool_call) { return type_name(view_of(tool_call).item); }
std::string_view tool_call_item_type(const ToolCallRecord& tool_call) { return type_name(view_of(tool_call).item); }
std::string_view tool_call_item_type(const Json& tool_call) {
  return tool_call_item_type(ToolCallFields::of(tool_call));
}

void write_tool_call_item(Json& item, const Json& tool_call, std::string_view cwd, std::string_view id) {
  write_tool_call_item(item, ToolCallFields::of(tool_call), cwd, id);
}

void write_tool_call_item(Json& item, const ToolCallFields& tool_call, std::string_view cwd, std::string_view id) {
  const ToolCallView view = view_of(tool_call);
  const Json& raw_input = or_null(tool_call.raw_input);
  const Json* content = tool_call.content;
  const bool content_is_list = content != nullptr && content->is_array();
  const std::string_view type = type_name(view.item);

  switch (view.item) {
    case ItemKind::file_change: {
      Json changes = Json::array();
      if (content_is_list) {
        // Blocks that are not diffs with a path add no change, so the list can be empty while the
        // edit is still running.
        for (const Json& block : *content) {
          if (auto change = diff_change(view.kind, block)) changes.push_back(std::move(*change));
        }
      }
      Members<4> members{
          {{"changes", std::move(changes)}, {"id", id}, {"status", item_status(tool_call)}, {"type", type}}};
      write_members(item, members);
      return;
    }
    case ItemKind::command: {
      std::vector<std::string> output;
      if (content_is_list) {
        for (const Json& block : *content) {
          if (auto text = tool_content_text(block)) output.emplace_back(*text);
        }
      }
      std::string aggregated = join(output, "\n");
      // No output at all is null rather than an empty string. The working directory named in the
      // raw input wins over the session's `cwd`.
      Members<8> members{{{"aggregatedOutput", aggregated.empty() ? Json(nullptr) : Json(std::move(aggregated))},
                          {"command", permission_command_text(&raw_input, view.title)},
                          {"cwd", member_str(raw_input, "cwd").value_or(cwd)},
                          {"durationMs", nullptr},
                          {"exitCode", exit_code(or_null(tool_call.raw_output))},
                          {"id", id},
                          {"status", item_status(tool_call)},
                          {"type", type}}};
      write_members(item, members);
      return;
    }
    case ItemKind::plan: {
      Members<3> members{{{"id", id}, {"text", plan_text(raw_input)}, {"type", type}}};
      write_members(item, members);
      return;
    }
    case ItemKind::dynamic:
      break;
  }
  const std::string_view status = item_status(tool_call);
  // Null means not known yet: only a final status sets it to true or false.
  Json success = nullptr;
  if (status == "completed") success = true;
  if (status == "failed") success = false;
  Members<8> members{{{"arguments", raw_input},
                      {"contentItems", content != nullptr ? *content : Json::array()},
                      {"durationMs", nullptr},
                      {"id", id},
                      {"status", status},
                      {"success", std::move(success)},
                      {"tool", view.title},
                      {"type", type}}};
  write_members(item, members);
}

std::string_view tool_call_item_status(const ToolCallRecord& tool_call) {
  return item_status(tool_call.packed(ToolCallRecord::Member::status).string());
}

namespace {

// A string as the value writer writes it (which mends what is not UTF-8).
void append_text(std::string& out, std::string_view text) {
  if (is_valid_utf8(text)) {
    json::append_string(out, text);
  } else {
    json::append_value(out, Json(std::string(text)));
  }
}

// The text of a tool content block, as tool_content_text() reads it.
std::optional<std::string_view> packed_content_text(PackedValue block) {
  if (block.member_string("type") != "content") return std::nullopt;
  const PackedValue inner = block.member("content");
  if (inner.member_string("type") != "text") return std::nullopt;
  return inner.member_string("text");
}

// The command of a raw input, as permission_command_text() reads it.
void append_packed_command(std::string& out, PackedValue raw_input, std::string_view fallback) {
  const PackedValue command = raw_input.member("command");
  if (auto text = command.string(); text && !text->empty()) {
    append_text(out, *text);
    return;
  }
  std::string joined;
  bool first = true;
  command.each_element([&](PackedValue word) {
    if (auto text = word.string()) {
      if (!first) joined += ' ';
      joined.append(*text);
      first = false;
    }
  });
  append_text(out, joined.empty() ? fallback : std::string_view(joined));
}

// The exit code of a raw output, as exit_code() reads it.
Json packed_exit_code(PackedValue raw_output) {
  // The second spelling is tried only when the first is absent, not when it is present without
  // being an integer.
  PackedValue code = raw_output.member("exitCode");
  if (!code.present()) code = raw_output.member("exit_code");
  if (auto value = code.signed_integer()) return *value;
  return nullptr;
}

}  // namespace

// Appends the item as JSON text without building JSON values for the input or the output. For
// another item kind it returns false before writing anything, so `out` is unchanged and the caller
// can take the write_tool_call_item() way.
bool append_command_item_text(std::string& out, const ToolCallRecord& tool_call, std::string_view cwd,
                              std::string_view id) {
  using Member = ToolCallRecord::Member;
  const ToolCallView view = view_of(tool_call);
  if (view.item != ItemKind::command) return false;
  const PackedValue raw_input = tool_call.packed(Member::raw_input);
  // The members of write_tool_call_item's commandExecution, in the order of
  // their keys.
  thread_local std::string aggregated;  // its room kept from call to call
  // The buffer still holds the text of this thread's previous call.
  aggregated.clear();
  bool any = false;
  tool_call.packed(Member::content).each_element([&](PackedValue block) {
    if (auto text = packed_content_text(block)) {
      // Tested by flag because an empty first text still counts: "" and "a" give "\na", the same
      // as the join in write_tool_call_item().
      if (any) aggregated += '\n';
      aggregated.append(*text);
      any = true;
    }
  });
  out += R"({"aggregatedOutput":)";
  if (aggregated.empty()) {
    out += "null";
  } else {
    append_text(out, aggregated);
  }
  out += R"(,"command":)";
  append_packed_command(out, raw_input, view.title);
  out += R"(,"cwd":)";
  append_text(out, raw_input.member_string("cwd").value_or(cwd));
  out += R"(,"durationMs":null,"exitCode":)";
  json::append_value(out, packed_exit_code(tool_call.packed(Member::raw_output)));
  out += R"(,"id":)";
  append_text(out, id);
  out += R"(,"status":)";
  append_text(out, tool_call_item_status(tool_call));
  out += R"(,"type":"commandExecution"})";
  return true;
}

// Starts from a null item, so write_members() always builds a new object here. A call without a
// text "toolCallId" gets the fixed id, which several such calls would share.
Json tool_call_item(const Json& tool_call, std::string_view cwd) {
  Json item;
  write_tool_call_item(item, tool_call, cwd, member_str(tool_call, "toolCallId").value_or("cursor-tool"));
  return item;
}

}  // namespace quellmar::protocol::acp
