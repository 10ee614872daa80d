/*
 * Pins down the exact texts that the JSON helpers and the AgentKind reader produce, error messages
 * included, by comparing whole strings; changing a single word in them fails here.
 */
#include <gtest/gtest.h>

#include "core/agent_kind.hpp"
#include "core/json.hpp"

using namespace quellmar;

namespace {

TEST(JsonHelpers, value_to_text_gives_bare_strings_and_compact_json_otherwise) {
  EXPECT_EQ(value_to_text(Json("abc")), "abc");
  EXPECT_EQ(value_to_text(Json(1.5)), "1.5");
  EXPECT_EQ(value_to_text(Json(42)), "42");
  EXPECT_EQ(value_to_text(Json(nullptr)), "null");
  EXPECT_EQ(value_to_text(Json::array({1, "a"})), R"([1,"a"])");
  // Keys come out sorted, not in the order they were written, so equal objects give equal text.
  EXPECT_EQ(value_to_text(Json{{"b", 1}, {"a", 2}}), R"({"a":2,"b":1})");
  // The text drops the type: the number 7 and the string "7" can no longer be told apart.
  EXPECT_EQ(value_to_text(Json(7)), value_to_text(Json("7")));
}

TEST(JsonHelpers, text_helpers_count_characters_not_bytes) {
  std::string out = "x";
  // Each of these characters takes 3 bytes in UTF-8, so a limit of 3 adds 9 bytes. The limit
  // covers what is added, not the "x" already there.
  push_chars_limited(out, "一二三四五", 3);
  EXPECT_EQ(out, "x一二三");
  push_chars_limited(out, "abc", 0);
  EXPECT_EQ(out, "x一二三");
  push_chars_limited(out, "ab", 10);
  EXPECT_EQ(out, "x一二三ab");
  // The views point into the array: it must outlive them.
  const Json mixed = Json::array({"a", 1, nullptr, "b"});
  auto strings = collect_string_values(mixed);
  ASSERT_EQ(strings.size(), 2u);
  EXPECT_EQ(strings[0], "a");
  EXPECT_EQ(strings[1], "b");
  const Json obj{{"present", nullptr}};
  // A key holding null counts as present; only a missing key gives no value.
  EXPECT_TRUE(optional_value_clone(obj, "present").has_value());
  EXPECT_FALSE(optional_value_clone(obj, "missing").has_value());
}

TEST(AgentKind, reads_ids_and_single_key_maps_and_refuses_the_rest) {
  EXPECT_EQ(json::read<AgentKind>(Json("grok")).value(), AgentKind::grok);
  EXPECT_EQ(json::read<AgentKind>(Json{{"cursor", nullptr}}).value(), AgentKind::cursor);
  struct Case {
    Json value;
    std::string error;
  };
  // Each wrong shape has its own message: a value beside the name, no key or two keys, an unknown
  // name (case matters), and a type that is neither string nor map.
  const Case cases[] = {
      {Json{{"cursor", 1}}, "invalid type: integer `1`, expected unit variant"},
      {Json::object(), "invalid value: map, expected map with a single key"},
      {Json{{"codex", nullptr}, {"grok", nullptr}}, "invalid value: map, expected map with a single key"},
      {Json("Codex"), "unknown variant `Codex`, expected one of `codex`, `cursor`, `grok`"},
      {Json(3), "invalid type: integer `3`, expected string or map"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::read<AgentKind>(c.value).error(), c.error);
  EXPECT_EQ(json::to_text(Json{{"provider", to_json(AgentKind::cursor)}}), R"({"provider":"cursor"})");
  EXPECT_EQ(provider_message_event(AgentKind::grok), "provider-message-grok");
  EXPECT_EQ(provider_status_event(AgentKind::codex), "provider-status-codex");
  EXPECT_EQ(agent_display_name(AgentKind::cursor), "Cursor");
}

}  // namespace
