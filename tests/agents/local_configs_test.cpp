/*
 * Checks how provider entries are gathered from the Codex and Cursor configuration files, and how
 * they are written to JSON, read back and searched for a secret. The fixture gives each of its
 * tests a temporary home folder; a test writes files there and then calls the reader with an
 * environment that points HOME at it. The reader therefore depends on the files and variables a
 * test supplies, not on the machine's own. Codex has one TOML file plus a login file, while Cursor
 * has a list of JSON candidates that is walked recursively. The remaining tests call the
 * conversion and lookup functions directly, without any files.
 */
#include "agents/settings/local_configs.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace quellmar::agents {
namespace {

using quellmar::testing::TempDir;

// Keeps the temporary home alive for the length of one test. GoogleTest builds a new fixture
// object per test, so files written by one are not seen by the next.
class LocalConfigs : public ::testing::Test {
 protected:
  core::EnvLookup env(std::map<std::string, std::string> extra = {}) const {
    // `emplace` does not overwrite, so a test that passes its own HOME keeps it.
    extra.emplace("HOME", home.path().string());
    return core::map_env_lookup(std::move(extra));
  }
  Result<LocalProviderConfigResult> read(AgentKind kind, std::map<std::string, std::string> extra = {}) const {
    return read_local_client_configs(kind, env(std::move(extra)));
  }

  // Must outlive the reads, since the environment holds only its path as text.
  TempDir home;
};

// Each table covers a different set of spellings and wrong types. The tables stand out of
// alphabetical order so that sorting shows, and the last section adds a member that is not a table
// and must be skipped.
constexpr const char* kCodexConfig = R"(
model_provider = "openai"
model = "gpt-5"

[model_providers.zeta]
name = "Zeta"
base_url = ""
baseUrl = "https://zeta.example/v1"
wire_api = "CHAT"
models = ["z-1", 7, "z-2"]
env_key = "ZETA_KEY"
organization = "org-1"
type = "custom"
model = "z-1"

[model_providers.openai]
name = ""
base_url = "https://api.openai.com/v1"
requires_openai_auth = true
env_key = "OPENAI_API_KEY"
wire_api = "responses"

[model_providers.anthro]
api_base = "https://anthropic.example"
protocol = "messages"
env_key = "UNSET_KEY"
models = "a plain text"

[model_providers.odd]
base_url = "https://odd.example"
wire_api = 3
protocol = "chat"

[model_providers]
not_a_table = "skipped"
)";

// Follows four tables through the reader. The file order zeta, openai, anthro, odd comes out as
// anthro, odd, openai, zeta, which is why the entries can be taken by index below.
TEST_F(LocalConfigs, codex_providers_come_out_sorted_with_every_member_mapped) {
  home.write(".codex/config.toml", kCodexConfig);
  home.write(".codex/auth.json", R"({"OPENAI_API_KEY": "sk-from-auth"})");
  // Both keys are set in the environment, but OPENAI_API_KEY must have no effect: the openai table
  // requires the OpenAI login, so its secret comes from auth.json.
  auto result = read(AgentKind::codex, {{"ZETA_KEY", "zeta-secret"}, {"OPENAI_API_KEY", "ignored"}});
  ASSERT_TRUE(result.ok()) << result.error();

  ASSERT_EQ(result->configs.size(), 4u);
  const auto& anthro = result->configs[0];
  const auto& odd = result->configs[1];
  const auto& openai = result->configs[2];
  const auto& zeta = result->configs[3];
  EXPECT_EQ(anthro.id, "anthro");
  // Without a "name" the table's key serves as the name; the empty name of openai is handled the
  // same way.
  EXPECT_EQ(anthro.name, "anthro");
  EXPECT_EQ(anthro.base_url, "https://anthropic.example");
  EXPECT_EQ(anthro.protocol, "anthropic-messages");
  EXPECT_EQ(anthro.env_key, "UNSET_KEY");
  // The variable is named but not set, so the name is kept and the value stays empty.
  EXPECT_EQ(anthro.env_value, "");
  // Codex models must be an array. A plain text gives nothing here, whereas the Cursor walk
  // accepts one.
  EXPECT_EQ(anthro.models, "");
  // "wire_api" present but not a text: no fall back to "protocol".
  EXPECT_EQ(odd.protocol, "openai-responses");

  EXPECT_EQ(openai.name, "openai");
  EXPECT_TRUE(openai.requires_openai_auth);
  // The OpenAI login displaces the variable completely: even its name is cleared, so no later step
  // can prefer it to the token.
  EXPECT_EQ(openai.env_key, "");
  EXPECT_EQ(openai.env_value, "");
  EXPECT_EQ(openai.token, "sk-from-auth");
  // The flag stays false although a token was found, so the flag cannot be used to tell whether
  // `token` is filled.
  EXPECT_FALSE(openai.has_token);

  // The empty "base_url" falls through to "baseUrl", "CHAT" is matched without regard to case, and
  // the 7 in the models array is dropped, leaving "z-1" and "z-2" joined by a line break. The
  // token stays empty because this table does not ask for the OpenAI login.
  LocalProviderConfig expected_zeta{"zeta",
                                    "Zeta",
                                    "https://zeta.example/v1",
                                    "custom",
                                    "",
                                    false,
                                    "ZETA_KEY",
                                    "zeta-secret",
                                    false,
                                    false,
                                    "org-1",
                                    "z-1",
                                    "z-1\nz-2",
                                    "openai-chat-completions"};
  EXPECT_EQ(zeta, expected_zeta);

  EXPECT_EQ(result->source, (home.path() / ".codex" / "config.toml").string());
  EXPECT_EQ(result->active_provider_id, "openai");
}

