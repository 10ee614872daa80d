// Values packed into bytes read back as the values they were written from.

#include "protocol/packed_value.hpp"

#include <cstdint>
#include <limits>
#include <string>

#include "acp_support.hpp"

namespace quellmar::protocol::testing {
namespace {

// Writes one value into a fresh buffer. The tests read from these bytes through PackedValue.
std::string packed(const Json& value) {
  std::string out;
  PackedWriter(out).value(value);
  return out;
}

TEST(PackedValue, every_value_reads_back_as_written_with_its_number_types) {
  // The string's explicit length keeps its embedded NUL from ending it: a, NUL, b, quote,
  // backslash and the two UTF-8 bytes of é make 7.
  const Json values[] = {
      nullptr,
      true,
      false,
      Json(std::int64_t{-5}),
      Json(std::int64_t{5}),  // a signed number stays one
      Json(std::uint64_t{18446744073709551615u}),
      -0.0,
      1.5e-310,
      "",
      std::string("a\0b\"\\é", 7),
      Json::array(),
      Json::object(),
      J(R"({"a":[1,-2,{"b":null,"c":[[],{}]}],"d":"text","e":{"f":{"g":[true,false]}}})"),
  };
  for (const Json& value : values) {
    const std::string bytes = packed(value);
    const PackedValue read(bytes);
    const Json back = read.to_json();
    EXPECT_EQ(back, value) << value.dump();
    // Json equality holds across number types, so a signed 5 equals an unsigned 5; only the type
    // check shows a changed kind.
    EXPECT_EQ(back.type(), value.type()) << value.dump();
    // A value knows its own end, also inside others.
    EXPECT_EQ(read.bytes().size(), bytes.size()) << value.dump();
  }
  const std::string list = packed(J(R"([{"x":[1,2]},"s",3])"));
  std::vector<Json> elements;
  // Nested containers count as one element: three calls, in written order.
  PackedValue(list).each_element([&](PackedValue element) { elements.push_back(element.to_json()); });
  EXPECT_EQ(Json(elements), J(R"([{"x":[1,2]},"s",3])"));
}

TEST(PackedValue, members_and_numbers_read_in_place) {
  // An object as a parser writes it, a key given twice: the last counts.
  std::string bytes;
  PackedWriter out(bytes);
  const std::size_t begun = out.begin_object();
  out.key("k");
  out.string("first");
  out.key("n");
  out.unsigned_number(7);
  out.key("k");
  out.string("last");
  // The count is of members written, 3 with the repeated "k", though to_json() yields two keys.
  out.end(begun, 3);
  const PackedValue object(bytes);
  EXPECT_EQ(object.member_string("k"), "last");
  EXPECT_EQ(object.to_json(), J(R"({"k":"last","n":7})"));
  // A missing key, a value that is no object and an empty PackedValue all give a member that is
  // not present, so lookups need no type check first.
  EXPECT_FALSE(object.member("missing").present());
  EXPECT_FALSE(object.member("n").string());
  EXPECT_FALSE(PackedValue(packed("text")).member("k").present());
  EXPECT_FALSE(PackedValue().member("k").present());

  // An unsigned number reads as signed up to 9223372036854775807; one more gives no value, and
  // neither 1.0 nor "1" is converted.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(PackedValue(packed(Json(std::int64_t{-3}))).signed_integer(), -3);
  EXPECT_EQ(PackedValue(packed(Json(std::uint64_t{kMax}))).signed_integer(), kMax);
  EXPECT_FALSE(PackedValue(packed(Json(std::uint64_t{kMax} + 1))).signed_integer());
  EXPECT_FALSE(PackedValue(packed(1.0)).signed_integer());
  EXPECT_FALSE(PackedValue(packed("1")).signed_integer());
}

}  // namespace
}  // namespace quellmar::protocol::testing
