/*
 * Turns JSON text into a tree under limits on depth and value count, writes trees back as compact
 * text, and converts values to typed results with messages for the user. On the way in, parse
 * refuses NUL bytes and then lets the library's event parser drive a TreeBuilder, whose add step
 * places and counts each value; a callback that returns false stops the parse, and the builder
 * keeps the reason. On the way out, append_value walks the tree itself, hands strings to
 * append_string, and leaves floats and invalid UTF-8 to the library's writer. The typed readers
 * and ObjectReader work on the finished tree and report failures through the shared text
 * functions.
 */
#include "core/json.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>

#include "core/text.hpp"

namespace quellmar::json {

namespace {

// The library's default handler throws on invalid UTF-8; this one substitutes U+FFFD, which is
// what keeps to_text from throwing on bad strings.
constexpr auto kReplace = nlohmann::detail::error_handler_t::replace;

constexpr std::string_view kTooDeep = "JSON nesting deeper than ";
constexpr std::string_view kTooMany = "JSON message holds more than ";

// Builds the tree from the parser's events, counting values and depth as it
// goes and stopping at the first bound passed, so that a hostile message is
// refused before it costs memory.
class TreeBuilder {
 public:
  // Root and options are held by reference, so both must outlive the builder; `duplicate` may be
  // null when the caller doesn't want the position.
  TreeBuilder(Json& root, const ParseOptions& options, DuplicateMember* duplicate)
      : root_(root), options_(options), duplicate_(duplicate) {}

  bool null() { return add(Json(nullptr)) != nullptr; }
  bool boolean(bool v) { return add(Json(v)) != nullptr; }
  bool number_integer(Json::number_integer_t v) { return add(Json(v)) != nullptr; }
  bool number_unsigned(Json::number_unsigned_t v) { return add(Json(v)) != nullptr; }
  // The library also reports integers too large for 64 bits here, with the number's source
  // spelling in `text`. An id written as 1.50 is stored in the tree as the double 1.5, while
  // id_number_text keeps "1.50".
  bool number_float(Json::number_float_t v, const Json::string_t& text) {
    if (at_request_id()) *options_.id_number_text = text;
    return add(Json(v)) != nullptr;
  }
  bool string(Json::string_t& v) { return add(Json(std::move(v))) != nullptr; }
  bool binary(Json::binary_t& v) { return add(Json(Json::binary_t(std::move(v)))) != nullptr; }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(Json::string_t& k) {
    if (options_.id_number_text != nullptr) {
      // A repeated "id" replaces the one before, and its text with it; so
      // does a repeated holder, with the request it held.
      const bool holder = !options_.id_holder.empty() && stack_.size() == 1 && k == options_.id_holder;
      // The earlier holder's object is about to be destroyed, so the pointer to it must go. With
      // holder "r", {"r":{"id":1.5},"r":{"id":2}} first records "1.5"; the second "r" clears it,
      // and as 2 arrives as an integer the text stays empty.
      if (holder) id_object_ = nullptr;
      if (holder || (k == "id" && stack_.back() == id_object_)) options_.id_number_text->clear();
    }
    auto& members = stack_.back()->get_ref<Json::object_t&>();
    // The member is created with a null placeholder before its value is read, so that add only has
    // to fill the slot. Map nodes don't move, so the slot's address stays valid while other
    // members are inserted.
    auto [it, inserted] = members.emplace(k, nullptr);
    if (!inserted) {
      if (options_.refuse_duplicates) {
        error_ = "duplicate field `" + k + "`";
        // For {"a":[{"x":1,"x":2}]} this reports path "a", "0" and key "x".
        if (duplicate_ != nullptr) *duplicate_ = DuplicateMember{path_, k};
        return false;
      }
      it->second = nullptr;  // the last one wins
    }
    member_ = &it->second;
    // The key can be moved only now, after the map took its copy and the duplicate report had its
    // use of it. It is needed again when the value arrives, to recognise the request id, the
    // holder and the path step.
    pending_key_ = std::move(k);
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    // A reason recorded earlier by the builder takes precedence over the parser's own text.
    if (error_.empty()) error_ = ex.what();
    return false;
  }