// The key is used when "auth_mode" is absent, "apikey" or not a text. The mode "chatgpt" blocks it
// even though a key is present. A damaged login file costs only the token, not the provider.
TEST_F(LocalConfigs, the_auth_file_gives_a_token_only_for_an_api_key_login) {
  const std::string config = R"(
model_provider = "openai"
[model_providers.openai]
requires_openai_auth = true
)";
  home.write(".codex/config.toml", config);
  struct Case {
    const char* auth;
    const char* token;
  } cases[] = {
      {R"({"OPENAI_API_KEY": "sk-1"})", "sk-1"},
      {R"({"auth_mode": "apikey", "OPENAI_API_KEY": "sk-1"})", "sk-1"},
      {R"({"auth_mode": 3, "OPENAI_API_KEY": "sk-1"})", "sk-1"},
      {R"({"auth_mode": "chatgpt", "OPENAI_API_KEY": "sk-1"})", ""},
      {R"({"OPENAI_API_KEY": ""})", ""},
      {R"({"OPENAI_API_KEY": "sk-1")", ""},  // broken JSON is ignored
  };
  // The configuration stays the same while auth.json is written anew, so a differing token can
  // only come from the login file.
  for (const auto& c : cases) {
    home.write(".codex/auth.json", c.auth);
    auto result = read(AgentKind::codex);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->configs.at(0).token, c.token) << c.auth;
  }
}

// CODEX_HOME names the folder that holds config.toml itself, without a ".codex" level below it.
TEST_F(LocalConfigs, codex_home_comes_from_CODEX_HOME_and_blank_or_missing_files_give_nothing) {
  TempDir codex_home;
  codex_home.write("config.toml", "[model_providers.p]\nbase_url = \"https://p\"\n");
  auto result = read(AgentKind::codex, {{"CODEX_HOME", codex_home.path().string()}});
  ASSERT_TRUE(result.ok());
  ASSERT_EQ(result->configs.size(), 1u);
  EXPECT_EQ(result->source, (codex_home.path() / "config.toml").string());

  // Without CODEX_HOME the reader goes back to the home folder, where nothing has been written
  // yet. That is a success with no source, not an error.
  auto missing = read(AgentKind::codex);
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->configs.empty());
  EXPECT_EQ(missing->source, std::nullopt);

  home.write(".codex/config.toml", "  \n\t\n");
  EXPECT_TRUE(read(AgentKind::codex)->configs.empty());
  // These are the ideographic space and the no-break space. TOML does not count them as white
  // space, so the blank check has to come before the parser sees the text.
  home.write(".codex/config.toml", "\u3000\u00A0\n");
  auto unicode_blank = read(AgentKind::codex);
  ASSERT_TRUE(unicode_blank.ok()) << unicode_blank.error();
  EXPECT_TRUE(unicode_blank->configs.empty());

  // An active provider without any providers is dropped with them.
  home.write(".codex/config.toml", "model_provider = \"x\"\n[model_providers]\n");
  auto empty = read(AgentKind::codex);
  ASSERT_TRUE(empty.ok());
  // The two absent values are written differently: "source" stays as null, while
  // "activeProviderId" is left out.
  EXPECT_EQ(json::to_text(to_json(*empty)), R"({"configs":[],"source":null})");

  // No home folder at all: nothing, without an error.
  auto no_home = read_local_client_configs(AgentKind::codex, core::map_env_lookup({}));
  ASSERT_TRUE(no_home.ok());
  EXPECT_TRUE(no_home->configs.empty());
}

