// How long the real Codex app server takes to become usable through the
// application's commands, and how soon a turn's answer starts to stream:
//   connect      provider_connect called -> its answer (runtime installed,
//                handshake queued)
//   ready        provider_connect called -> the first "thread/start" answered
//                (Codex has finished its own start-up)
//   first_delta  "turn/start" called -> the first "item/agentMessage/delta"
//                event, with the fake model service of tests/peers streaming
//                at once
// in three ways:
//   standalone       Codex as our own app-server child (its daemon refused),
//                    fresh Codex home, ended with provider_stop
//   daemon_started   the shared daemon, started by the connect in a fresh
//                    Codex home, stopped after each run
//   daemon_running   the shared daemon already listening: the connect only
//                    attaches; provider_stop ends our link, not the daemon
// Needs `npm ci` in tests/peers.

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "../tests/e2e/agents/peers.hpp"
#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "core/runtime.hpp"
#include "shell/dispatcher.hpp"
#include "support/recording_shell.hpp"

using namespace quellmar;
namespace peers = quellmar::testing::peers;

namespace {

using Clock = std::chrono::steady_clock;

// Stamps the first streamed delta of a turn as it is emitted.
class StampingShell : public shell::RecordingShell {
 public:
  void emit_text(std::string_view name, std::string payload_json) override {
    if (name == "provider-message-codex" && payload_json.find("\"item/agentMessage/delta\"") != std::string::npos) {
      std::lock_guard lock(mutex_);
      if (!first_delta_) {
        first_delta_ = Clock::now();
        changed_.notify_all();
      }
    }
    shell::RecordingShell::emit_text(name, std::move(payload_json));
  }
  void reset() {
    std::lock_guard lock(mutex_);
    first_delta_.reset();
  }
  std::optional<Clock::time_point> wait_first_delta(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return first_delta_.has_value(); });
    return first_delta_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Clock::time_point> first_delta_;
};

struct Answer {
  bool ok = false;
  std::string payload;
};

Answer call(shell::Dispatcher& dispatcher, std::string_view name, Json args) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  dispatcher.invoke(name, std::move(args), [promise](bool ok, std::string payload) {
    promise->set_value({ok, std::move(payload)});
  });
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return {false, "no answer"};
  return future.get();
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

enum Mode { standalone = 0, daemon_started = 1, daemon_running = 2 };

// Stops the daemon of `sandbox` the way Codex itself does, then ends
// whatever else was started for it (Codex leaves its updater running).
void stop_daemon(core::Runtime& runtime, const peers::fs::path& binary, const peers::CodexSandbox& sandbox,
                 const peers::Scratch& home) {
  core::ProcessOptions stop;
  stop.program = binary;
  stop.args = {"app-server", "daemon", "stop"};
  for (const auto& [name, value] : sandbox.env()) stop.env_overlay[name] = value;
  auto done = boost::asio::co_spawn(
      runtime.executor(),
      [&]() -> awaitable<void> { (void)co_await core::run_command(stop, std::chrono::seconds(20)); },
      boost::asio::use_future);
  done.get();
  for (int pid : peers::processes_marked(home.root().string())) ::kill(pid, SIGKILL);
}

