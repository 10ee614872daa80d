#pragma once
// The runtime records of the three agent kinds: for each kind a child-process
// slot, the sending end of the runtime's outgoing text queue, a connection
// generation and the status the page reads.
//
// The slots are separate locks. Whoever needs several of one kind takes them
// one after another and never holds two at once. Every slot but the child is
// shared, so that a runtime's tasks keep handles to it without keeping
// AppState.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/agent_kind.hpp"
#include "core/channel.hpp"
#include "core/json.hpp"
#include "core/sync.hpp"

namespace quellmar::core {
class ChildProcess;
}  // namespace quellmar::core

namespace quellmar::agents {

/// What is known of one kind's runtime; written in this member order.
struct RuntimeStatus {
  bool running = false;
  std::optional<std::string> executable;  // the agent executable in use
  std::optional<std::uint32_t> pid;       // the local agent process
  std::optional<std::string> last_error;  // the last start-up failure

  bool operator==(const RuntimeStatus&) const = default;
};

/// {running, executable, pid, lastError}, absent members as null.
[[nodiscard]] OrderedJson to_json(const RuntimeStatus& status);

/// One JSON message per text, without a line end (the writer adds it).
/// A runtime's outgoing queue holds at most this many texts; senders wait
/// for room, so an agent that stops reading holds them back instead of
/// filling memory.
inline constexpr std::size_t kOutgoingTexts = 256;
using OutgoingSender = core::QueueSender<std::string>;
using OutgoingReceiver = core::QueueReceiver<std::string>;

using SenderSlot = core::Locked<std::optional<OutgoingSender>>;
using StatusSlot = core::Locked<RuntimeStatus>;
using ChildSlot = core::Locked<std::unique_ptr<core::ChildProcess>>;

/// The shared slots of one kind, as a runtime's tasks hold them.
struct RuntimeHandles {
  AgentKind kind = AgentKind::codex;
  std::shared_ptr<SenderSlot> sender;
  std::shared_ptr<std::atomic<std::uint64_t>> generation;
  std::shared_ptr<StatusSlot> status;
};

/// The four fields of one kind's runtime.
struct ProviderRuntime {
  explicit ProviderRuntime(AgentKind kind);
  ~ProviderRuntime();
  ProviderRuntime(const ProviderRuntime&) = delete;
  ProviderRuntime& operator=(const ProviderRuntime&) = delete;

  /// The local agent process; dropping it kills the process. Reached only
  /// through AppState (tasks never hold it).
  ChildSlot child;
  /// Empty while disconnected.
  std::shared_ptr<SenderSlot> sender;
  /// Raised by every connect, disconnect and stop; a task started with an
  /// older value tears nothing down.
  std::shared_ptr<std::atomic<std::uint64_t>> generation;
  std::shared_ptr<StatusSlot> status;
  /// Held for the whole of a connect: connects of one kind take turns, so a
  /// later one finds the runtime the earlier one started.
  core::AsyncMutex connecting;
  /// Set while the application's exit stops what would outlive it (the
  /// shared Codex daemon): a connect then starts nothing. Read and written
  /// only under `connecting`.
  bool connects_held = false;

  [[nodiscard]] RuntimeHandles handles() const { return {kind_, sender, generation, status}; }
  [[nodiscard]] AgentKind kind() const { return kind_; }

 private:
  AgentKind kind_;
};

/// The runtimes of all kinds, in the order codex, cursor, grok.
struct ProviderRuntimes {
  ProviderRuntime codex{AgentKind::codex};
  ProviderRuntime cursor{AgentKind::cursor};
  ProviderRuntime grok{AgentKind::grok};

  [[nodiscard]] ProviderRuntime& operator[](AgentKind kind);
};

// ---- per-kind texts ---------------------------------------------------------

/// "Codex 运行时已退出" / "Cursor Agent 运行时已退出" / "Grok 运行时已退出".
[[nodiscard]] std::string_view runtime_exit_text(AgentKind kind);

enum class PipeRole { stdin_pipe, stdout_pipe, stderr_pipe };
/// The text for a child whose pipe could not be taken, e.g. "无法打开 Grok 标准输入".
[[nodiscard]] std::string pipe_missing_text(AgentKind kind, PipeRole role);

// ---- child end --------------------------------------------------------------

/// Kills the child (SIGKILL) unless it is known to have exited, then waits
/// for it and records its exit status. The child's own stdin, if it still
/// holds it, is closed by the kill.
awaitable<Result<void>> stop_provider_child(core::ChildProcess& child);

/// Adds 1 to the kind's generation, empties the sender, and takes the child
/// out and stops it; one lock at a time. The tasks of the runtime find the
/// generation moved and tear nothing down. Fails only when the child could
/// not be stopped.
awaitable<Result<void>> retire_runtime(ProviderRuntime& runtime);

/// retire_runtime(), then resets the status to the empty record. The status
/// is left as it was when the child could not be stopped.
awaitable<Result<void>> tear_down_runtime(ProviderRuntime& runtime);

}  // namespace quellmar::agents