TEST_F(LocalConfigs, malformed_files_give_the_parser_message) {
  home.write(".codex/config.toml", "[model_providers.p\nbase_url = 1\n");
  auto codex = read(AgentKind::codex);
  ASSERT_FALSE(codex.ok());
  // `rfind` with position 0 tests for a prefix. The rest is the parser's own wording, so the next
  // check asks only that there is some.
  EXPECT_EQ(codex.error().rfind("Codex 配置格式无效: ", 0), 0u);
  EXPECT_GT(codex.error().size(), std::string("Codex 配置格式无效: ").size());

  // A broken first candidate ends the reading although a later one is fine.
  home.write(".cursor/cli-config.json", R"({"baseUrl": )");
  home.write(".cursor/config.json", R"({"baseUrl": "https://ok"})");
  auto cursor = read(AgentKind::cursor);
  ASSERT_FALSE(cursor.ok());
  EXPECT_EQ(cursor.error().rfind("Cursor 配置格式无效: ", 0), 0u);
}

TEST_F(LocalConfigs, cursor_candidates_are_tried_in_order_until_one_has_entries) {
  // A file of white space only (Unicode spaces too) counts as no file.
  home.write(".cursor/cli-config.json", "\u3000\n\u00A0");
  auto after_blank = read(AgentKind::cursor);
  ASSERT_TRUE(after_blank.ok()) << after_blank.error();

  // A valid file without a base address yields no entries, so the search moves on to config.json.
  // A broken file would have ended it with an error.
  home.write(".cursor/cli-config.json", R"({"editor": {"vimMode": true}})");
  home.write(".cursor/config.json", R"({"provider": "p1", "baseUrl": "https://one"})");
  auto result = read(AgentKind::cursor);
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_EQ(result->configs.size(), 1u);
  // The id is taken from the "provider" member, yet Cursor entries name no active provider.
  EXPECT_EQ(result->configs[0].id, "p1");
  EXPECT_EQ(result->source, (home.path() / ".cursor" / "config.json").string());
  EXPECT_EQ(result->active_provider_id, std::nullopt);
}

// The walk visits members in sorted key order, not in the order of the text, so alpha comes before
// zeta. An object with a base address becomes an entry and its members are still searched, as the
// root shows. An array inside an array is not entered. In "skip" the empty "baseUrl" hides the
// filled "apiBase", unlike the Codex reader, which tries the next spelling.
TEST_F(LocalConfigs, the_cursor_walk_finds_nested_providers_in_member_order) {
  home.write(".cursor/cli-config.json", R"({
    "baseUrl": "https://root",
    "zeta": {"base_url": "https://zeta", "displayName": "Zeta", "wire_api": "Anthropic",
             "apiKey": "tok", "org": "o", "defaultModel": "m", "models": ["a", 1, "b"],
             "envKey": "ZK", "providerType": "t"},
    "providers": [
      {"apiBase": "https://p1"},
      {"apiBase": "https://p2", "models": "x\ny"},
      [{"baseUrl": "https://inside-nested-array"}],
      "text"
    ],
    "skip": {"baseUrl": "", "apiBase": "https://shadowed"},
    "alpha": {"inner": {"baseURL": "https://deep", "id": "deep-id", "name": 5}}
  })");
  auto result = read(AgentKind::cursor, {{"ZK", "zk-value"}});
  ASSERT_TRUE(result.ok()) << result.error();
  std::vector<std::string> ids, urls;
  for (const auto& c : result->configs) {
    ids.push_back(c.id);
    urls.push_back(c.base_url);
  }
  // An entry without its own id takes the key it sits under. Both array elements therefore become
  // "providers", so ids are not unique, and the root, having no key, gets "cursor-provider".
  EXPECT_EQ(ids, (std::vector<std::string>{"cursor-provider", "deep-id", "providers", "providers", "zeta"}));
  EXPECT_EQ(urls,
            (std::vector<std::string>{"https://root", "https://deep", "https://p1", "https://p2", "https://zeta"}));
  const auto& deep = result->configs[1];
  EXPECT_EQ(deep.name, "deep-id");  // a "name" that is no text is passed over
  EXPECT_EQ(result->configs[3].models, "x\ny");
  // Unlike a Codex entry that needs the login, a Cursor entry can carry a token from the file and
  // a value from the environment at once; both are kept.
  LocalProviderConfig expected_zeta{"zeta",     "Zeta", "https://zeta", "t", "tok", false,  "ZK",
                                    "zk-value", false,  false,          "o", "m",   "a\nb", "anthropic-messages"};
  EXPECT_EQ(result->configs[4], expected_zeta);
}

// Grok gives an empty result rather than an error, so callers need no special case for it.
TEST_F(LocalConfigs, grok_has_no_files_and_the_home_may_come_from_USERPROFILE) {
  auto grok = read(AgentKind::grok);
  ASSERT_TRUE(grok.ok());
  EXPECT_EQ(json::to_text(to_json(*grok)), R"({"configs":[],"source":null})");

  home.write(".cursor/config.json", R"({"baseUrl": "https://u"})");
  auto result =
      read_local_client_configs(AgentKind::cursor, core::map_env_lookup({{"USERPROFILE", home.path().string()}}));
  ASSERT_TRUE(result.ok());
  ASSERT_EQ(result->configs.size(), 1u);
}

// Compares the whole text, so a change in member order or in the camel-case names fails here.
TEST(LocalProviderConfigJson, is_written_in_member_order_and_read_back) {
  LocalProviderConfigResult result;
  result.configs.push_back(
      {"id", "name", "https://b", "", "tok", false, "K", "v", false, true, "", "m", "a\nb", "openai-responses"});
  result.source = "/home/u/.codex/config.toml";
  result.active_provider_id = "id";
  EXPECT_EQ(json::to_text(to_json(result)),
            R"({"configs":[{"id":"id","name":"name","baseUrl":"https://b","type":"","token":"tok",)"
            R"("hasToken":false,"envKey":"K","envValue":"v","hasEnvValue":false,"requiresOpenaiAuth":true,)"
            R"("organization":"","model":"m","models":"a\nb","protocol":"openai-responses"}],)"
            R"("source":"/home/u/.codex/config.toml","activeProviderId":"id"})");

  // The ordered output is turned into a plain Json value so that members can be removed. Both
  // flags were false, and leaving them out must read back as the same entry.
  Json entry = json::to_generic(to_json(result.configs[0]));
  entry.erase("hasToken");
  entry.erase("hasEnvValue");
  auto back = json::read<LocalProviderConfig>(entry);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, result.configs[0]);
  // Unlike the flags, the protocol has no default, and the error names the missing member.
  entry.erase("protocol");
  EXPECT_EQ(json::read<LocalProviderConfig>(entry).error(), "missing field `protocol`");
}

// Case is ignored, but surrounding space is not trimmed, so " chat" lands on the default,
// openai-responses, like any unknown spelling here.
TEST(WireApiProtocol, maps_the_agents_spellings) {
  EXPECT_EQ(wire_api_protocol("chat"), "openai-chat-completions");
  EXPECT_EQ(wire_api_protocol("Chat_Completions"), "openai-chat-completions");
  EXPECT_EQ(wire_api_protocol("chat-completions"), "openai-chat-completions");
  EXPECT_EQ(wire_api_protocol("MESSAGES"), "anthropic-messages");
  EXPECT_EQ(wire_api_protocol("anthropic-messages"), "anthropic-messages");
  EXPECT_EQ(wire_api_protocol("responses"), "openai-responses");
  EXPECT_EQ(wire_api_protocol(""), "openai-responses");
  EXPECT_EQ(wire_api_protocol(" chat"), "openai-responses");
}

// The search stops at the first entry with the id. Its empty env_value gives nothing, even though
// the second "a" holds "later".
TEST(StoredConfigSecret, takes_the_first_entry_with_the_id) {
  std::vector<LocalProviderConfig> configs(2);
  configs[0].id = "a";
  configs[0].env_value = "";
  configs[0].token = "t1";
  configs[1].id = "a";
  configs[1].env_value = "later";
  EXPECT_EQ(stored_config_secret(configs, "a", "token"), "t1");
  EXPECT_EQ(stored_config_secret(configs, "a", "envValue"), std::nullopt);
  EXPECT_EQ(stored_config_secret(configs, "a", "name"), std::nullopt);
  EXPECT_EQ(stored_config_secret(configs, "b", "token"), std::nullopt);
}

}  // namespace
}  // namespace quellmar::agents
