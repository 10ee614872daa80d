// 100,000 agent lines from a file made beforehand, through the whole road of
// a local runtime (output reader, device envelope, pump, translator, page
// event), side by side with what bounds it and with a plain Node.js relay:
//
//  - BM_Relay (kind 0 Codex, 1 Cursor's ACP): `cat FILE` is the agent; the
//    clock runs from the child's start until the page's main loop has taken
//    the last event out of the page's queue.
//    With device:1 a device is connected, so every envelope is made and sent.
//  - BM_LineFloor: the same `cat FILE` read by the fastest reader the relay
//    has (whole lines at a time) and split into its lines, nothing else done.
//  - BM_NodeRelay: `cat FILE | node bench/relay_node.mjs` doing JSON.parse,
//    the envelope, a dispatch by method and JSON.stringify for every line
//    (its own timing, without Node's start).
//
// Lines per second are in `lines_per_s`.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "agents/runtime_tasks.hpp"
#include "core/event_slices.hpp"
#include "core/process.hpp"
#include "shell/page_events.hpp"

using namespace quellmar;

namespace {

constexpr int kLines = 100'000;
using Clock = std::chrono::steady_clock;

std::string temp_path(const char* name) { return "/tmp/quellmar-bench-" + std::to_string(::getpid()) + "-" + name; }

// Codex traffic: mostly answer deltas, some item starts and ends, reasoning,
// a turn's end now and then (which the pump reads).
std::string codex_file() {
  const std::string path = temp_path("codex.jsonl");
  std::ofstream out(path);
  for (int i = 0; i < kLines; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 20) {
      case 0:
        out << R"({"method":"item/started","params":{"threadId":"thr_1","turnId":"turn_1","item":{"type":"commandExecution","id":"call_)"
            << n << R"(","command":"npm test","cwd":"/work/demo","status":"inProgress"}}})";
        break;
      case 1:
        out << R"({"method":"item/completed","params":{"threadId":"thr_1","turnId":"turn_1","item":{"type":"commandExecution","id":"call_)"
            << n
            << R"(","command":"npm test","cwd":"/work/demo","status":"completed","exitCode":0,"aggregatedOutput":"ok\n"}}})";
        break;
      case 2:
        out << R"({"method":"item/reasoning/textDelta","params":{"threadId":"thr_1","turnId":"turn_1","itemId":"rs_1","delta":"Looking at the failing case )"
            << n << R"(","contentIndex":0}})";
        break;
      case 3:
        if (i % 1000 == 3) {
          out << R"({"method":"turn/completed","params":{"threadId":"thr_1","turn":{"id":"turn_1","status":"interrupted","items":[]}}})";
          break;
        }
        [[fallthrough]];
      default:
        out << R"({"method":"item/agentMessage/delta","params":{"threadId":"thr_1","turnId":"turn_1","itemId":"msg_1","delta":"a few words of the answer )"
            << n << R"("}})";
    }
    out << '\n';
  }
  return path;
}

// ACP traffic for one session: answer chunks, thoughts, tool calls and
// their updates.
std::string acp_file() {
  const std::string path = temp_path("acp.jsonl");
  std::ofstream out(path);
  const std::string head =
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"bench-session","update":)";
  for (int i = 0; i < kLines; ++i) {
    const std::string n = std::to_string(i / 20);
    out << head;
    switch (i % 20) {
      case 0:
        out << R"({"sessionUpdate":"tool_call","toolCallId":"call_)" << n
            << R"(","kind":"execute","title":"Run tests","status":"pending","rawInput":{"command":"npm test"}})";
        break;
      case 1:
        out << R"({"sessionUpdate":"tool_call_update","toolCallId":"call_)" << n
            << R"(","status":"completed","rawOutput":{"exitCode":0,"stdout":"ok"}})";
        break;
      case 2:
        out << R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"Looking at the next case"}})";
        break;
      default:
        out << R"({"sessionUpdate":"agent_message_chunk","messageId":"m)" << n
            << R"(","content":{"type":"text","text":"a few words of the answer "}})";
    }
    out << "}}\n";
  }
  return path;
}

