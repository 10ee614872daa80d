// The declared page commands as the application binds them: every one has a
// body, and every phone method declared beside a command is one the desktop's
// gateway answers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/device_gateway_methods.hpp"
#include "gateway/shares/shares.hpp"
#include "shell/command_table.hpp"
#include "support/dispatch_harness.hpp"

using namespace quellmar;

TEST(PageCommands, EveryDeclaredCommandHasABodyAndEveryPhoneMethodIsServed) {
  quellmar::testing::DispatchHarness h;
  EXPECT_THAT(h.dispatcher.unbound(), ::testing::IsEmpty());

  const auto methods = app::device_gateway_methods(h.state);
  gateway::ShareStore shares{gateway::ShareStoreHooks{}};
  int phone_methods = 0;
  for (const shell::CommandSpec& command : shell::command_table()) {
    if (command.phone_method.empty()) continue;
    ++phone_methods;
    const bool served =
        methods.contains(command.phone_method) ||
        gateway::serve_share_method(shares, std::nullopt, command.phone_method, Json::object()).has_value();
    EXPECT_TRUE(served) << command.name << ": " << command.phone_method;
  }
  EXPECT_EQ(phone_methods, 16);
}
