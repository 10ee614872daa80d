/*
 * Tests the rules for leaving, hiding and showing the application. Lifecycle receives requests
 * from the system, the tray and the menu, and acts on a window and an event sink that are replaced
 * here by recording doubles. Until the shared exit flag is set, an exit is held back and the page
 * is told through an event, so the page can decide. Closing the main window hides it, and the
 * application goes on running.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/lifecycle.hpp"

namespace quellmar::shell {
namespace {

// Keeps each event as a name and payload pair in the order sent, so a test can compare the whole
// history.
struct Events : core::EventSink {
  std::vector<std::pair<std::string, std::string>> sent;
  void emit_text(std::string_view name, std::string payload) override { sent.emplace_back(name, payload); }
};

// Counts the calls as well as keeping the state, since showing a window that is already visible
// would not change shown. Setting present to false stands for a missing window.
struct Window : MainWindow {
  bool present = true;
  bool shown = true;
  int hides = 0, shows = 0;
  bool exists() const override { return present; }
  bool visible() const override { return shown; }
  void hide() override { ++hides, shown = false; }
  void show() override { ++shows, shown = true; }
};

struct Fixture {
  std::atomic<bool> exit_allowed{false};
  Events events;
  Window window;
  // Declared last so that it is built after the three objects it is given and destroyed before
  // them. A test changes exit_allowed later, and the lifecycle sees the new value.
  Lifecycle lifecycle{exit_allowed, events, window};
};

const std::pair<std::string, std::string> kExitEvent{"quellmar-exit-requested", "null"};

TEST(Lifecycle, an_exit_is_held_back_and_reported_until_it_is_allowed) {
  Fixture f;
  // True lets the exit go ahead and false holds it back. An exit without a code is treated like
  // one with code 0.
  EXPECT_FALSE(f.lifecycle.exit_requested(std::nullopt));
  EXPECT_FALSE(f.lifecycle.exit_requested(0));
  EXPECT_EQ(f.events.sent, (std::vector{kExitEvent, kExitEvent}));

  f.exit_allowed = true;
  EXPECT_TRUE(f.lifecycle.exit_requested(0));
  EXPECT_TRUE(f.lifecycle.exit_requested(std::nullopt));
  EXPECT_EQ(f.events.sent.size(), 2u) << "an allowed exit emits nothing";
}

TEST(Lifecycle, a_restart_request_is_never_held_back_but_still_reported) {
  Fixture f;
  EXPECT_TRUE(f.lifecycle.exit_requested(kRestartExitCode));
  EXPECT_EQ(f.events.sent, std::vector{kExitEvent});
  // Only the exact restart code passes while the flag is unset. The code one below it is held back
  // like an ordinary exit.
  EXPECT_FALSE(f.lifecycle.exit_requested(kRestartExitCode - 1));
}

TEST(Lifecycle, closing_the_main_window_hides_it_and_other_windows_close) {
  Fixture f;
  // True means the close was handled by hiding. False lets the window close, as for the other
  // labels below.
  EXPECT_TRUE(f.lifecycle.close_requested("main"));
  EXPECT_EQ(f.window.hides, 1);
  EXPECT_FALSE(f.window.shown);
  for (const char* label : {"main2", "mainwindow", "Main", ""}) {
    EXPECT_FALSE(f.lifecycle.close_requested(label)) << label;
  }
  EXPECT_EQ(f.window.hides, 1);
  f.window.present = false;
  // With no window left, closing "main" is still reported as handled, but hide is not called, so
  // the count stays at 1.
  EXPECT_TRUE(f.lifecycle.close_requested("main"));
  EXPECT_EQ(f.window.hides, 1);
}

TEST(Lifecycle, reopen_shows_the_window_only_when_nothing_is_visible) {
  Fixture f;
  f.lifecycle.reopen(true);
  EXPECT_EQ(f.window.shows, 0);
  f.lifecycle.reopen(false);
  EXPECT_EQ(f.window.shows, 1);
}

TEST(Lifecycle, only_a_released_left_click_on_the_tray_shows_the_window) {
  Fixture f;
  // Each of these three differs from the accepted click in the button or the button state, so none
  // may show the window.
  f.lifecycle.tray_clicked(MouseButton::left, ButtonState::down);
  f.lifecycle.tray_clicked(MouseButton::right, ButtonState::up);
  f.lifecycle.tray_clicked(MouseButton::middle, ButtonState::up);
  EXPECT_EQ(f.window.shows, 0);
  f.lifecycle.tray_clicked(MouseButton::left, ButtonState::up);
  EXPECT_EQ(f.window.shows, 1);
}

TEST(Lifecycle, tray_menu_items_show_the_window_or_ask_the_page) {
  Fixture f;
  f.lifecycle.menu_item("show-main-window");
  EXPECT_EQ(f.window.shows, 1);
  f.lifecycle.menu_item("quit-quellmar");
  EXPECT_EQ(f.events.sent, std::vector{kExitEvent});
  f.lifecycle.menu_item("something-else");
  EXPECT_EQ(f.window.shows, 1);
  // An unknown menu id does nothing: the counts of shows and events are the same as before it.
  EXPECT_EQ(f.events.sent.size(), 1u);
  f.window.present = false;
  f.lifecycle.menu_item("show-main-window");
  // The menu item checks that the window exists before showing it, so the count does not move.
  EXPECT_EQ(f.window.shows, 1);
}

}  // namespace
}  // namespace quellmar::shell