  [[nodiscard]] Error error() const { return Error{error_.empty() ? std::string("invalid JSON") : error_, kind_}; }

 private:
  // Whether an object opened now is the one whose "id" is the request id.
  bool holds_request_here() const {
    // This is asked before the new container is pushed: an empty stack means the root itself is
    // being opened, and a size of one means a direct child of the root.
    if (options_.id_holder.empty()) return stack_.empty();
    return stack_.size() == 1 && stack_.back()->is_object() && pending_key_ == options_.id_holder;
  }

  // Whether the value being read is the "id" of the request object.
  bool at_request_id() const {
    return options_.id_number_text != nullptr && !stack_.empty() && stack_.back() == id_object_ && pending_key_ == "id";
  }

  // Places a value where the parser is; nullptr past the value bound.
  Json* add(Json value) {
    // Containers count as well as scalars. With max_values 3, [1,2,3] fails at its last number:
    // the array is value one, and the 3 would be value four.
    if (++values_ > options_.max_values) {
      error_ = std::string(kTooMany) + std::to_string(options_.max_values) + " values";
      kind_ = ErrorKind::too_large;
      return nullptr;
    }
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      auto& elements = parent.get_ref<Json::array_t&>();
      // Growing the array may move its elements, yet no pointer in stack_ is left dangling: an
      // element that was a container has been closed and popped before its next sibling arrives.
      elements.push_back(std::move(value));
      return &elements.back();
    }
    *member_ = std::move(value);
    return member_;
  }

  bool open(Json container) {
    // The stack holds the containers already open, so with max_depth 2 the text [[1]] passes and
    // [[[1]]] fails at the third bracket. A bare scalar never meets this check.
    if (stack_.size() >= options_.max_depth) {
      error_ = std::string(kTooDeep) + std::to_string(options_.max_depth) + " levels";
      kind_ = ErrorKind::too_deep;
      return false;
    }
    // The way to this container, for the report of a duplicate member.
    std::string step;
    if (options_.refuse_duplicates && !stack_.empty()) {
      // Must be taken before add: the array's current size is the index the new element will get.
      step = stack_.back()->is_array() ? std::to_string(stack_.back()->size()) : pending_key_;
    }
    const bool request = options_.id_number_text != nullptr && container.is_object() && holds_request_here();
    Json* placed = add(std::move(container));
    if (placed == nullptr) return false;
    if (request) id_object_ = placed;
    // The root adds no step, so while duplicates are refused path_ is one entry shorter than
    // stack_. close relies on this to keep the two in step.
    if (options_.refuse_duplicates && !stack_.empty()) path_.push_back(std::move(step));
    stack_.push_back(placed);
    return true;
  }

  bool close() {
    stack_.pop_back();
    if (options_.refuse_duplicates && !path_.empty() && !stack_.empty()) path_.pop_back();
    return true;
  }

  Json& root_;
  const ParseOptions& options_;
  DuplicateMember* duplicate_;
  // The containers now open, outermost first, as pointers into the tree under root_.
  std::vector<Json*> stack_;
  // The slot for the next value when the innermost container is an object; key sets it before each
  // member's value.
  Json* member_ = nullptr;
  Json* id_object_ = nullptr;  // whose "id" is the request id
  std::string pending_key_;
  std::vector<std::string> path_;
  std::size_t values_ = 0;
  std::string error_;
  ErrorKind kind_ = ErrorKind::other;
};

}  // namespace

std::string to_text(const Json& value) { return value.dump(-1, ' ', false, kReplace); }
std::string to_text(const OrderedJson& value) { return value.dump(-1, ' ', false, kReplace); }