void BM_ConnectCodex(benchmark::State& state) {
  const auto mode = static_cast<Mode>(state.range(0));
  if (!peers::installed()) {
    state.SkipWithError(peers::kNotInstalled);
    return;
  }
  const auto binary = peers::codex_binary();
  if (!binary) {
    state.SkipWithError("the Codex package has no native binary for this machine");
    return;
  }
  core::Runtime runtime(4);
  StampingShell shell;
  app::AppState app(shell, runtime);
  shell::Dispatcher dispatcher(runtime);
  app::register_commands(dispatcher, app);
  peers::Scratch scratch;
  peers::FakeResponses model(runtime, scratch.root() / "model-requests.log");
  if (model.port() == 0) {
    state.SkipWithError("the fake model service did not start");
    return;
  }

  // The running daemon's home is kept across runs; the other modes take a
  // fresh one each time: nothing cached from the previous run.
  std::optional<peers::Scratch> shared_home;
  std::optional<peers::CodexSandbox> shared_sandbox;
  if (mode == daemon_running) {
    shared_home.emplace();
    shared_sandbox.emplace(*shared_home, model);
    Json config = {{"provider", "codex"}, {"codexBinary", binary->string()}, {"providerEnv", shared_sandbox->env()}};
    auto started = call(dispatcher, "provider_connect", {{"config", config}});
    call(dispatcher, "provider_stop", Json::object());
    if (!started.ok) {
      state.SkipWithError(started.payload.c_str());
      return;
    }
  }

  double connect_total = 0, ready_total = 0, delta_total = 0;
  int run = 0;
  for (auto _ : state) {
    std::optional<peers::Scratch> fresh_home;
    std::optional<peers::CodexSandbox> fresh_sandbox;
    if (mode != daemon_running) {
      fresh_home.emplace();
      fresh_sandbox.emplace(*fresh_home, model);
    }
    const peers::Scratch& home = mode == daemon_running ? *shared_home : *fresh_home;
    const peers::CodexSandbox& sandbox = mode == daemon_running ? *shared_sandbox : *fresh_sandbox;
    const peers::fs::path codex = mode == standalone ? peers::codex_without_daemon(*binary, home.root()) : *binary;
    Json config = {{"provider", "codex"}, {"codexBinary", codex.string()}, {"providerEnv", sandbox.env()}};

    const auto called = Clock::now();
    auto connected = call(dispatcher, "provider_connect", {{"config", config}});
    const auto answered = Clock::now();
    auto thread = call(dispatcher, "provider_request",
                       {{"provider", "codex"},
                        {"method", "thread/start"},
                        {"params", {{"cwd", sandbox.work.string()}, {"approvalPolicy", "never"}}}});
    const auto ready = Clock::now();
    if (!connected.ok || !thread.ok) {
      state.SkipWithError((connected.payload + " / " + thread.payload).c_str());
      break;
    }
    // A daemon start past its limit falls back to the child: that run would
    // measure the wrong thing.
    if (mode != standalone && !Json::parse(connected.payload)["pid"].is_null()) {
      state.SkipWithError("the daemon was not reached in time; the connect fell back to its own child");
      break;
    }
    const std::string thread_id = Json::parse(thread.payload)["thread"]["id"];

    shell.reset();
    const auto turn_called = Clock::now();
    auto turn =
        call(dispatcher, "provider_request",
             {{"provider", "codex"},
              {"method", "turn/start"},
              {"params", {{"threadId", thread_id}, {"input", Json::array({{{"type", "text"}, {"text", "hi"}}})}}}});
    const auto first_delta = shell.wait_first_delta(std::chrono::seconds(30));
    if (!turn.ok || !first_delta) {
      state.SkipWithError(("no streamed answer: " + turn.payload).c_str());
      break;
    }

    state.SetIterationTime(std::chrono::duration<double>(answered - called).count());
    connect_total += ms(answered - called);
    ready_total += ms(ready - called);
    delta_total += ms(*first_delta - turn_called);
    ++run;

    // Let the turn finish before the app server is stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    call(dispatcher, "provider_stop", Json::object());
    if (mode == daemon_started) stop_daemon(runtime, *binary, sandbox, home);
  }
  if (mode == daemon_running) stop_daemon(runtime, *binary, *shared_sandbox, *shared_home);
  if (run > 0) {
    state.counters["connect_ms"] = connect_total / run;
    state.counters["ready_ms"] = ready_total / run;
    state.counters["first_delta_ms"] = delta_total / run;
  }
  call(dispatcher, "provider_stop", Json::object());
  runtime.stop();
}

BENCHMARK(BM_ConnectCodex)
    ->ArgName("mode")  // 0 standalone, 1 daemon_started, 2 daemon_running
    ->Arg(standalone)
    ->Arg(daemon_started)
    ->Arg(daemon_running)
    ->UseManualTime()
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Stored provider settings of the user must not be read: a private data
  // folder, set before any thread starts.
  peers::Scratch data;
  ::setenv("XDG_DATA_HOME", data.root().c_str(), 1);
  ::unsetenv("CODEX_HOME");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