const std::string& file_for(AgentKind kind) {
  static const std::string codex = codex_file();
  static const std::string acp = acp_file();
  return kind == AgentKind::codex ? codex : acp;
}

/// The page's side as the window has it: events gather in the page's queue,
/// and a thread standing in for the main loop takes everything gathered each
/// time it is asked (the first event after a take asks), counting the
/// agent-message events; the benchmark wakes at the last. Like the window's,
/// the page outlives the runtimes: one for all the runs, so that each run
/// meets the queue's room as the runs before it left it.
class CountingPage final : public core::EventSink, public core::SliceSink {
 public:
  CountingPage() : main_([this] { run(); }) {}
  ~CountingPage() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    main_.join();
  }
  void emit_text(std::string_view name, std::string payload) override {
    emit_shared(name, std::make_shared<const std::string>(std::move(payload)));
  }
  void emit_shared(std::string_view name, std::shared_ptr<const std::string> payload) override {
    if (queue_.push(name, std::move(payload))) ask();
  }
  void emit_slices(std::string_view name, const std::shared_ptr<const std::string>& owner,
                   std::span<const std::string_view> payloads) override {
    if (queue_.push_slices(name, owner, payloads)) ask();
  }
  /// Starts counting a run's events afresh, once the page has taken all
  /// that the runs before sent (their runtimes have stopped).
  void expect(int events) {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return !asked_ && !taking_; });
    expected_ = events;
    count_ = 0;
  }
  Clock::time_point wait() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return count_ >= expected_; });
    return done_at_;
  }

 private:
  void ask() {
    std::lock_guard lock(mutex_);
    asked_ = true;
    wake_.notify_one();
  }
  void run() {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return asked_ || stopping_; });
        if (!asked_) return;
        asked_ = false;
        taking_ = true;
      }
      int seen = 0;
      queue_.take(batch_);
      for (const auto& event : batch_.events) seen += event.name->starts_with("provider-message-") ? 1 : 0;
      batch_.clear();
      std::lock_guard lock(mutex_);
      taking_ = false;
      count_ += seen;
      if (seen > 0 && count_ >= expected_) {
        done_at_ = Clock::now();
        done_.notify_all();
      }
      idle_.notify_all();
    }
  }

  shell::PageEventQueue queue_;
  shell::PageBatch batch_;  // the last one taken, kept for its room (as the window does)
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::condition_variable idle_;
  bool asked_ = false;
  bool taking_ = false;
  bool stopping_ = false;
  int expected_ = 0;
  int count_ = 0;
  Clock::time_point done_at_;
  std::thread main_;
};

core::ProcessOptions shell_command(const std::string& line) {
  core::ProcessOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", line};
  return options;
}

// Each run is one repetition, and the median of nine is the figure: the first
// run of each pays for memory the later ones reuse, and a run that a busy
// machine stalls would otherwise move a mean of a few.
void one_run_a_repetition(benchmark::internal::Benchmark* b) {
  b->Iterations(1)->Repetitions(9)->ReportAggregatesOnly(true);
}

