// The JSON reader and the strict record reader on arbitrary bytes: never a
// crash, and whatever parses writes back to text that parses to the same value
// (the text written by hand the same as the value writer's).

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string_view>
#include <vector>

#include "core/json.hpp"

using namespace quellmar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = json::parse(text);
  if (!parsed) return 0;
  const Json& value = parsed.value();
  auto again = json::parse(json::to_text(value));
  if (!again || again.value() != value) std::abort();
  std::string by_hand;
  json::append_value(by_hand, value);
  if (by_hand != json::to_text(value)) std::abort();
  (void)json::read<std::vector<std::string>>(value);
  (void)json::read<std::map<std::string, std::uint64_t>>(value);
  (void)json::read<std::int64_t>(value);
  (void)json::read<std::uint16_t>(value);
  (void)value_to_text(value);
  (void)collect_string_values(value);
  return 0;
}
