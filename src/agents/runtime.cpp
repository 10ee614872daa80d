#include "agents/runtime.hpp"

#include "core/process.hpp"

namespace quellmar::agents {

OrderedJson to_json(const RuntimeStatus& status) {
  OrderedJson out = OrderedJson::object();
  out["running"] = status.running;
  out["executable"] = status.executable ? OrderedJson(*status.executable) : OrderedJson(nullptr);
  out["pid"] = status.pid ? OrderedJson(*status.pid) : OrderedJson(nullptr);
  out["lastError"] = status.last_error ? OrderedJson(*status.last_error) : OrderedJson(nullptr);
  return out;
}

ProviderRuntime::ProviderRuntime(AgentKind kind)
    : sender(std::make_shared<SenderSlot>()),
      generation(std::make_shared<std::atomic<std::uint64_t>>(0)),
      status(std::make_shared<StatusSlot>()),
      kind_(kind) {}

ProviderRuntime::~ProviderRuntime() = default;

ProviderRuntime& ProviderRuntimes::operator[](AgentKind kind) {
  switch (kind) {
    case AgentKind::codex:
      return codex;
    case AgentKind::cursor:
      return cursor;
    case AgentKind::grok:
      return grok;
  }
  return codex;
}

std::string_view runtime_exit_text(AgentKind kind) {
  switch (kind) {
    case AgentKind::codex:
      return "Codex 运行时已退出";
    case AgentKind::cursor:
      return "Cursor Agent 运行时已退出";
    case AgentKind::grok:
      return "Grok 运行时已退出";
  }
  return "Codex 运行时已退出";
}

std::string pipe_missing_text(AgentKind kind, PipeRole role) {
  // The agent's name as the launch texts spell it: Cursor is "Cursor Agent"
  // here, unlike the display name.
  const std::string name = kind == AgentKind::cursor ? "Cursor Agent" : std::string(agent_display_name(kind));
  switch (role) {
    case PipeRole::stdin_pipe:
      return "无法打开 " + name + " 标准输入";
    case PipeRole::stdout_pipe:
      return "无法读取 " + name + " 标准输出";
    case PipeRole::stderr_pipe:
      return "无法读取 " + name + " 错误输出";
  }
  return {};
}

awaitable<Result<void>> stop_provider_child(core::ChildProcess& child) {
  // The group is signalled even when the agent itself has ended: what it
  // started must not outlive it. SIGKILL cannot be caught, so the wait ends
  // unless the system refuses the signal or the wait; kill() also reaps.
  auto stopped = co_await child.kill();
  if (!stopped) co_return std::move(stopped).take_error();
  co_return Result<void>{};
}

awaitable<Result<void>> retire_runtime(ProviderRuntime& runtime) {
  runtime.generation->fetch_add(1);
  {
    auto sender = co_await runtime.sender->lock();
    sender->reset();  // the writer ends once it has written what was queued
  }
  std::unique_ptr<core::ChildProcess> child;
  {
    auto slot = co_await runtime.child.lock();
    child = std::move(*slot);
    slot->reset();
  }
  if (!child) co_return Result<void>{};
  co_return co_await stop_provider_child(*child);
}

awaitable<Result<void>> tear_down_runtime(ProviderRuntime& runtime) {
  auto retired = co_await retire_runtime(runtime);
  if (!retired) co_return retired;
  {
    auto status = co_await runtime.status->lock();
    *status = RuntimeStatus{};
  }
  co_return Result<void>{};
}

}  // namespace quellmar::agents