void report(benchmark::State& state, double seconds) {
  state.SetIterationTime(seconds);
  state.counters["lines_per_s"] = benchmark::Counter(kLines, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Relay(benchmark::State& state) {
  const auto kind = static_cast<AgentKind>(state.range(0));
  const std::string file = file_for(kind);
  // The window's page, one for every run (each run is a call of its own).
  static CountingPage page;
  for (auto _ : state) {
    core::Runtime runtime;
    page.expect(kLines);
    agents::ProviderRuntime slots(kind);
    agents::AgentContext ctx{&runtime, &page, std::make_shared<agents::ProviderHub>(), core::BroadcastSender(1024),
                             std::make_shared<agents::AgentHooks>()};
    // The session the updates belong to, made as session/new's answer makes it.
    if (kind != AgentKind::codex) {
      ctx.hub->translator(kind).translate_response("thread/start", Json{{"cwd", "/work/demo"}},
                                                   protocol::ResponseOutcome{Json{{"sessionId", "bench-session"}}});
    }
    // With the second argument, a device that takes every envelope as a
    // connected phone's session does (everything already there at once).
    std::shared_ptr<core::BroadcastReceiver> device;
    if (state.range(1) != 0) {
      device = std::make_shared<core::BroadcastReceiver>(ctx.device_events.subscribe());
      runtime.spawn([device]() -> awaitable<void> {
        std::vector<core::SharedText> texts;
        for (;;) {
          texts.clear();
          if ((co_await device->receive_some(texts, 64)).kind == core::BroadcastItem::Kind::closed) co_return;
        }
      });
    }
    const auto started = Clock::now();
    auto child = core::ChildProcess::start(runtime.executor(), shell_command("exec cat '" + file + "'"));
    auto installed = boost::asio::co_spawn(
        runtime.executor(),
        [&]() -> awaitable<bool> {
          auto status = co_await agents::install_child_runtime(ctx, slots, std::move(child).value(), "cat");
          co_return status.ok();
        },
        boost::asio::use_future);
    if (!installed.get()) state.SkipWithError("install failed");
    const auto done = page.wait();
    report(state, std::chrono::duration<double>(done - started).count());
    if (device) device->close();
    runtime.stop();
  }
}
BENCHMARK(BM_Relay)
    ->ArgNames({"kind", "device"})
    ->Args({static_cast<int>(AgentKind::codex), 0})
    ->Args({static_cast<int>(AgentKind::codex), 1})
    ->Args({static_cast<int>(AgentKind::cursor), 0})
    ->Args({static_cast<int>(AgentKind::cursor), 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Apply(one_run_a_repetition);

void BM_LineFloor(benchmark::State& state) {
  const std::string file = file_for(static_cast<AgentKind>(state.range(0)));
  for (auto _ : state) {
    core::Runtime runtime;
    const auto started = Clock::now();
    auto child = core::ChildProcess::start(runtime.executor(), shell_command("exec cat '" + file + "'"));
    auto output = child->take_stdout();
    int lines = 0;
    boost::asio::co_spawn(
        runtime.executor(),
        [&]() -> awaitable<void> {
          core::LineBlock block;
          for (;;) {
            auto read = co_await output->read_lines(block);
            if (!read || !*read) break;
            while (block.next_line()) ++lines;
          }
        },
        boost::asio::use_future)
        .get();
    report(state, std::chrono::duration<double>(Clock::now() - started).count());
    if (lines != kLines) state.SkipWithError("lines lost");
    runtime.stop();
  }
}
BENCHMARK(BM_LineFloor)
    ->ArgName("kind")
    ->Arg(static_cast<int>(AgentKind::codex))
    ->Arg(static_cast<int>(AgentKind::cursor))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Apply(one_run_a_repetition);

void BM_NodeRelay(benchmark::State& state) {
  const std::string file = file_for(static_cast<AgentKind>(state.range(0)));
  const std::string command = "cat '" + file + "' | node '" QUELLMAR_BENCH_DIR "/relay_node.mjs'";
  for (auto _ : state) {
    FILE* pipe = ::popen(command.c_str(), "r");
    long lines = 0;
    double seconds = 0;
    std::size_t bytes = 0;
    if (pipe == nullptr || std::fscanf(pipe, "%ld %lf %zu", &lines, &seconds, &bytes) != 3 || lines != kLines) {
      state.SkipWithError("node relay failed (is node installed?)");
    }
    if (pipe != nullptr) ::pclose(pipe);
    report(state, seconds > 0 ? seconds : 1);
  }
}
BENCHMARK(BM_NodeRelay)
    ->ArgName("kind")
    ->Arg(static_cast<int>(AgentKind::codex))
    ->Arg(static_cast<int>(AgentKind::cursor))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Apply(one_run_a_repetition);

}  // namespace

int main(int argc, char** argv) {
  // The relay and its floor are compared by their medians: their runs are
  // interleaved, so that a machine whose speed drifts over the minute the
  // whole takes moves both alike (unless the command line says otherwise).
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  if (std::none_of(args.begin(), args.end(), [](const char* arg) {
        return std::string_view(arg).starts_with("--benchmark_enable_random_interleaving");
      })) {
    args.insert(args.begin() + 1, interleave.data());
  }
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::remove(temp_path("codex.jsonl").c_str());
  std::remove(temp_path("acp.jsonl").c_str());
  return 0;
}