std::string to_text_with_id(const Json& value, std::string_view id_text) {
  if (id_text.empty() || !value.is_object()) return to_text(value);
  auto id = value.find("id");
  if (id == value.end() || !id->is_number_float()) return to_text(value);
  // Only a float id gets here, since 64-bit integers are written back exactly anyway. With id_text
  // "1.0e2", {"id":100.0,"m":1} becomes {"id":1.0e2,"m":1}. The text is inserted without escaping
  // or checks, so it must be a valid JSON number.
  std::string out = "{";
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it != value.begin()) out.push_back(',');
    append_value(out, Json(it.key()));
    out.push_back(':');
    if (it == id) {
      out.append(id_text);
    } else {
      append_value(out, *it);
    }
  }
  out.push_back('}');
  return out;
}

namespace {

// Combines all bytes with OR and tests the top bit once at the end: 0x61 | 0xC3 is 0xE3, so not
// ASCII. Empty text counts as ASCII.
bool is_ascii(std::string_view text) {
  unsigned char any = 0;
  for (char c : text) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

// A string as to_text writes it: escaped by hand when valid UTF-8 (as good as
// always), else by the value writer, which mends it.
void append_text_of(std::string& out, const std::string& text) {
  // The cheap ASCII test comes first so that plain text skips UTF-8 validation; append_string may
  // only be given valid UTF-8.
  if (is_ascii(text) || is_valid_utf8(text)) {
    append_string(out, text);
  } else {
    out += to_text(Json(text));
  }
}

template <class Integer>
void append_integer(std::string& out, Integer value) {
  // The longest 64-bit integers take 20 characters, sign included, so to_chars cannot run out of
  // room and its error code needs no check.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

}  // namespace

// Recurses once per nesting level, so stack use follows the depth of the value. Objects are walked
// in the map's key order, the order to_text uses as well, which keeps both outputs identical.
void append_value(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      append_integer(out, value.get<Json::number_integer_t>());
      return;
    case Json::value_t::number_unsigned:
      append_integer(out, value.get<Json::number_unsigned_t>());
      return;
    case Json::value_t::string:
      append_text_of(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& element : value.get_ref<const Json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        append_value(out, element);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        append_text_of(out, key);
        out += ':';
        append_value(out, member);
      }
      out += '}';
      return;
    }
    case Json::value_t::number_float:  // the value writer's own shortest form
    case Json::value_t::binary:
    case Json::value_t::discarded:
      break;
  }
  out += to_text(value);
}

namespace {

// Whether any of the eight bytes of `block` is a control character, a quote
// or a backslash (bytes above 0x7F are none of them).
bool needs_escape(std::uint64_t block) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  auto has_zero = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };
  // Subtracting 0x20 from each byte sets the top bit of those below it: 0x0A gives 0xEA, while 'A'
  // (0x41) gives 0x21. `~block` drops bytes that had the top bit to begin with. A borrow can mark
  // a neighbouring byte wrongly, but only when a lower byte really is a control character, so the
  // yes or no answer for the block is exact.
  const bool control = ((block - kOnes * 0x20) & ~block & kHigh) != 0;
  // XOR turns a byte equal to the wanted character into zero, which has_zero then finds.
  return control || has_zero(block ^ (kOnes * '"')) || has_zero(block ^ (kOnes * '\\'));
}

}  // namespace

// Copies unescaped stretches in one go and interrupts them only for an escape. For the ten bytes
// abcdefgh"x, the first eight pass as a block; the quote at index 8 flushes bytes 0 to 7, writes
// its escape and sets `run` to 9; the final append adds the x.
void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Eight plain bytes at a time.
    while (i + 8 <= text.size()) {
      std::uint64_t block;
      // memcpy reads the block without requiring the text to be aligned.
      std::memcpy(&block, text.data() + i, sizeof block);
      if (needs_escape(block)) break;
      i += 8;
    }
    // The block loop can end exactly at the end of the text, where text[i] would be out of range.
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(escape, sizeof escape);
      }
    }
  }
  out.append(text, run, text.size() - run);
  out += '"';
}

