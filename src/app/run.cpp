#include "app/run.hpp"

#include <spawn.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/signal_set.hpp>

#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "core/descriptors.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "core/runtime.hpp"
#include "shell/dispatcher.hpp"
#include "shell/headless_shell.hpp"

namespace quellmar::app {

namespace {

// Threads for blocking work. A companion generation holds four of them for as
// long as its images service takes to draw (a minute or more); the others keep
// file work of the other commands moving meanwhile.
constexpr unsigned kBlockingWorkers = 8;

// The status of a start-up that could not build the window's shell, the same
// as a failed build of the application's configuration.
constexpr int kBuildFailureStatus = 101;

// Without a window: the application state and the dispatcher run as they do
// behind the window, and the process waits for SIGINT or SIGTERM.
int run_headless() {
  std::promise<int> finished;
  auto done = finished.get_future();
  std::once_flag once;
  auto finish = [&](int code) { std::call_once(once, [&] { finished.set_value(code); }); };

  core::Runtime runtime(0, kBlockingWorkers);
  shell::HeadlessShell shell(finish);
  AppState state(shell, runtime);
  shell::Dispatcher dispatcher(runtime);
  register_commands(dispatcher, state);

  auto dir = app_data_dir();
  if (dir) {
    std::fprintf(stderr, "Quellmar data directory: %s\n", dir->c_str());
  } else {
    std::fprintf(stderr, "Quellmar data directory unavailable: %s\n", dir.error().c_str());
  }

  boost::asio::signal_set signals(runtime.context(), SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) finish(0);
  });
  const int code = done.get();
  signals.cancel();
  // Tasks hold references into the state: stop them before it is released.
  runtime.stop();
  return code;
}

// Starts this program anew with the same arguments. Called once everything of
// this process is released (agent children killed, the single-instance name
// given up), so the new process starts as the only instance. `program` is the
// executable's path as it was at start: an installed update replaces the
// folder, and "/proc/self/exe" would still name the old, replaced file.
void start_again(const std::string& program, char** argv) {
  pid_t pid = 0;
  const char* path = program.empty() ? "/proc/self/exe" : program.c_str();
  if (posix_spawn(&pid, path, nullptr, nullptr, argv, environ) != 0) {
    std::perror("Quellmar could not restart");
  }
}

int run_desktop(shell::DesktopFactory factory, const shell::DesktopOptions& options, char** argv) {
  std::error_code no_path;
  const std::string program = std::filesystem::read_symlink("/proc/self/exe", no_path).string();
  bool restart = false;
  int code = 0;
  {
    // Declared in this order so that they are released in reverse: the
    // shell outlives the runtime's workers, which may still emit events
    // while they wind down.
    auto built = factory(options);
    if (!built) {
      // Nothing has started yet: no window, no runtime, no agent.
      std::fprintf(stderr, "error while building Quellmar: %s\n", built.error().c_str());
      return kBuildFailureStatus;
    }
    std::unique_ptr<shell::DesktopShell> shell = std::move(built).value();
    core::Runtime runtime(0, kBlockingWorkers);
    AppState state(*shell, runtime);
    shell::Dispatcher dispatcher(runtime);
    register_commands(dispatcher, state);
    code = shell->run(shell::DesktopServices{state.exit_allowed, dispatcher, state.updater});
    restart = shell->restart_requested();
    // A download still running is abandoned, so the blocking pool can end.
    state.updater.stop();
    // Tasks hold references into the state: stop them before it is released
    // (which kills the agent children).
    runtime.stop();
  }
  if (restart) {
    start_again(program, argv);
    return 0;
  }
  return code;
}

}  // namespace

int run(int argc, char** argv, shell::DesktopFactory desktop) {
  // What the agents start and leave behind comes to this process, so that it
  // is found and ended with them.
  core::become_child_subreaper();
  // Agents end with this process however it ends; what they started and a
  // kill left behind is ended here, from the record the last run kept.
  if (auto dir = app_data_dir()) core::keep_line_records(*dir / "agent-processes");
  // Devices, agents and the application's own files share one table of
  // descriptors; the gateway keeps its unauthenticated share well below it.
  core::raise_descriptor_limit();
  shell::DesktopOptions options;
  bool headless = desktop == nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == "--headless") headless = true;
    if (arg == "--automation") options.automation = true;
  }
  if (headless) return run_headless();
  return run_desktop(desktop, options, argv);
}

}  // namespace quellmar::app
