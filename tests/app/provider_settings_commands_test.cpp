/*
 * Checks that a settings document survives a write and a read through the dispatcher, and that
 * environment maps and arguments with unacceptable content are refused. The fixture redirects
 * XDG_DATA_HOME first; each test then builds its own harness, which is destroyed before TearDown
 * restores the variable.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/random.hpp"
#include "support/dispatch_harness.hpp"

using namespace quellmar;
using quellmar::testing::DispatchHarness;
namespace fs = std::filesystem;

namespace {

// The settings commands as the page calls them, against a private data
// directory.
class ProviderSettingsCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    data_home = fs::temp_directory_path() / ("quellmar-settings-" + uuid_v4_simple());
    fs::create_directories(data_home);
    const char* old = std::getenv("XDG_DATA_HOME");
    // The value is copied because a later setenv may invalidate the pointer from getenv. An empty
    // optional means the variable was not set, so TearDown unsets it instead of leaving it empty.
    saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
  }
  void TearDown() override {
    if (saved)
      ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
    else
      ::unsetenv("XDG_DATA_HOME");
    fs::remove_all(data_home);
  }
  fs::path data_home;
  std::optional<std::string> saved;
};

TEST_F(ProviderSettingsCommands, write_then_read_gives_the_document_back) {
  DispatchHarness h;
  EXPECT_EQ(h.call("provider_config_read").payload, "null");
  const std::string doc = R"({"codex":[],"cursor":[],"grok":[{"id":"x","token":"secret"}]})";
  auto written = h.call("provider_config_write", {{"payload", doc}});
  ASSERT_TRUE(written.ok) << written.payload;
  auto read = h.call("provider_config_read");
  ASSERT_TRUE(read.ok) << read.payload;
  // The document comes back as one JSON string, quoted and escaped, not as a nested object.
  EXPECT_EQ(read.payload, json::to_text(Json(doc)));
  EXPECT_TRUE(fs::exists(data_home / "app.quellmar.client" / "provider-configs.enc"));
}

TEST_F(ProviderSettingsCommands, environment_refusals_and_argument_shapes) {
  DispatchHarness h;
  EXPECT_TRUE(h.call("provider_apply_env", {{"providerEnv", {{"OPENAI_API_KEY", "k"}}}}).ok);
  EXPECT_EQ(h.state.provider_env.current().at("OPENAI_API_KEY"), "k");
  auto refused = h.call("provider_apply_env", {{"providerEnv", {{"LD_PRELOAD", "/x.so"}}}});
  EXPECT_FALSE(refused.ok);
  // A refused map changes nothing.
  EXPECT_EQ(h.state.provider_env.current().count("LD_PRELOAD"), 0u);
  // The value 1 is a number where a string is required, so the call fails on its argument, and the
  // message names both the argument and the command.
  EXPECT_EQ(h.call("provider_apply_env", {{"providerEnv", {{"A", 1}}}}).payload,
            "invalid args `providerEnv` for command `provider_apply_env`: invalid type: integer `1`, expected a "
            "string");
  EXPECT_EQ(h.call("provider_read_local_configs", {{"provider", "gemini"}}).payload,
            "invalid args `provider` for command `provider_read_local_configs`: unknown variant `gemini`, expected "
            "one of `codex`, `cursor`, `grok`");
}

}  // namespace
