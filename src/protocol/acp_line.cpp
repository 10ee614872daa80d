#include "protocol/acp_line.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include <string.h>

#include <simdjson.h>

#include "core/json.hpp"
#include "protocol/acp_tools.hpp"
#include "protocol/packed_value.hpp"

namespace quellmar::protocol::acp {

namespace {

static_assert(simdjson::SIMDJSON_PADDING <= LineParser::kPadding, "the parser reads no further than the padding");

// The member `key` of `object`; with a key given twice the last one counts.
std::optional<simdjson::dom::element> last_member(simdjson::dom::object object, std::string_view key) {
  std::optional<simdjson::dom::element> found;
  for (auto field : object) {
    if (field.key == key) found = field.value;
  }
  return found;
}

std::optional<simdjson::dom::object> object_member(simdjson::dom::object object, std::string_view key) {
  auto found = last_member(object, key);
  simdjson::dom::object value;
  if (!found || found->get_object().get(value) != simdjson::SUCCESS) return std::nullopt;
  return value;
}

std::optional<std::string_view> string_member(simdjson::dom::object object, std::string_view key) {
  auto found = last_member(object, key);
  std::string_view value;
  if (!found || found->get_string().get(value) != simdjson::SUCCESS) return std::nullopt;
  return value;
}

// The members `keys` of `object` in one pass over it, each the last of a key
// given twice; nothing for those it lacks.
template <std::size_t N>
std::array<std::optional<simdjson::dom::element>, N> last_members(simdjson::dom::object object,
                                                                  const std::array<std::string_view, N>& keys) {
  std::array<std::optional<simdjson::dom::element>, N> found;
  for (auto field : object) {
    for (std::size_t i = 0; i < N; ++i) {
      if (field.key == keys[i]) {
        found[i] = field.value;
        break;
      }
    }
  }
  return found;
}

std::optional<std::string_view> as_string(const std::optional<simdjson::dom::element>& element) {
  std::string_view value;
  if (!element || element->get_string().get(value) != simdjson::SUCCESS) return std::nullopt;
  return value;
}

std::optional<simdjson::dom::object> as_object(const std::optional<simdjson::dom::element>& element) {
  simdjson::dom::object value;
  if (!element || element->get_object().get(value) != simdjson::SUCCESS) return std::nullopt;
  return value;
}

std::optional<ProviderProtocol::TextChunk> text_chunk(std::string_view session_id, std::string_view kind,
                                                      const std::optional<simdjson::dom::element>& content_member,
                                                      const std::optional<simdjson::dom::element>& message_id) {
  using TextChunk = ProviderProtocol::TextChunk;
  TextChunk chunk;
  chunk.kind = kind == "agent_message_chunk" ? TextChunk::Kind::answer : TextChunk::Kind::thought;
  const auto content = as_object(content_member);
  if (!content) return std::nullopt;
  const auto [type, text_member] = last_members<2>(*content, {"type", "text"});
  const auto text = as_string(text_member);
  if (as_string(type) != "text" || !text) return std::nullopt;
  chunk.session_id = session_id;
  chunk.text = *text;
  chunk.message_id = as_string(message_id);
  return chunk;
}

Json to_value(simdjson::dom::element element);

Json object_value(simdjson::dom::object object) {
  Json out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  for (auto field : object) {
    // The last of a key given twice wins.
    members.insert_or_assign(std::string(field.key), to_value(field.value));
  }
  return out;
}

// A value of the document as the general reader (json::parse) gives it for
// the same text: non-negative integers unsigned, negative ones signed, other
// numbers as doubles (both readers round a number's text to the same double,
// and refuse the same overflows), the last of a member given twice.
Json to_value(simdjson::dom::element element) {
  switch (element.type()) {
    case simdjson::dom::element_type::OBJECT:
      return object_value(simdjson::dom::object(element));
    case simdjson::dom::element_type::ARRAY: {
      Json out = Json::array();
      auto& elements = out.get_ref<Json::array_t&>();
      for (auto value : simdjson::dom::array(element)) elements.push_back(to_value(value));
      return out;
    }
    case simdjson::dom::element_type::STRING:
      return std::string(std::string_view(element));
    case simdjson::dom::element_type::INT64: {
      const std::int64_t value = element;
      if (value >= 0) return static_cast<std::uint64_t>(value);
      return value;
    }
    case simdjson::dom::element_type::UINT64:
      return static_cast<std::uint64_t>(element);
    case simdjson::dom::element_type::DOUBLE:
      return static_cast<double>(element);
    case simdjson::dom::element_type::BOOL:
      return static_cast<bool>(element);
    case simdjson::dom::element_type::NULL_VALUE:
      break;
  }
  return nullptr;
}

// A value of the document packed as PackedWriter::value packs the value
// to_value() gives for it.
void pack(PackedWriter& out, simdjson::dom::element element) {
  switch (element.type()) {
    case simdjson::dom::element_type::OBJECT: {
      const std::size_t begun = out.begin_object();
      std::uint32_t count = 0;
      for (auto field : simdjson::dom::object(element)) {
        out.key(field.key);
        pack(out, field.value);
        ++count;
      }
      out.end(begun, count);
      return;
    }
    case simdjson::dom::element_type::ARRAY: {
      const std::size_t begun = out.begin_array();
      std::uint32_t count = 0;
      for (auto value : simdjson::dom::array(element)) {
        pack(out, value);
        ++count;
      }
      out.end(begun, count);
      return;
    }
    case simdjson::dom::element_type::STRING:
      out.string(std::string_view(element));
      return;
    case simdjson::dom::element_type::INT64: {
      const std::int64_t value = element;
      if (value >= 0) {
        out.unsigned_number(static_cast<std::uint64_t>(value));
      } else {
        out.signed_number(value);
      }
      return;
    }
    case simdjson::dom::element_type::UINT64:
      out.unsigned_number(static_cast<std::uint64_t>(element));
      return;
    case simdjson::dom::element_type::DOUBLE:
      out.floating(static_cast<double>(element));
      return;
    case simdjson::dom::element_type::BOOL:
      out.boolean(static_cast<bool>(element));
      return;
    case simdjson::dom::element_type::NULL_VALUE:
      break;
  }
  out.null();
}

// The chunk or tool call a session update notification carries; nothing
// (monostate) for any other update. The views point into the parser's
// document, a tool call's members into `packed`.
LineUpdate read_line_update(simdjson::dom::object message, std::string& packed) {
  const auto params = object_member(message, "params");
  if (!params) return {};
  const auto [session_member, update_member] = last_members<2>(*params, {"sessionId", "update"});
  const auto session_id = as_string(session_member);
  const auto update = as_object(update_member);
  if (!session_id || !update) return {};
  const auto [kind_member, content, message_id, tool_call_member] =
      last_members<4>(*update, {"sessionUpdate", "content", "messageId", "toolCallId"});
  const auto kind = as_string(kind_member);
  if (!kind) return {};
  if (*kind == "agent_message_chunk" || *kind == "agent_thought_chunk") {
    if (auto chunk = text_chunk(*session_id, *kind, content, message_id)) return *chunk;
    return {};
  }
  if (*kind == "tool_call" || *kind == "tool_call_update") {
    const auto tool_call_id = as_string(tool_call_member);
    if (!tool_call_id) return {};
    packed.clear();
    PackedWriter out(packed);
    const std::size_t begun = out.begin_object();
    std::uint32_t count = 0;
    for (auto field = update->begin(); field != update->end(); ++field) {
      const std::string_view key = field.key();
      // Members no item reads (the id, locations, the agent's own) are not
      // read at all.
      if (!ToolCallRecord::keeps(key) || field.value().is_null()) continue;
      // Only the last of a key given twice counts (a null one included).
      bool later = false;
      auto next = field;
      for (++next; next != update->end() && !later; ++next) later = next.key() == key;
      if (later) continue;
      out.key(key);
      pack(out, field.value());
      ++count;
    }
    out.end(begun, count);
    return ProviderProtocol::ToolCallUpdate{*session_id, *tool_call_id, packed};
  }
  return {};
}

bool is_item_method(std::string_view method) { return method == "item/started" || method == "item/completed"; }

bool is_session_update_method(std::string_view method) {
  return method == "session/update" || method == "_x.ai/session/update" || method == "_x.ai/session_notification";
}

}  // namespace

bool LinePeek::session_update() const {
  return valid && object && method && !has_id && is_session_update_method(*method);
}

namespace {

// A block's lines are parsed as a stream of values this many bytes at a
// time (whole lines; a longer line is parsed alone).
constexpr std::size_t kRunBytes = 64 * 1024;

bool json_white_space(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

}  // namespace

struct LineParser::Impl {
  simdjson::dom::parser parser;
  std::optional<simdjson::dom::element> value;  // of the line peeked last, when valid
  std::optional<simdjson::dom::object> root;    // of the line peeked last, when a session update or an item's
  std::optional<std::string_view> method;       // start or end; that line's method
  std::string packed;                           // the members of the tool call read last

