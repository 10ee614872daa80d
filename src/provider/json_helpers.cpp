/*
 * Looks up, copies and flattens parts of generic JSON values. The lookups rest on member, which
 * answers nullptr for a non-object or a missing key, so callers can probe a value of unknown shape
 * directly. What member, member_str and collect_string_values return points into the JSON passed
 * in, which must stay alive and unchanged while it is used.
 */
#include "provider/json_helpers.hpp"

namespace quellmar {

std::optional<Json> optional_value_clone(const Json& object, std::string_view key) {
  if (const Json* m = member(object, key)) return *m;
  return std::nullopt;
}

std::string value_to_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return json::to_text(value);
}

// Characters are counted by their lead byte: with limit 2, "aéb" gives lengths 1 and 2, so three
// bytes are appended.
void push_chars_limited(std::string& out, std::string_view source, std::size_t limit) {
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < source.size() && count < limit) {
    const auto lead = static_cast<unsigned char>(source[i]);
    std::size_t len = 1;
    if (lead >= 0xF0) len = 4;
    else if (lead >= 0xE0) len = 3;
    else if (lead >= 0xC0) len = 2;
    // A source that ends inside a character yields its remaining bytes, counted as one.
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
  Json out = Json::array();
  for (const auto& t : texts) out.push_back(t);
  return out;
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string_view> member_str(const Json& object, std::string_view key) {
  const Json* m = member(object, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return std::string_view(m->get_ref<const std::string&>());
}

}  // namespace quellmar
