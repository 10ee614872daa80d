/*
 * Packs JSON values into one run of tagged bytes and reads them back in place. The writer only
 * appends, except that closing an object or array goes back to fill in its header. Reading works
 * on a pointer to a tag byte: the tag decides how many bytes the value takes, and that size is
 * what carries iteration from one value to the next. Strings and members come back as views into
 * the packed bytes, so those bytes must outlive them and stay unchanged; only a value tree holds
 * copies.
 */
#include "protocol/packed_value.hpp"

#include <cstring>
#include <limits>

namespace quellmar::protocol {

namespace {

// Copies the bytes in the machine's own order, so packed data reads back correctly only where the
// byte order is the same.
template <class T>
void put(std::string& out, T value) {
  char bytes[sizeof value];
  std::memcpy(bytes, &value, sizeof value);
  out.append(bytes, sizeof value);
}

// Goes through memcpy because a number may sit at any offset, such as right after a one-byte tag,
// where a direct typed load could be misaligned.
template <class T>
T get(const char* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

std::uint32_t length_of(std::size_t size) { return static_cast<std::uint32_t>(size); }

}  // namespace

// ---- writing ---------------------------------------------------------------

void PackedWriter::null() { out_ += 'n'; }
void PackedWriter::boolean(bool value) { out_ += value ? 't' : 'f'; }

void PackedWriter::unsigned_number(std::uint64_t value) {
  out_ += 'u';
  put(out_, value);
}

void PackedWriter::signed_number(std::int64_t value) {
  out_ += 'i';
  put(out_, value);
}

void PackedWriter::floating(double value) {
  out_ += 'd';
  put(out_, value);
}

void PackedWriter::string(std::string_view text) {
  out_ += 's';
  put(out_, length_of(text.size()));
  out_.append(text);
}

// Gives an offset, not a pointer, since later appends may reallocate the string.
std::size_t PackedWriter::begin(char tag) {
  const std::size_t at = out_.size();
  out_ += tag;
  out_.append(8, '\0');  // the count and the size, once known
  return at;
}

std::size_t PackedWriter::begin_object() { return begin('o'); }
std::size_t PackedWriter::begin_array() { return begin('a'); }

void PackedWriter::key(std::string_view key) {
  put(out_, length_of(key.size()));
  out_.append(key);
}

// The 9 is the header: tag, count and size. For [true] begun at 0, ten bytes are written, so the
// size is 10 - 0 - 9 = 1. Nested containers must be ended first, so that their bytes are counted.
void PackedWriter::end(std::size_t begun, std::uint32_t count) {
  const std::uint32_t size = length_of(out_.size() - begun - 9);
  std::memcpy(out_.data() + begun + 1, &count, sizeof count);
  std::memcpy(out_.data() + begun + 5, &size, sizeof size);
}

void PackedWriter::value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      boolean(value.get<bool>());
      return;
    case Json::value_t::number_integer:
      signed_number(value.get<Json::number_integer_t>());
      return;
    case Json::value_t::number_unsigned:
      unsigned_number(value.get<Json::number_unsigned_t>());
      return;
    case Json::value_t::number_float:
      floating(value.get<Json::number_float_t>());
      return;
    case Json::value_t::string:
      string(value.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      const std::size_t at = begin_array();
      for (const Json& element : value.get_ref<const Json::array_t&>()) this->value(element);
      end(at, length_of(value.size()));
      return;
    }
    case Json::value_t::object: {
      const std::size_t at = begin_object();
      for (const auto& [name, member] : value.get_ref<const Json::object_t&>()) {
        key(name);
        this->value(member);
      }
      end(at, length_of(value.size()));
      return;
    }
    // Null lands here, and so does any other type without a case above, such as binary.
    default:
      null();
      return;
  }
}

// ---- reading ---------------------------------------------------------------

std::uint32_t PackedValue::count() const { return get<std::uint32_t>(data_ + 1); }

std::string_view PackedValue::key_at(const char* at) { return {at + 4, get<std::uint32_t>(at)}; }

// A container's stored size lets it be stepped over without visiting its members. A string "abc"
// takes 5 + 3 = 8 bytes.
std::size_t PackedValue::size() const {
  switch (tag()) {
    case 's':
      return 5 + get<std::uint32_t>(data_ + 1);
    case 'u':
    case 'i':
    case 'd':
      return 9;
    case 'o':
    case 'a':
      return 9 + get<std::uint32_t>(data_ + 5);
    default:
      return 1;
  }
}

std::optional<std::string_view> PackedValue::string() const {
  if (tag() != 's') return std::nullopt;
  return std::string_view(data_ + 5, get<std::uint32_t>(data_ + 1));
}

std::optional<std::int64_t> PackedValue::signed_integer() const {
  if (tag() == 'i') return get<std::int64_t>(data_ + 1);
  if (tag() != 'u') return std::nullopt;
  const auto value = get<std::uint64_t>(data_ + 1);
  // Checked before the cast: 2^63 - 1 is returned, 2^63 gives nothing.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

PackedValue PackedValue::member(std::string_view key) const {
  PackedValue found;
  // Runs through all members without stopping at a match, so a later duplicate replaces an earlier
  // one.
  each_member([&](std::string_view name, PackedValue value) {
    if (name == key) found = value;
  });
  return found;
}

Json PackedValue::to_json() const {
  switch (tag()) {
    case 't':
      return true;
    case 'f':
      return false;
    case 'u':
      return get<std::uint64_t>(data_ + 1);
    case 'i':
      return get<std::int64_t>(data_ + 1);
    case 'd':
      return get<double>(data_ + 1);
    case 's':
      return std::string(*string());
    case 'a': {
      Json out = Json::array();
      auto& elements = out.get_ref<Json::array_t&>();
      elements.reserve(count());
      each_element([&](PackedValue element) { elements.push_back(element.to_json()); });
      return out;
    }
    case 'o': {
      Json out = Json::object();
      auto& members = out.get_ref<Json::object_t&>();
      each_member([&](std::string_view key, PackedValue value) {
        // Assigning over an existing key keeps the last duplicate, in agreement with member().
        members.insert_or_assign(std::string(key), value.to_json());
      });
      return out;
    }
    // An absent value becomes JSON null too, as its tag reads as '\0'.
    default:
      return nullptr;
  }
}

}  // namespace quellmar::protocol
