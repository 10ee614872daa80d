/*
 * Checks the defaults of a freshly built AppState, before anything subscribes to its device
 * events.
 */
#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "core/runtime.hpp"
#include "support/recording_shell.hpp"

using namespace quellmar;
using quellmar::app::AppState;

TEST(AppState, starts_with_exit_held_back_and_device_texts_dropped_without_subscribers) {
  // Runtime and shell are declared before the state built on them, so they are destroyed after it.
  core::Runtime runtime(2);
  shell::RecordingShell shell;
  AppState state(shell, runtime);
  EXPECT_FALSE(state.exit_allowed.load());
  EXPECT_EQ(state.device_events.receiver_count(), 0u);
  // With no receiver, send returns 0 rather than throwing.
  EXPECT_EQ(state.device_events.send(R"({"method":"quellmar/queue/changed"})"), 0u);
}