Result<Json> parse(std::string_view text, std::size_t max_depth) {
  ParseOptions options;
  options.max_depth = max_depth;
  return parse(text, options);
}

Result<Json> parse(std::string_view text, const ParseOptions& options, DuplicateMember* duplicate) {
  // The parser takes a NUL byte for the end of its input; nothing valid
  // holds one (inside a string it must be escaped), so it ends nothing here.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    // The position is counted from one: a NUL right after a single digit is reported at byte 2.
    return Error{"parse error at byte " + std::to_string(nul + 1) + ": unexpected NUL byte"};
  }
  Json value;
  TreeBuilder builder(value, options, duplicate);
  bool ok = false;
  try {
    // The builder fills `value` while this runs. On false the tree may be half built, so it is
    // dropped and only the builder's error is returned.
    ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, /*strict=*/true);
  } catch (const Json::exception& e) {
    return Error{e.what()};
  }
  if (!ok) return builder.error();
  return value;
}

Result<Json> parse_strict(std::string_view text) {
  ParseOptions options;
  options.refuse_duplicates = true;
  return parse(text, options);
}

OrderedJson to_ordered(const Json& value) { return OrderedJson(value); }
Json to_generic(const OrderedJson& value) { return Json(value); }

std::string describe_unexpected(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case Json::value_t::number_float: {
      std::string text = value.dump();
      return "floating point `" + text + "`";
    }
    case Json::value_t::string:
      // Going through to_text quotes and escapes the string and copes with invalid UTF-8, where a
      // plain dump() would throw.
      return "string " + to_text(value);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
    case Json::value_t::discarded:
      break;
  }
  return "value";
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string invalid_type(const Json& value, std::string_view expected) {
  return "invalid type: " + describe_unexpected(value) + ", expected " + std::string(expected);
}

std::string invalid_value(const Json& value, std::string_view expected) {
  return invalid_value_text(describe_unexpected(value), expected);
}

std::string invalid_value_text(std::string_view unexpected, std::string_view expected) {
  return "invalid value: " + std::string(unexpected) + ", expected " + std::string(expected);
}

std::string unknown_variant(std::string_view variant, const std::vector<std::string_view>& expected) {
  std::string text = "unknown variant `" + std::string(variant) + "`, expected ";
  // An empty list needs its own wording, as the forms below all name at least one variant.
  if (expected.empty()) return text + "no variants";
  auto quoted = [](std::string_view s) { return "`" + std::string(s) + "`"; };
  if (expected.size() == 1) return text + quoted(expected[0]);
  if (expected.size() == 2) return text + quoted(expected[0]) + " or " + quoted(expected[1]);
  text += "one of ";
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i > 0) text += ", ";
    text += quoted(expected[i]);
  }
  return text;
}

Result<std::string> Read<std::string>::read(const Json& v) {
  if (!v.is_string()) return Error{invalid_type(v, "a string")};
  return v.get<std::string>();
}

Result<bool> Read<bool>::read(const Json& v) {
  if (!v.is_boolean()) return Error{invalid_type(v, "a boolean")};
  return v.get<bool>();
}

Result<std::uint64_t> Read<std::uint64_t>::read(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // Parsed text stores non-negative integers as unsigned; values built in
  // code may hold them as signed.
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
    // A negative integer has the right type but the wrong range, so -1 gives "invalid value:
    // integer `-1`, expected u64", whereas 1.0 falls through to "invalid type".
    return Error{invalid_value(v, "u64")};
  }
  return Error{invalid_type(v, "u64")};
}

