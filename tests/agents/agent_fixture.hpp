#pragma once
// Helpers for the agent runtime tests: running a coroutine to its end from a
// test, waiting for something to happen, and agents started from a script
// (tests/agents/fake_agent) as a kind's runtime, the way connect installs one.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "agents/commands.hpp"
#include "agents/runtime_tasks.hpp"
#include "support/dispatch_harness.hpp"

namespace quellmar::testing {

using namespace std::chrono_literals;

/// Runs `task` on the runtime and waits for its result.
template <class T>
T run_task(core::Runtime& runtime, awaitable<T> task) {
  // co_spawn's future wants a default-constructible value.
  auto future = boost::asio::co_spawn(
      runtime.executor(),
      [task = std::move(task)]() mutable -> awaitable<std::optional<T>> { co_return co_await std::move(task); },
      boost::asio::use_future);
  return std::move(*future.get());
}

inline void run_task(core::Runtime& runtime, awaitable<void> task) {
  boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future).get();
}

/// Polls `condition` until it holds or `limit` passes; the answer is its
/// last value. For effects that arrive through other tasks.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = test_support::kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("quellmar-agents-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// True once `pid` no longer runs (gone, or a zombie waiting for whoever
/// adopted it); waits a while for the kernel to finish a kill.
inline bool process_ended(int pid) {
  return eventually(
      [pid] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        if (!stat || !std::getline(stat, text)) return true;
        const auto close = text.rfind(')');
        return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
      },
      std::chrono::seconds(5) * test_support::kSlowBuildFactor);
}

inline std::vector<std::string> read_lines(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

/// A test with the application state, a dispatcher and scripted agents.
class AgentTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // No task may run once the test's objects are going away.
    h.runtime.stop();
  }

  /// A fake agent with `steps` as `kind`'s runtime. Every line it reads is
  /// logged; see received().
  agents::RuntimeStatus start_agent(AgentKind kind, Json steps, std::shared_ptr<agents::StderrTail> tail = {}) {
    const std::string name = std::string(agent_kind_id(kind)) + "-" + std::to_string(++agents_started_);
    const auto script = dir.path() / (name + ".json");
    logs_[static_cast<int>(kind)] = dir.path() / (name + ".log");
    Json doc = {{"jsonrpc", kind != AgentKind::codex},
                {"log", logs_[static_cast<int>(kind)].string()},
                {"steps", std::move(steps)}};
    std::ofstream(script) << doc.dump();
    core::ProcessOptions options;
    options.program = QUELLMAR_FAKE_AGENT;
    options.args = {script.string()};
    options.end_descendants = true;  // as agents are started
    auto child = core::ChildProcess::start(h.runtime.executor(), options);
    EXPECT_TRUE(child.ok());
    auto status =
        run_task(h.runtime, agents::install_child_runtime(h.state.agent_context(), h.state.provider_runtimes[kind],
                                                          std::move(child).value(), name, tail));
    EXPECT_TRUE(status.ok());
    return status.ok() ? status.value() : agents::RuntimeStatus{};
  }

  /// The lines the latest agent of `kind` has read so far.
  std::vector<Json> received(AgentKind kind) {
    std::vector<Json> out;
    for (const auto& line : read_lines(logs_[static_cast<int>(kind)])) out.push_back(Json::parse(line));
    return out;
  }
  bool wait_received(AgentKind kind, std::size_t count) {
    return eventually([&] { return read_lines(logs_[static_cast<int>(kind)]).size() >= count; });
  }

  /// Payloads of the events named `name`, as JSON.
  std::vector<Json> events(std::string_view name) {
    std::vector<Json> out;
    for (const auto& e : h.shell.events_named(name)) out.push_back(Json::parse(e.payload));
    return out;
  }
  std::vector<Json> messages(AgentKind kind) { return events(provider_message_event(kind)); }
  bool wait_events(std::string_view name, std::size_t count) {
    return eventually([&] { return h.shell.count_named(name) >= count; });
  }

  Answer call(std::string_view name, Json args) { return h.call(name, std::move(args)); }

  DispatchHarness h;
  TempDir dir;

 private:
  int agents_started_ = 0;
  std::filesystem::path logs_[3];
};

}  // namespace quellmar::testing
