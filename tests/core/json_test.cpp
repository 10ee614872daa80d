#include <gtest/gtest.h>

#include <limits>

#include "core/json.hpp"

using namespace quellmar;

namespace {

TEST(JsonWriter, generic_values_sort_keys_while_records_keep_declared_order) {
  Json generic;
  generic["zeta"] = 1;
  generic["Alpha"] = 2;
  generic["alpha"] = 3;
  EXPECT_EQ(json::to_text(generic), R"({"Alpha":2,"alpha":3,"zeta":1})");
  OrderedJson record;
  record["running"] = false;
  record["executable"] = nullptr;
  record["pid"] = nullptr;
  EXPECT_EQ(json::to_text(record), R"({"running":false,"executable":null,"pid":null})");
  // A generic value placed inside a record keeps its sorted order.
  record["message"] = json::to_ordered(generic);
  EXPECT_EQ(json::to_text(record),
            R"({"running":false,"executable":null,"pid":null,"message":{"Alpha":2,"alpha":3,"zeta":1}})");
}

TEST(JsonWriter, invalid_utf8_is_replaced_never_thrown) {
  Json value = std::string("ok \xff\xfe end");
  std::string text;
  EXPECT_NO_THROW(text = json::to_text(value));
  EXPECT_EQ(text, "\"ok \xEF\xBF\xBD\xEF\xBF\xBD end\"");
}

TEST(JsonNumbers, sixty_four_bit_integers_round_trip_exactly) {
  auto parsed = json::parse(R"({"big":18446744073709551615,"neg":-9223372036854775808,"f":1.5})");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(json::to_text(*parsed), R"({"big":18446744073709551615,"f":1.5,"neg":-9223372036854775808})");
  // Reading the large unsigned value as i64 is refused, never wrapped.
  auto as_i64 = json::read<std::int64_t>((*parsed)["big"]);
  ASSERT_FALSE(as_i64.ok());
  EXPECT_EQ(as_i64.error(), "invalid value: integer `18446744073709551615`, expected i64");
  EXPECT_EQ(json::read<std::uint64_t>((*parsed)["big"]).value(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(json::read<std::int64_t>((*parsed)["neg"]).value(), std::numeric_limits<std::int64_t>::min());
}

TEST(JsonReader, texts_name_what_was_found_and_what_was_expected) {
  struct Case {
    Json value;
    std::string expected;
  };
  const Case cases[] = {
      {Json(3), "invalid type: integer `3`, expected a string"},
      {Json(-3), "invalid type: integer `-3`, expected a string"},
      {Json(1.5), "invalid type: floating point `1.5`, expected a string"},
      {Json(true), "invalid type: boolean `true`, expected a string"},
      {Json(nullptr), "invalid type: null, expected a string"},
      {Json::array(), "invalid type: sequence, expected a string"},
      {Json::object(), "invalid type: map, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::read<std::string>(c.value).error(), c.expected);
  EXPECT_EQ(json::read<bool>(Json("yes")).error(), "invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ(json::read<std::uint16_t>(Json(70000)).error(), "invalid value: integer `70000`, expected u16");
  EXPECT_EQ(json::read<std::uint64_t>(Json(-1)).error(), "invalid value: integer `-1`, expected u64");
  // A non-negative value built in code is held as a signed integer.
  EXPECT_EQ(json::read<std::uint64_t>(Json(5000)).value(), 5000u);
  EXPECT_EQ(json::unknown_variant("x", {"a"}), "unknown variant `x`, expected `a`");
  EXPECT_EQ(json::unknown_variant("x", {"a", "b"}), "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(json::unknown_variant("x", {"a", "b", "c"}), "unknown variant `x`, expected one of `a`, `b`, `c`");
}

struct Sample {
  std::string name;
  std::optional<std::uint64_t> port;
  std::vector<std::string> tags;
};

}  // namespace

template <>
struct quellmar::json::Read<Sample> {
  static Result<Sample> read(const Json& v) {
    ObjectReader r(v, "struct Sample");
    Sample s;
    r.required("name", s.name);
    r.optional("port", s.port);
    r.defaulted("tags", s.tags);
    return r.finish(std::move(s));
  }
};

namespace {

TEST(JsonReader, records_report_the_first_failure_and_skip_unknown_members) {
  auto ok = json::read<Sample>(Json{{"name", "a"}, {"port", nullptr}, {"other", 1}});
  ASSERT_TRUE(ok.ok());
  EXPECT_FALSE(ok->port.has_value());
  EXPECT_EQ(json::read<Sample>(Json{{"port", 1}}).error(), "missing field `name`");
  EXPECT_EQ(json::read<Sample>(Json{{"name", "a"}, {"tags", {1}}}).error(),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(json::read<Sample>(Json("x")).error(), "invalid type: string \"x\", expected struct Sample");
}

TEST(JsonParse, refuses_too_deep_nesting_and_bad_text) {
  std::string deep(200, '[');
  deep += std::string(200, ']');
  auto refused = json::parse(deep);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("nesting"), std::string::npos);
  EXPECT_EQ(refused.error_kind(), ErrorKind::too_deep);
  // Brackets inside strings do not count.
  EXPECT_TRUE(json::parse("[\"" + std::string(500, '[') + "\"]").ok());
  EXPECT_TRUE(json::parse(std::string(128, '[') + std::string(128, ']')).ok());
  auto broken = json::parse("{\"a\":");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error_kind(), ErrorKind::other);
  EXPECT_FALSE(json::parse("{} trailing").ok());
  EXPECT_FALSE(json::parse("\"\xff\"").ok());
}

}  // namespace
