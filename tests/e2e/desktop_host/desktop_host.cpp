// The application without its window, driven over standard input and output
// as the page drives it: one command a line in ({"id", "cmd", "args"}), one
// answer a line out ({"id", "ok", "payload"}), and every event the page would
// get as {"event", "payload"}. It keeps its files where the application does
// (HOME / XDG_DATA_HOME), so two of them are two desktops of one machine.
// End of input ends it: the agents and the gateway stop with it.

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "shell/dispatcher.hpp"
#include "shell/shell_host.hpp"

namespace {

using namespace quellmar;

std::mutex output_mutex;

void write_line(const Json& line) {
  std::lock_guard lock(output_mutex);
  std::fputs((line.dump() + "\n").c_str(), stdout);
  std::fflush(stdout);
}

class LineShell final : public shell::ShellHost {
 public:
  void emit_text(std::string_view name, std::string payload_json) override {
    write_line(Json{{"event", std::string(name)}, {"payload", std::move(payload_json)}});
  }
  void request_exit(int) override {}
  void request_restart() override {}
  std::optional<shell::ClipboardFailure> write_clipboard_text(std::string_view) override {
    return shell::ClipboardFailure{shell::ClipboardFailure::Step::access, "no window"};
  }
  void show_main_window() override {}
};

}  // namespace

int main() {
  core::Runtime runtime(2, 4);
  LineShell shell;
  {
    app::AppState state(shell, runtime);
    shell::Dispatcher dispatcher(runtime);
    app::register_commands(dispatcher, state);
    write_line(Json{{"ready", true}});
    for (std::string line; std::getline(std::cin, line);) {
      auto message = json::parse(line);
      if (!message || !message->is_object()) continue;
      Json id = message->value("id", Json(nullptr));
      const std::string cmd = message->value("cmd", "");
      Json args = message->value("args", Json::object());
      const bool handled = dispatcher.invoke(cmd, std::move(args), [id](bool ok, std::string payload) {
        write_line(Json{{"id", id}, {"ok", ok}, {"payload", std::move(payload)}});
      });
      if (!handled) write_line(Json{{"id", id}, {"ok", false}, {"payload", "unknown command " + cmd}});
    }
    // Tasks hold references into the state: stop them before it goes.
    runtime.stop();
  }
  return 0;
}
