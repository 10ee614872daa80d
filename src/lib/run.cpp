#include "lib/run.hpp"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <future>
#include <string_view>

#include <boost/asio/signal_set.hpp>

#include "core/files.hpp"
#include "core/runtime.hpp"
#include "lib/app_state.hpp"
#include "lib/commands.hpp"
#include "shell/dispatcher.hpp"
#include "shell/recording_shell.hpp"

namespace quellmar {

namespace {

// Without a window: the application state and the dispatcher run as they do
// behind the window, and the process waits for SIGINT or SIGTERM.
int run_headless() {
  core::Runtime runtime;
  shell::RecordingShell shell;
  AppState state(shell, runtime);
  shell::Dispatcher dispatcher(state, runtime);
  register_commands(dispatcher);

  auto dir = app_data_dir();
  if (dir) {
    std::fprintf(stderr, "Quellmar data directory: %s\n", dir->c_str());
  } else {
    std::fprintf(stderr, "Quellmar data directory unavailable: %s\n", dir.error().c_str());
  }

  std::promise<int> finished;
  auto done = finished.get_future();
  std::once_flag once;
  auto finish = [&](int code) { std::call_once(once, [&] { finished.set_value(code); }); };
  shell.on_exit = [&](int code) { finish(code); };

  boost::asio::signal_set signals(runtime.context(), SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) finish(0);
  });
  const int code = done.get();
  signals.cancel();
  return code;
}

}  // namespace

int run(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--headless") return run_headless();
  }
  // The desktop window comes with the platform layer; until then the
  // headless mode is the only one.
  return run_headless();
}

}  // namespace quellmar
