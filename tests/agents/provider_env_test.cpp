/*
 * Turns stored provider entries into environment variables and lays them over a base environment.
 * provider_env_from_configs reads a document of entry lists into a map from name to value.
 * ProviderEnvironment checks such a map as a whole and, if it passes, makes it the current
 * overlay, which lookups consult before the base. The command side reads its argument into the
 * same kind of map and applies it, so a refusal there carries the same text.
 */
#include "agents/settings/provider_env.hpp"

#include <gtest/gtest.h>

namespace quellmar::agents {
namespace {

// The lists are taken in the order codex, cursor, grok, whatever their order in the document. In
// the last row K becomes "codex", "cursor1", "cursor2" and finally "grok", and the entry that is
// plain text is skipped.
TEST(ProviderEnvFromConfigs, derives_variables_entry_by_entry) {
  struct Case {
    const char* name;
    Json document;
    // Empty where an entry adds nothing: an incomplete or mistyped entry is passed over without an
    // error.
    ProviderEnv expected;
  } cases[] = {
      {"not an object", Json::array(), {}},
      {"grok base url trimmed of spaces and trailing slashes",
       {{"grok", {{{"baseUrl", "  https://api.x.ai/v1// "}}}}},
       {{"XAI_API_BASE_URL", "https://api.x.ai/v1"}}},
      {"grok base_url used when baseUrl is absent",
       {{"grok", {{{"base_url", "https://b"}}}}},
       {{"XAI_API_BASE_URL", "https://b"}}},
      {"grok baseUrl present but not a text wins over base_url",
       {{"grok", {{{"baseUrl", 5}, {"base_url", "https://b"}}}}},
       {}},
      {"grok token in token mode",
       {{"grok", {{{"credentialMode", "token"}, {"token", " xai-1 "}}}}},
       {{"XAI_API_KEY", "xai-1"}}},
      {"codex token mode adds nothing",
       {{"codex", {{{"credentialMode", "token"}, {"token", "sk"}, {"envKey", "OPENAI_API_KEY"}, {"envValue", "v"}}}}},
       {}},
      {"codex env mode sets the named variable",
       {{"codex", {{{"credentialMode", "env"}, {"envKey", " OPENAI_API_KEY "}, {"envValue", " sk-1 "}}}}},
       {{"OPENAI_API_KEY", "sk-1"}}},
      {"no mode with a token is token mode",
       {{"grok", {{{"token", "xai-2"}, {"envKey", "K"}, {"envValue", "v"}}}}},
       {{"XAI_API_KEY", "xai-2"}}},
      {"no mode without a token is env mode", {{"cursor", {{{"envKey", "K"}, {"envValue", "v"}}}}}, {{"K", "v"}}},
      {"mode compared exactly: ENV is token mode",
       {{"cursor", {{{"credentialMode", "ENV"}, {"envKey", "K"}, {"envValue", "v"}}}}},
       {}},
      {"env mode needs both key and value",
       {{"cursor", {{{"credentialMode", "env"}, {"envKey", "K"}, {"envValue", "  "}}}}},
       {}},
      {"pasted values lose Unicode white space too (no-break and ideographic spaces)",
       {{"grok", {{{"baseUrl", "\u3000https://api.x.ai/v1/\u00A0"}, {"token", "xai-3\u00A0"}}}},
        {"codex", {{{"envKey", "\u2003OPENAI_API_KEY"}, {"envValue", "sk-2\u3000"}}}}},
       {{"XAI_API_BASE_URL", "https://api.x.ai/v1"}, {"XAI_API_KEY", "xai-3"}, {"OPENAI_API_KEY", "sk-2"}}},
      {"later entries win, grok after cursor after codex",
       {{"grok", {{{"envKey", "K"}, {"envValue", "grok"}}}},
        {"codex", {{{"envKey", "K"}, {"envValue", "codex"}}, "not an entry"}},
        {"cursor", {{{"envKey", "K"}, {"envValue", "cursor1"}}, {{"envKey", "K"}, {"envValue", "cursor2"}}}}},
       {{"K", "grok"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(provider_env_from_configs(c.document), c.expected) << c.name;
  }
}

// The second group of names is well formed but reserved, such as PATH and NODE_OPTIONS, and gets
// the same text as a malformed name.
TEST(ProviderEnvironment, refuses_bad_names_and_values_with_their_texts) {
  struct Case {
    // Strings with their own length, because the last value holds a zero byte that a plain C
    // string would end at.
    std::string name, value, error;
  } cases[] = {
      {"", "v", "Provider 环境变量名不能为空"},
      {"1ABC", "v", "Provider 环境变量名无效: 1ABC"},
      {"MY-KEY", "v", "Provider 环境变量名无效: MY-KEY"},
      {"KEYé", "v", "Provider 环境变量名无效: KEYé"},
      {"LD_PRELOAD", "/tmp/x.so", "Provider 环境变量名无效: LD_PRELOAD"},
      {"DYLD_INSERT_LIBRARIES", "/tmp/x", "Provider 环境变量名无效: DYLD_INSERT_LIBRARIES"},
      {"NODE_OPTIONS", "--require /tmp/x.js", "Provider 环境变量名无效: NODE_OPTIONS"},
      {"PATH", "/tmp", "Provider 环境变量名无效: PATH"},
      {"KEY", "", "Provider 环境变量 KEY 的值不能为空"},
      {"KEY", std::string("a\0b", 3), "Provider 环境变量 KEY 的值不能包含空字符"},
  };
  for (const auto& c : cases) {
    ProviderEnvironment env;
    ASSERT_TRUE(env.apply({{"KEEP", "1"}}).ok());
    // The good name travels with the bad one to show that the map is checked before any of it is
    // stored.
    auto applied = env.apply({{"GOOD_NAME", "v"}, {c.name, c.value}});
    ASSERT_FALSE(applied.ok()) << c.name;
    EXPECT_EQ(applied.error(), c.error);
    // A refused map changes nothing.
    EXPECT_EQ(env.current(), (ProviderEnv{{"KEEP", "1"}})) << c.name;
  }
  ProviderEnvironment env;
  // LDX and MY_PATH only resemble the refused LD_PRELOAD and PATH, so the rule must not match
  // loosely.
  EXPECT_TRUE(env.apply({{"_leading_underscore", "v"}, {"LDX", "v"}, {"MY_PATH", "v"}}).ok());
}

TEST(ProviderEnvironment, each_application_replaces_the_overlay_and_the_base_shows_through) {
  ProviderEnvironment env;
  const core::EnvLookup base = core::map_env_lookup({{"XAI_API_KEY", "from-shell"}, {"HOME", "/home/u"}});
  // Made before anything is applied, yet expected to follow each later change, so it must consult
  // the environment at every call and not hold a copy.
  const core::EnvLookup seen = env.effective_lookup(base);

  ASSERT_TRUE(env.apply({{"XAI_API_KEY", "first"}}).ok());
  ASSERT_TRUE(env.apply({{"XAI_API_KEY", "second"}, {"OPENAI_API_KEY", "sk"}}).ok());
  EXPECT_EQ(seen("XAI_API_KEY"), "second");
  // Only the overlay is in the snapshot: HOME from the base is absent.
  EXPECT_EQ(env.snapshot(),
            (std::map<std::string, std::optional<std::string>>{{"OPENAI_API_KEY", "sk"}, {"XAI_API_KEY", "second"}}));

  // An empty map puts back what was there before the first application.
  ASSERT_TRUE(env.apply({}).ok());
  EXPECT_EQ(seen("XAI_API_KEY"), "from-shell");
  // Set by the second application only and unknown to the base, so it vanishes with the overlay.
  EXPECT_EQ(seen("OPENAI_API_KEY"), std::nullopt);
  EXPECT_EQ(seen("HOME"), "/home/u");
  EXPECT_TRUE(env.snapshot().empty());
}

TEST(ProviderEnvironment, the_command_argument_must_be_an_object_of_texts) {
  EXPECT_TRUE(read_provider_env(Json{{"A", "1"}}).ok());
  auto not_text = read_provider_env(Json{{"A", 1}});
  ASSERT_FALSE(not_text.ok());
  // The refusal quotes the offending value and its type.
  EXPECT_EQ(not_text.error(), "invalid type: integer `1`, expected a string");
  EXPECT_FALSE(read_provider_env(Json::array()).ok());

  ProviderEnvironment env;
  auto answer = provider_apply_env(env, {{"A", "1"}});
  ASSERT_TRUE(answer.ok());
  // Success is answered with null, not with the applied map.
  EXPECT_TRUE(answer->is_null());
  EXPECT_EQ(provider_apply_env(env, {{"A", ""}}).error(), "Provider 环境变量 A 的值不能为空");
}

}  // namespace
}  // namespace quellmar::agents