Result<std::int64_t> Read<std::int64_t>::read(const Json& v) {
  // Unsigned has to be tested first, because is_number_integer is true for unsigned values too.
  if (v.is_number_unsigned()) {
    // get<int64_t>() would wrap a large unsigned value into a negative one.
    const auto u = v.get<std::uint64_t>();
    // The largest accepted value is 9223372036854775807; one more is refused as an invalid value.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Error{invalid_value(v, "i64")};
    }
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return Error{invalid_type(v, "i64")};
}

namespace {
// Reads as 64 bits first and narrows only after the range check, so nothing is cut off silently:
// 70000 read as u16 gives "invalid value: integer `70000`, expected u16".
template <class T>
Result<T> read_narrow_unsigned(const Json& v, std::string_view name) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > std::numeric_limits<T>::max()) return Error{invalid_value(v, name)};
    return static_cast<T>(u);
  }
  // In parsed text a signed integer is a negative one, so it is reported as out of range and not
  // as a wrong type.
  if (v.is_number_integer()) return Error{invalid_value(v, name)};
  return Error{invalid_type(v, name)};
}
}  // namespace

Result<std::uint32_t> Read<std::uint32_t>::read(const Json& v) { return read_narrow_unsigned<std::uint32_t>(v, "u32"); }

Result<std::uint16_t> Read<std::uint16_t>::read(const Json& v) { return read_narrow_unsigned<std::uint16_t>(v, "u16"); }

Result<double> Read<double>::read(const Json& v) {
  // Integers are accepted as well; beyond 2^53 they may be rounded to the nearest double.
  if (!v.is_number()) return Error{invalid_type(v, "f64")};
  return v.get<double>();
}

// Keeps a pointer to `value`, which must outlive the reader. If it is not an object, the error is
// set at once, and the member calls that follow return without touching their outputs.
ObjectReader::ObjectReader(const Json& value, std::string_view expected) {
  if (!value.is_object()) {
    error_ = invalid_type(value, expected);
    return;
  }
  object_ = &value;
}

// The result points into the object being read. A member that is null still yields a pointer,
// which is how the callers tell null from absent.
const Json* ObjectReader::find(std::string_view key) const {
  if (object_ == nullptr) return nullptr;
  auto it = object_->find(key);
  return it == object_->end() ? nullptr : &*it;
}

}  // namespace quellmar::json

namespace quellmar {

std::optional<Json> optional_value_clone(const Json& object, std::string_view key) {
  if (const Json* m = member(object, key)) return *m;
  return std::nullopt;
}

std::string value_to_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return json::to_text(value);
}

// The first byte of each character gives its length, and `limit` counts characters, not bytes:
// with limit 1, a source starting with 0xC3 0xA9 contributes both bytes. A stray continuation byte
// counts as one character.
void push_chars_limited(std::string& out, std::string_view source, std::size_t limit) {
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < source.size() && count < limit) {
    const auto lead = static_cast<unsigned char>(source[i]);
    std::size_t len = 1;
    if (lead >= 0xF0)
      len = 4;
    else if (lead >= 0xE0)
      len = 3;
    else if (lead >= 0xC0)
      len = 2;
    // A character cut off at the end of the source is shortened to the bytes that exist, so `i`
    // never passes the end.
    if (i + len > source.size()) len = source.size() - i;
    out.append(source.substr(i, len));
    i += len;
    ++count;
  }
}

std::vector<std::string_view> collect_string_values(const Json& array) {
  std::vector<std::string_view> out;
  if (!array.is_array()) return out;
  for (const auto& element : array) {
    if (element.is_string()) out.push_back(element.get_ref<const std::string&>());
  }
  return out;
}

Json string_list_value(const std::vector<std::string>& texts) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  Json out = Json::array();
  for (const auto& t : texts) out.push_back(t);
  return out;
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The view points into the string stored in `object`, so it is valid only while that member lives
// unchanged.
std::optional<std::string_view> member_str(const Json& object, std::string_view key) {
  const Json* m = member(object, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return std::string_view(m->get_ref<const std::string&>());
}

}  // namespace quellmar
