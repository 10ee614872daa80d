// The HTTP client's settings read from the environment. Its requests, redirects
// and time limits are exercised through the model-list fetches of the agents.

#include "net/http_client.hpp"

#include <gtest/gtest.h>

namespace quellmar::net {
namespace {

TEST(ProxySettings, pick_the_variable_for_the_scheme) {
  const auto env = core::map_env_lookup({{"HTTPS_PROXY", "http://s:1"}, {"http_proxy", "http://p:2"},
                                   {"NO_PROXY", "internal"}});
  EXPECT_EQ(proxy_settings_for("https://a/models", env).proxy, "http://s:1");
  EXPECT_EQ(proxy_settings_for("http://a/models", env).proxy, "http://p:2");
  EXPECT_EQ(proxy_settings_for("http://a/models", env).no_proxy, "internal");
  EXPECT_EQ(proxy_settings_for("https://a", core::map_env_lookup({{"HTTPS_PROXY", ""}})).proxy, "");
}

}  // namespace
}  // namespace quellmar::net
