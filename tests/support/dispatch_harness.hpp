#pragma once
// Calls commands through the dispatcher as the page does and waits for the
// answer. One harness per test: its own runtime, shell and AppState.

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "core/runtime.hpp"
#include "shell/dispatcher.hpp"
#include "shell/page_calls.hpp"
#include "support/recording_shell.hpp"
#include "support/test_time.hpp"

namespace quellmar::testing {

struct Answer {
  bool ok = false;
  std::string payload;  // result JSON text, or the error text
  bool answered = false;
};

class DispatchHarness {
 public:
  DispatchHarness() : runtime(4), state(shell, runtime), dispatcher(runtime) {
    app::register_commands(dispatcher, state);
  }
  // Tasks still ending (a device session reporting its disconnection) reach
  // the state and the shell: they stop before either goes.
  ~DispatchHarness() { runtime.stop(); }

  /// Invokes and waits up to `limit` for the answer; `answered` is false when
  /// none came (restart) and `ok`/`payload` are then empty.
  Answer call(std::string_view name, Json args = Json::object(),
              std::chrono::milliseconds limit = test_support::kPatience) {
    auto answer = start(name, std::move(args));
    if (answer.wait_for(limit) != std::future_status::ready) return Answer{};
    try {
      return answer.get();
    } catch (const std::future_error&) {
      return Answer{};  // the reply was dropped without an answer
    }
  }

  /// Reads a message as the page's text arrives ({"cmd":…,"args":…}) and
  /// calls its command, for what only the raw text can show.
  Answer call_message(std::string_view text, std::chrono::milliseconds limit = test_support::kPatience) {
    auto message = shell::parse_page_message(text);
    if (!message) return Answer{false, message.error(), true};
    auto answer = start(message->cmd, std::move(message->args), std::move(message->refused));
    if (answer.wait_for(limit) != std::future_status::ready) return Answer{};
    return answer.get();
  }

  /// Invokes without waiting.
  std::future<Answer> start(std::string_view name, Json args = Json::object(), shell::ArgumentRefusals refused = {}) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    const bool handled = dispatcher.invoke(
        name, std::move(args),
        [promise](bool ok, std::string payload) {
          promise->set_value(Answer{ok, std::move(payload), true});
        },
        false, std::move(refused));
    if (!handled) promise->set_value(Answer{false, shell::command_not_found(name), true});
    return future;
  }

  core::Runtime runtime;
  shell::RecordingShell shell;
  app::AppState state;
  shell::Dispatcher dispatcher;
};

}  // namespace quellmar::testing
