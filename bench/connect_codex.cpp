// How long the real Codex app server takes to become usable through the
// application's commands, and how soon a turn's answer starts to stream:
//   connect      provider_connect called -> its answer (runtime installed,
//                handshake queued)
//   ready        provider_connect called -> the first "thread/start" answered
//                (Codex has finished its own start-up)
//   first_delta  "turn/start" called -> the first "item/agentMessage/delta"
//                event, with the fake model service of tests/peers streaming
//                at once
// Every iteration starts a fresh app server in a fresh Codex home and ends it
// with provider_stop. Needs `npm ci` in tests/peers.

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "../tests/e2e/agents/peers.hpp"
#include "core/runtime.hpp"
#include "app/app_state.hpp"
#include "app/commands.hpp"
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
  dispatcher.invoke(name, std::move(args),
                    [promise](bool ok, std::string payload) { promise->set_value({ok, std::move(payload)}); });
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return {false, "no answer"};
  return future.get();
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_ConnectCodex(benchmark::State& state) {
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

  double connect_total = 0, ready_total = 0, delta_total = 0;
  int run = 0;
  for (auto _ : state) {
    // A fresh Codex home each time: nothing cached from the previous run.
    peers::Scratch home;
    peers::CodexSandbox sandbox(home, model);
    Json config = {{"provider", "codex"}, {"codexBinary", binary->string()}, {"providerEnv", sandbox.env()}};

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
    const std::string thread_id = Json::parse(thread.payload)["thread"]["id"];

    shell.reset();
    const auto turn_called = Clock::now();
    auto turn = call(dispatcher, "provider_request",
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
  }
  if (run > 0) {
    state.counters["connect_ms"] = connect_total / run;
    state.counters["ready_ms"] = ready_total / run;
    state.counters["first_delta_ms"] = delta_total / run;
  }
  call(dispatcher, "provider_stop", Json::object());
  runtime.stop();
}

BENCHMARK(BM_ConnectCodex)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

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
