/*
 * Pins the exact text and errors of the JSON layer from both sides. Writer tests treat to_text as
 * the reference: append_string and append_value must produce the same bytes while appending to
 * what the caller already has. Parsing tests go through json::parse, whose ParseOptions bound the
 * number of values, refuse duplicate members or keep the source text of an id for to_text_with_id.
 * Reading tests turn a parsed or built value into a C++ type with json::read, which a record joins
 * by specializing Read, as Sample does. Failures come back as results with a text and sometimes a
 * kind, and both are compared, so rewording an error breaks tests here.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/json.hpp"

using namespace quellmar;

namespace {

// Sorting is by byte value, so capitals come first: `Alpha` (0x41) precedes `alpha` (0x61), which
// precedes `zeta`.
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
  // One U+FFFD (EF BF BD) stands for each bad byte: the two bytes ff fe become two replacements,
  // not one for the run.
  EXPECT_EQ(text, "\"ok \xEF\xBF\xBD\xEF\xBF\xBD end\"");
}

TEST(JsonWriter, strings_written_by_hand_match_the_value_writer) {
  std::string every_control;
  // Runs from 0x00 to 0x1f. Appending char by char keeps the leading NUL, which building from a C
  // string would cut off.
  for (char c = 0; c < 0x20; ++c) every_control += c;
  const std::string cases[] = {
      "",
      "plain words",
      every_control,
      R"(quote " and backslash \ and slash /)",
      "del \x7f stays",
      "ünïcödé 漢字 😀 at the end",
      std::string("nul \0 inside", 12),
      "\"\\\n",  // nothing but escapes
  };
  for (const std::string& text : cases) {
    // The text already in `out` must survive: append_string adds to the buffer and does not clear
    // it.
    std::string out = "prefix:";
    json::append_string(out, text);
    EXPECT_EQ(out, "prefix:" + json::to_text(Json(text))) << text;
  }
  // Each byte that needs escaping (and some that do not) at every place of
  // longer plain text, alone or followed by more.
  const std::string specials[] = {
      std::string(1, '\0'), "\x1f", "\x20", "\"", "\\", "!", "#", "[", "]", "\x7f", "\xc3\xa9",
      "\xf0\x9f\x98\x80",   "\n\""};
  for (const std::string& special : specials) {
    // Moving the special text through offsets 0 to 19, with 0 to 17 plain bytes behind it, also
    // catches a writer that handles several bytes at a time and slips at a block's edge or in its
    // tail.
    for (std::size_t before = 0; before < 20; ++before) {
      for (std::size_t after : {0, 3, 8, 17}) {
        const std::string text = std::string(before, 'a') + special + std::string(after, 'b');
        std::string out;
        json::append_string(out, text);
        EXPECT_EQ(out, json::to_text(Json(text))) << before << " " << after;
      }
    }
  }
}

TEST(JsonWriter, values_written_by_hand_match_the_value_writer) {
  // Two kinds of bad input: c3 opens a two-byte sequence that the space cuts short, and ff can't
  // occur in UTF-8 at all.
  const std::string bad_utf8 = "caf\xc3 \xff end";
  // No expected text is spelled out, only that both writers agree. That matters most where JSON
  // has no form of its own (NaN, infinity, binary) and where a sign or digit is easily lost:
  // integer -0 is plain 0, while -0.0 is a negative zero.
  const Json cases[] = {
      nullptr,
      true,
      false,
      Json::object(),
      Json::array(),
      0,
      -0,
      std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::int64_t>::max(),
      std::numeric_limits<std::uint64_t>::max(),
      0.0,
      -0.0,
      1.0,
      0.1,
      1e300,
      -2.5e-310,
      std::numeric_limits<double>::quiet_NaN(),
      std::numeric_limits<double>::infinity(),
      "ünïcödé 😀 \"quoted\" \\ \n\t\x01",
      bad_utf8,
      Json::binary({1, 2, 3}),
      Json{{"b", {1, -2, 3.5, nullptr, "x"}},
           {"a", {{"nested", {{"deeper", Json::array({Json::object()})}}}}},
           {bad_utf8, bad_utf8},
           {"", ""},
           {"é", true}},
  };
  for (const Json& value : cases) {
    std::string out = "prefix:";
    json::append_value(out, value);
    EXPECT_EQ(out, "prefix:" + json::to_text(value)) << json::to_text(value);
  }
}

TEST(JsonNumbers, sixty_four_bit_integers_round_trip_exactly) {
  // The ends of the two 64-bit ranges, 2^64-1 and -2^63. Held as a double, the first would round
  // up to 18446744073709551616.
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

TEST(JsonNumbers, a_top_level_id_keeps_the_text_it_was_written_with) {
  struct Case {
    const char* text;
    const char* id_text;  // what the parse keeps
    const char* written;  // to_text_with_id of the value read
  };
  // Text is kept only where the parsed number could not give it back: 24 digits overflow 64 bits
  // and 1.50 would be written as 1.5, but 7 needs nothing. An empty id_text makes to_text_with_id
  // write the value's own id. A later plain id must also clear the text kept for an earlier one,
  // as in 2.50 followed by 3.
  const Case cases[] = {
      {R"({"b":[1],"id":123456789012345678901234,"a":2})", "123456789012345678901234",
       R"({"a":2,"b":[1],"id":123456789012345678901234})"},
      {R"({"id":1.50})", "1.50", R"({"id":1.50})"},
      {R"({"id":7})", "", R"({"id":7})"},
      // Only the top level's own member, and the last of two.
      {R"({"params":{"id":2.50},"id":"x"})", "", R"({"id":"x","params":{"id":2.5}})"},
      {R"({"id":2.50,"id":3})", "", R"({"id":3})"},
      {R"({"id":3,"id":2.50})", "2.50", R"({"id":2.50})"},
      {R"([{"id":2.50}])", "", R"([{"id":2.5}])"},
  };
  for (const auto& c : cases) {
    std::string id_text;
    json::ParseOptions options;
    // The parse writes through this pointer, so the string has to outlive the call.
    options.id_number_text = &id_text;
    auto parsed = json::parse(c.text, options);
    ASSERT_TRUE(parsed.ok()) << c.text;
    EXPECT_EQ(id_text, c.id_text) << c.text;
    EXPECT_EQ(json::to_text_with_id(*parsed, id_text), c.written) << c.text;
  }
  // With a holder named, the id of the object the top level holds under
  // that name, and only the last such member's.
  const Case held[] = {
      {R"({"id":1.5,"p":{"id":2.50,"q":{"id":3.50}}})", "2.50", R"({"id":2.50,"q":{"id":3.5}})"},
      {R"({"p":{"id":2.50},"p":{"id":4}})", "", R"({"id":4})"},
      {R"({"p":{"id":2.50},"p":null})", "", "null"},
      {R"({"p":{"id":4},"p":{"id":1E+40}})", "1E+40", R"({"id":1E+40})"},
      {R"({"x":{"p":{"id":2.50}},"p":{}})", "", "{}"},
  };
  // The top level's own id (1.5) no longer counts once a holder is named, nor does a `p` nested
  // under `x`. When `p` repeats, the text from the earlier one must go, even if the last `p` is
  // null or has no id.
  for (const auto& c : held) {
    std::string id_text;
    json::ParseOptions options;
    options.id_number_text = &id_text;
    options.id_holder = "p";
    auto parsed = json::parse(c.text, options);
    ASSERT_TRUE(parsed.ok()) << c.text;
    EXPECT_EQ(id_text, c.id_text) << c.text;
    // Pass the holder's value, not the whole message: the kept text belongs to the id directly
    // inside `p`.
    EXPECT_EQ(json::to_text_with_id((*parsed)["p"], id_text), c.written) << c.text;
  }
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
  // The right type but out of range (u16 ends at 65535) is reported as an "invalid value";
  // "invalid type" is for a value of another kind.
  EXPECT_EQ(json::read<std::uint16_t>(Json(70000)).error(), "invalid value: integer `70000`, expected u16");
  EXPECT_EQ(json::read<std::uint64_t>(Json(-1)).error(), "invalid value: integer `-1`, expected u64");
  // A non-negative value built in code is held as a signed integer.
  EXPECT_EQ(json::read<std::uint64_t>(Json(5000)).value(), 5000u);
  // The wording depends on the number of choices: one stands alone, two are joined by "or", three
  // are listed after "one of".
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

// Stands outside the unnamed namespace because a specialization must be declared in a namespace
// enclosing its template. It also has to come before the first json::read<Sample>.
template <>
struct quellmar::json::Read<Sample> {
  static Result<Sample> read(const Json& v) {
    // The reader remembers the first failure, so the calls below need no checks and finish returns
    // either the record or that failure. For the string "x" the type error wins over the missing
    // `name` that required would report next.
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
  // A null `port` reads as absent, `tags` may be left out, and `other` is ignored.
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
  // Depth 128 must pass and depth 200 must fail; the exact limit between them is not pinned here.
  EXPECT_TRUE(json::parse(std::string(128, '[') + std::string(128, ']')).ok());
  auto broken = json::parse("{\"a\":");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error_kind(), ErrorKind::other);
  EXPECT_FALSE(json::parse("{} trailing").ok());
  // Parsing is stricter than writing: a bad UTF-8 byte is refused here, while to_text replaces it.
  EXPECT_FALSE(json::parse("\"\xff\"").ok());
}

TEST(JsonParse, the_whole_input_is_read_even_past_a_nul_byte) {
  using namespace std::string_literals;
  // The `s` suffix keeps the bytes after the NUL. As a C string, the first case would shrink to
  // `{}`, which is valid.
  for (const std::string& text :
       {"{}\0junk"s, "{}\0"s, "\0{}"s, "[1,\0 2]"s, "\"a\0b\""s, "{\"cmd\":\"x\"}\0{\"cmd\":\"y\"}"s}) {
    EXPECT_FALSE(json::parse(text).ok()) << json::to_text(Json(text));
  }
  // An escaped NUL inside a string is an ordinary character.
  auto escaped = json::parse(R"(["a\u0000b"])");
  ASSERT_TRUE(escaped.ok());
  EXPECT_EQ((*escaped)[0].get<std::string>(), "a\0b"s);
}

TEST(JsonParse, bounds_the_number_of_values_in_one_message) {
  // Every value counts: the container itself, each element, each member.
  json::ParseOptions small;
  // `[0,0,0,0]` is exactly 5, the array plus four elements, so the bound is inclusive; a fifth
  // element makes 6 and is refused.
  small.max_values = 5;
  EXPECT_TRUE(json::parse("[0,0,0,0]", small).ok());
  EXPECT_TRUE(json::parse(R"({"a":{},"b":[1]})", small).ok());
  for (const char* text : {"[0,0,0,0,0]", "[{},{},{},{},{}]", R"({"a":1,"b":2,"c":3,"d":4,"e":5})"}) {
    auto refused = json::parse(text, small);
    ASSERT_FALSE(refused.ok()) << text;
    EXPECT_EQ(refused.error(), "JSON message holds more than 5 values") << text;
    EXPECT_EQ(refused.error_kind(), ErrorKind::too_large);
  }
  // The default bound: a flat array a little past it is refused, quickly and
  // without building the whole tree.
  std::string flat = "[0";
  // Gives kMaxValues + 1 zeros, and the array itself makes kMaxValues + 2 values.
  for (std::size_t i = 0; i < json::kMaxValues; ++i) flat += ",0";
  flat += "]";
  auto refused = json::parse(flat);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error_kind(), ErrorKind::too_large);
  EXPECT_EQ(json::parse("[").error_kind(), ErrorKind::other);
}

TEST(JsonParse, duplicate_members_last_win_unless_refused) {
  // Agent messages keep the last member, as they always did.
  auto lenient = json::parse(R"({"a":1,"a":2})");
  ASSERT_TRUE(lenient.ok());
  EXPECT_EQ(json::to_text(*lenient), R"({"a":2})");

  json::ParseOptions strict;
  strict.refuse_duplicates = true;
  // A name counts as repeated only within one object: `a` inside `a`, or in two elements of a
  // list, is accepted.
  EXPECT_TRUE(json::parse(R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})", strict).ok());
  // `path` leads from the top level to the object holding the repeat, without the repeated key,
  // and array positions are decimal text counted from 0. The second element of `list` therefore
  // gives {"list", "1"} with key `y`. Equal values are refused too, as in the first case.
  struct Case {
    const char* text;
    std::vector<std::string> path;
    const char* key;
  } cases[] = {
      {R"({"a":1,"a":1})", {}, "a"},
      {R"({"args":{"config":{"provider":"grok","provider":"codex"}}})", {"args", "config"}, "provider"},
      {R"({"list":[{"x":1},{"y":1,"y":2}]})", {"list", "1"}, "y"},
  };
  for (const auto& c : cases) {
    json::DuplicateMember where;
    auto refused = json::parse(c.text, strict, &where);
    ASSERT_FALSE(refused.ok()) << c.text;
    EXPECT_EQ(refused.error(), "duplicate field `" + std::string(c.key) + "`");
    EXPECT_EQ(where.path, c.path) << c.text;
    EXPECT_EQ(where.key, c.key);
  }
}

}  // namespace