  // The block begin_block() named. Its lines are parsed a run at a time: the
  // parser's stream of values holds those up to `run_end`, and `next` is at
  // the first value not yet matched to a line (once `next_taken`, at the
  // value of the line peeked last, still in the parser's document).
  // Anything unexpected (a value that is not an object, one that does not
  // lie within its line, an error anywhere in a run) and the rest of the
  // block is parsed a line at a time, which decides every case as it always
  // has. Values between lines are impossible: the stream would hold them.
  std::string_view block;
  const char* peeked_to = nullptr;  // the end of the line peeked last
  const char* run_begin = nullptr;
  const char* run_end = nullptr;
  simdjson::dom::document_stream stream;
  simdjson::dom::document_stream::iterator next;
  bool next_taken = false;

  void forget() {
    value.reset();
    root.reset();
    method.reset();
  }
  // The peek of a valid line whose value is `root`.
  LinePeek look(simdjson::dom::element root);
  LinePeek peek_alone(std::string_view line);
  // The peek of `line` from the run, or nothing when the line is to be
  // parsed alone (which it then is, and so is the rest of the block).
  std::optional<LinePeek> peek_in_run(std::string_view line);
  bool start_run(const char* from);
};

LineParser::LineParser() : impl_(std::make_unique<Impl>()) {
  // A failed allocation here only means the first line allocates instead.
  if (impl_->parser.allocate(64 * 1024, json::kMaxDepth) != simdjson::SUCCESS) return;
}

LineParser::~LineParser() = default;
LineParser::LineParser(LineParser&&) noexcept = default;
LineParser& LineParser::operator=(LineParser&&) noexcept = default;

LinePeek LineParser::Impl::look(simdjson::dom::element root) {
  LinePeek peek;
  peek.valid = true;
  value = root;
  simdjson::dom::object object;
  if (root.get_object().get(object) != simdjson::SUCCESS) return peek;
  peek.object = true;
  for (auto field : object) {
    if (field.key == "id") {
      peek.has_id = true;
    } else if (field.key == "method") {
      std::string_view text;
      peek.method = field.value.get_string().get(text) == simdjson::SUCCESS ? std::optional(text) : std::nullopt;
    }
  }
  if (peek.session_update() || (peek.method && !peek.has_id && is_item_method(*peek.method))) {
    this->root = object;
    method = peek.method;
  }
  return peek;
}

LinePeek LineParser::Impl::peek_alone(std::string_view line) {
  // The parser's own document is about to be overwritten, and the stream's
  // run with it.
  block = {};
  forget();
  if (line.size() > kMaxLine) return {};
  simdjson::dom::element root;
  if (parser.parse(line.data(), line.size(), false).get(root) != simdjson::SUCCESS) return {};
  return look(root);
}

bool LineParser::Impl::start_run(const char* from) {
  const char* block_end = block.data() + block.size();
  const char* end = block_end;
  if (static_cast<std::size_t>(block_end - from) > kRunBytes) {
    const void* last = ::memrchr(from, '\n', kRunBytes);
    if (last == nullptr) return false;
    end = static_cast<const char*>(last) + 1;
  }
  // What follows the run is more of the block or its padding.
  if (parser.parse_many(from, static_cast<std::size_t>(end - from), kRunBytes).get(stream) != simdjson::SUCCESS) {
    return false;
  }
  run_begin = from;
  run_end = end;
  next = stream.begin();
  next_taken = false;
  return true;
}

std::optional<LinePeek> LineParser::Impl::peek_in_run(std::string_view line) {
  const char* begin = line.data();
  const char* end = begin + line.size();
  if (begin < peeked_to) return std::nullopt;
  if (begin >= run_end && !start_run(begin)) return std::nullopt;
  if (end > run_end) return std::nullopt;
  peeked_to = end;
  if (next_taken) {
    ++next;
    next_taken = false;
  }
  // Before the next value, and after the run's last, is only white space: a
  // line there is blank, which is not valid alone either.
  if (!(next != stream.end())) return json_white_space(line) ? std::optional(LinePeek{}) : std::nullopt;
  simdjson::dom::element root;
  if ((*next).get(root) != simdjson::SUCCESS) return std::nullopt;
  const char* at = run_begin + next.current_index();
  if (at >= end) return json_white_space(line) ? std::optional(LinePeek{}) : std::nullopt;
  if (at < begin || *at != '{' || line.size() > kMaxLine) return std::nullopt;
  // An object's text ends at its closing brace.
  const std::size_t size = next.source().size();
  if (at + size > end || !json_white_space(std::string_view(at + size, end - (at + size)))) return std::nullopt;
  next_taken = true;
  return look(root);
}

LinePeek LineParser::peek(std::string_view line) {
  Impl& impl = *impl_;
  const bool in_block = !impl.block.empty() && line.data() >= impl.block.data() &&
                        line.data() + line.size() <= impl.block.data() + impl.block.size();
  if (in_block) {
    impl.forget();
    if (auto peek = impl.peek_in_run(line)) return *peek;
  }
  return impl.peek_alone(line);
}

void LineParser::begin_block(std::string_view block) {
  impl_->block = block;
  impl_->peeked_to = impl_->run_begin = impl_->run_end = block.data();
}

void LineParser::end_block() { impl_->block = {}; }

std::optional<ItemNote> LineParser::read_item() const {
  if (!impl_->root || !is_item_method(*impl_->method)) return std::nullopt;
  const auto params = object_member(*impl_->root, "params");
  if (!params) return std::nullopt;
  const auto item = object_member(*params, "item");
  ItemNote note;
  note.started = *impl_->method == "item/started";
  const auto thread_id = string_member(*params, "threadId");
  const auto turn_id = string_member(*params, "turnId");
  const auto item_id = item ? string_member(*item, "id") : std::nullopt;
  if (!thread_id || !turn_id || !item_id) return std::nullopt;
  note.thread_id = *thread_id;
  note.turn_id = *turn_id;
  note.item_id = *item_id;
  note.running = note.started && string_member(*item, "status") == "inProgress";
  return note;
}

std::string LineParser::item_text() const {
  if (!impl_->root) return {};
  const auto params = object_member(*impl_->root, "params");
  const auto item = params ? last_member(*params, "item") : std::nullopt;
  return item ? simdjson::to_string(*item) : std::string();
}

LineUpdate LineParser::read_update() const {
  if (!impl_->root || is_item_method(*impl_->method)) return {};
  return read_line_update(*impl_->root, impl_->packed);
}

std::optional<Json> LineParser::value() const {
  // A line no longer than kMaxLine holds fewer values than json::parse
  // allows, so both readers take the same lines.
  static_assert(kMaxLine / 2 < json::kMaxValues);
  if (!impl_->value) return std::nullopt;
  return to_value(*impl_->value);
}

}  // namespace quellmar::protocol::acp
