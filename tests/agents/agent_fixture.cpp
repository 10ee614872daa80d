/*
 * Supports agent tests by running scripted fake agents as real child processes and letting a test
 * check what they received. start_agent writes a script, launches the program on it and installs
 * the child as the runtime of its kind; the agent's log file and the shell's recorded events are
 * then read back. Since agents run on their own time, the waiting helpers poll through eventually
 * and return false on timeout, so the test must check their result.
 */
#include "agent_fixture.hpp"

#include <fstream>
#include <random>
#include <thread>

namespace quellmar::testing {

// Blocks until the task ends and rethrows what it threw. Call it from outside the runtime's
// threads, since the task may need the thread that would be waiting.
void run_task(core::Runtime& runtime, awaitable<void> task) {
  boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future).get();
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    // Checked only after the condition has failed, so the condition runs at least once even with a
    // limit of zero.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TempDir::TempDir() {
  std::random_device rd;
  path_ = std::filesystem::temp_directory_path() / ("quellmar-agents-" + std::to_string(rd()) + std::to_string(rd()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  // The overload with an error code does not throw on a failed removal, which a destructor must
  // not let out.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

bool process_ended(int pid) {
  return eventually(
      [pid] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        // No entry, or one that vanishes before it is read, means the process is gone.
        if (!stat || !std::getline(stat, text)) return true;
        // The process name stands in parentheses and may itself contain spaces or parentheses, so
        // the state is found from the last one. In "12 (sh) Z 1" that is index 6, and the state is
        // at 8. Z is a process that has exited but has not been reaped, which counts as ended.
        const auto close = text.rfind(')');
        return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
      },
      std::chrono::seconds(5) * test_support::kSlowBuildFactor);
}

std::vector<std::string> read_lines(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  // A file that does not exist yet gives no lines, so polling may begin before the agent has
  // written anything.
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

AgentTest::AgentTest() {
  // What the application keeps in its data folder goes to the test's own.
  h.state.gateway_settings.data_dir = [data = dir.path() / "data"]() -> Result<std::filesystem::path> { return data; };
}
AgentTest::~AgentTest() = default;

void AgentTest::TearDown() {
  // No task may run once the test's objects are going away.
  h.runtime.stop();
}

agents::RuntimeStatus AgentTest::start_agent(AgentKind kind, Json steps, std::shared_ptr<agents::StderrTail> tail) {
  // The counter gives each start its own script and log, and logs_ keeps only the newest log per
  // kind, so received() does not show an earlier agent's lines.
  const std::string name = std::string(agent_kind_id(kind)) + "-" + std::to_string(++agents_started_);
  const auto script = dir.path() / (name + ".json");
  logs_[static_cast<int>(kind)] = dir.path() / (name + ".log");
  Json doc = {{"jsonrpc", kind != AgentKind::codex},
              {"log", logs_[static_cast<int>(kind)].string()},
              {"steps", std::move(steps)}};
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // before the child starts.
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

std::vector<Json> AgentTest::received(AgentKind kind) {
  std::vector<Json> out;
  for (const auto& line : read_lines(logs_[static_cast<int>(kind)])) out.push_back(Json::parse(line));
  return out;
}

bool AgentTest::wait_received(AgentKind kind, std::size_t count) {
  return eventually([&] { return read_lines(logs_[static_cast<int>(kind)]).size() >= count; });
}

std::vector<Json> AgentTest::events(std::string_view name) {
  std::vector<Json> out;
  for (const auto& e : h.shell.events_named(name)) out.push_back(Json::parse(e.payload));
  return out;
}

bool AgentTest::wait_events(std::string_view name, std::size_t count) {
  return eventually([&] { return h.shell.count_named(name) >= count; });
}

}  // namespace quellmar::testing
