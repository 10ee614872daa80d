#pragma once
// Helpers for the agent runtime tests: running a coroutine to its end from a
// test, waiting for something to happen, and agents started from a script
// (tests/agents/fake_agent) as a kind's runtime, the way connect installs one.
// What needs no template lives in agent_fixture.cpp, compiled once.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

void run_task(core::Runtime& runtime, awaitable<void> task);

/// Polls `condition` until it holds or `limit` passes; the answer is its
/// last value. For effects that arrive through other tasks.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = test_support::kPatience);

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// True once `pid` no longer runs (gone, or a zombie waiting for whoever
/// adopted it); waits a while for the kernel to finish a kill.
bool process_ended(int pid);

std::vector<std::string> read_lines(const std::filesystem::path& file);

/// A test with the application state, a dispatcher and scripted agents.
class AgentTest : public ::testing::Test {
 protected:
  AgentTest();
  ~AgentTest() override;
  void TearDown() override;

  /// A fake agent with `steps` as `kind`'s runtime. Every line it reads is
  /// logged; see received().
  agents::RuntimeStatus start_agent(AgentKind kind, Json steps, std::shared_ptr<agents::StderrTail> tail = {});

  /// The lines the latest agent of `kind` has read so far.
  std::vector<Json> received(AgentKind kind);
  bool wait_received(AgentKind kind, std::size_t count);

  /// Payloads of the events named `name`, as JSON.
  std::vector<Json> events(std::string_view name);
  std::vector<Json> messages(AgentKind kind) { return events(provider_message_event(kind)); }
  bool wait_events(std::string_view name, std::size_t count);

  Answer call(std::string_view name, Json args) { return h.call(name, std::move(args)); }

  DispatchHarness h;
  TempDir dir;

 private:
  int agents_started_ = 0;
  std::filesystem::path logs_[3];
};

}  // namespace quellmar::testing
