// How fast agent output becomes page events: a fake agent (this program,
// started with --emit N) writes N small notifications, one write(2) each,
// stamped with the monotonic clock; the runtime's output reader and the pump
// turn them into "provider-message-codex" events, which a sink stamps again.
//
// Floors: the same stream read through `cat` by the same line reader without
// the pump, and the stream piped through `cat` into /dev/null.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "agents/runtime_tasks.hpp"
#include "core/process.hpp"

using namespace quellmar;

namespace {

constexpr long kMessages = 100'000;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Writes `count` notifications; with a gap, waits that long between them
// (busy, so the gap is exact) to measure latency without a backlog.
int emit(long count, long gap_ns) {
  char line[256];
  for (long i = 0; i < count; ++i) {
    if (gap_ns > 0) {
      const auto until = now_ns() + gap_ns;
      while (now_ns() < until) {
      }
    }
    int len = std::snprintf(line, sizeof line,
                            R"({"method":"item/agentMessage/delta","params":{"delta":"hello","n":%ld,"t":%lld}})"
                            "\n",
                            i, static_cast<long long>(now_ns()));
    for (int off = 0; off < len;) {
      ssize_t n = ::write(1, line + off, static_cast<std::size_t>(len - off));
      if (n <= 0) return 1;
      off += static_cast<int>(n);
    }
  }
  return 0;
}

std::string self_path() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::int64_t stamp_of(const std::string& text) {
  auto at = text.find("\"t\":");
  return at == std::string::npos ? 0 : std::strtoll(text.c_str() + at + 4, nullptr, 10);
}

/// Arrival stamps of texts; wakes the benchmark when all have come.
class Arrivals {
 public:
  explicit Arrivals(long expected) : expected_(expected) { texts_.reserve(expected); }
  void add(std::string text) {
    const auto t = now_ns();
    std::lock_guard lock(mutex_);
    texts_.push_back(std::move(text));
    times_.push_back(t);
    if (static_cast<long>(texts_.size()) == expected_) done_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return static_cast<long>(texts_.size()) >= expected_; });
  }
  std::int64_t last() const { return times_.back(); }
  void report(benchmark::State& state, std::int64_t started) const {
    std::vector<double> latency_us;
    latency_us.reserve(texts_.size());
    for (std::size_t i = 0; i < texts_.size(); ++i) latency_us.push_back((times_[i] - stamp_of(texts_[i])) / 1e3);
    std::sort(latency_us.begin(), latency_us.end());
    double sum = 0;
    for (double v : latency_us) sum += v;
    const double seconds = (last() - started) / 1e9;
    state.counters["msgs_per_s"] = texts_.size() / seconds;
    state.counters["lat_mean_us"] = sum / latency_us.size();
    state.counters["lat_p50_us"] = latency_us[latency_us.size() / 2];
    state.counters["lat_p99_us"] = latency_us[latency_us.size() * 99 / 100];
    state.counters["lat_max_us"] = latency_us.back();
  }

 private:
  long expected_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::vector<std::string> texts_;
  std::vector<std::int64_t> times_;
};

class ArrivalSink final : public core::EventSink {
 public:
  explicit ArrivalSink(Arrivals& arrivals) : arrivals_(arrivals) {}
  void emit_text(std::string_view name, std::string payload_json) override {
    if (name == "provider-message-codex") arrivals_.add(std::move(payload_json));
  }

 private:
  Arrivals& arrivals_;
};

core::ProcessOptions agent_command(const std::string& shell_line) {
  core::ProcessOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", shell_line};
  return options;
}

std::string emitter(long gap_ns = 0) {
  return "'" + self_path() + "' --emit " + std::to_string(kMessages) + " " + std::to_string(gap_ns);
}

// The whole path: output reader, device envelope, pump, event. The argument
// is the gap between messages in nanoseconds (0: as fast as the agent can).
void BM_AgentOutputToEvent(benchmark::State& state) {
  for (auto _ : state) {
    core::Runtime runtime;
    Arrivals arrivals(kMessages);
    ArrivalSink sink(arrivals);
    agents::ProviderRuntime slots(AgentKind::codex);
    agents::AgentContext ctx{&runtime, &sink, std::make_shared<agents::ProviderHub>(), core::BroadcastSender(1024),
                             std::make_shared<agents::AgentHooks>()};
    const auto started = now_ns();
    auto child = core::ChildProcess::start(runtime.executor(), agent_command(emitter(state.range(0))));
    auto installed = boost::asio::co_spawn(
        runtime.executor(),
        [&]() -> awaitable<bool> {
          auto status = co_await agents::install_child_runtime(ctx, slots, std::move(child).value(), "emitter");
          co_return status.ok();
        },
        boost::asio::use_future);
    if (!installed.get()) state.SkipWithError("install failed");
    arrivals.wait();
    state.SetIterationTime((arrivals.last() - started) / 1e9);
    arrivals.report(state, started);
    runtime.stop();
  }
}

// Floor: the same stream through `cat`, read line by line, no pump.
void BM_CatLineFloor(benchmark::State& state) {
  for (auto _ : state) {
    core::Runtime runtime;
    Arrivals arrivals(kMessages);
    const auto started = now_ns();
    auto child = core::ChildProcess::start(runtime.executor(), agent_command(emitter(state.range(0)) + " | cat"));
    auto output = child->take_stdout();
    boost::asio::co_spawn(
        runtime.executor(),
        [&]() -> awaitable<void> {
          for (;;) {
            auto line = co_await output->read_line();
            if (!line || !*line) break;
            arrivals.add(std::move(**line));
          }
        },
        boost::asio::use_future)
        .get();
    state.SetIterationTime((arrivals.last() - started) / 1e9);
    arrivals.report(state, started);
    runtime.stop();
  }
}

// Floor: the stream piped through `cat` into /dev/null, end to end.
void BM_CatToDevNull(benchmark::State& state) {
  for (auto _ : state) {
    const auto started = now_ns();
    const std::string line = emitter() + " | cat > /dev/null";
    if (std::system(line.c_str()) != 0) state.SkipWithError("pipeline failed");
    const double seconds = (now_ns() - started) / 1e9;
    state.SetIterationTime(seconds);
    state.counters["msgs_per_s"] = kMessages / seconds;
  }
}

}  // namespace

BENCHMARK(BM_AgentOutputToEvent)->Arg(0)->Arg(20'000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CatLineFloor)->Arg(0)->Arg(20'000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CatToDevNull)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--emit") == 0) return emit(std::atol(argv[2]), std::atol(argv[3]));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
