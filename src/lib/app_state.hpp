#pragma once
// The one application state, built once by `run` and handed to every command
// body. Each field is owned by the subsystem that uses it and sits behind its
// own lock or atomic; there is no lock over the whole record.

#include <atomic>
#include <memory>

#include "agents/cursor_models.hpp"
#include "agents/provider_env.hpp"
#include "core/channel.hpp"
#include "core/runtime.hpp"
#include "shell/shell_host.hpp"

namespace quellmar {

namespace workspace {
struct SharedQueue;
}

struct AppState {
  AppState(shell::ShellHost& shell, core::Runtime& runtime);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
  ~AppState();

  /// The desktop shell: events to the page, exit, clipboard, window.
  shell::ShellHost& shell;
  /// The asynchronous runtime every task runs on.
  core::Runtime& runtime;

  /// The provider environment: an overlay applied to every child we start.
  agents::ProviderEnvironment provider_env;
  /// The cached Cursor model list ("model/list" of the Cursor kind).
  agents::CursorModelCache cursor_models;

  /// Texts for every paired device session (queue and share changes, agent
  /// traffic in envelopes). With no session subscribed a text is dropped.
  core::BroadcastSender device_events{1024};

  /// Set once by quit and restart; the run-event handler lets exit requests
  /// pass from then on. Sequentially consistent reads and writes.
  std::atomic<bool> exit_allowed{false};

  /// The prompt queue of all conversations, shared with the device gateway.
  std::shared_ptr<workspace::SharedQueue> queue;
};

}  // namespace quellmar
