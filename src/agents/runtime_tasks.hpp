#pragma once
// The tasks of a local agent runtime (a child speaking one JSON-RPC message
// per line on its standard streams) and the end of a runtime.
//
//   writer         outgoing queue -> the child's standard input, a line each
//   output reader  standard output -> devices (raw) -> the pump, line by line
//   error reader   standard error -> the agent stderr event (Grok also keeps a tail)
//
// The output reader handles one line completely before it reads the next,
// so the messages of one runtime are handled strictly in arrival order. When
// its input ends it ends the runtime, unless a newer connection (or a
// disconnect) has raised the generation since it was started.
//
// The connect step starts a runtime on a child it started with
// install_child_runtime; the daemon and desktop links call end_runtime (and
// handle_provider_message) from their own readers.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "agents/pump.hpp"
#include "agents/runtime.hpp"
#include "core/process.hpp"

namespace quellmar::agents {

/// Grok's recent standard-error lines, for its failure texts.
using StderrTail = core::Locked<std::deque<std::string>>;
inline constexpr std::size_t kStderrTailLines = 32;

/// Agent lines longer than this end the runtime (the reader refuses them).
inline constexpr std::size_t kMaxAgentLine = 64 * 1024 * 1024;

/// Why a runtime ended because of its output, after the exit text and ": ".
inline constexpr std::string_view kLineTooLongReason = "输出的一行超过 67108864 字节";
inline constexpr std::string_view kNotUtf8Reason = "输出不是有效的 UTF-8 文本";
static_assert(kMaxAgentLine == 67108864, "the reason names the limit");

/// A handle on a runtime's writer: ending it closes the outgoing queue, so
/// the writer stops after the write it may be in and closes stdin.
class WriterHandle {
 public:
  explicit WriterHandle(std::shared_ptr<OutgoingReceiver> queue) : queue_(std::move(queue)) {}
  void abort() const {
    if (queue_) queue_->close();
  }

 private:
  std::shared_ptr<OutgoingReceiver> queue_;
};

/// Starts the writer task: each queued text, then "\n", to `input`. Ends
/// quietly when every sender is gone, when aborted, or when a write fails.
WriterHandle start_stdin_writer(const AgentContext& ctx, OutgoingReceiver queue, core::PipeWriter input);

/// Starts the output reader task of `slots.kind` for the connection of
/// `generation`. When the output ends (or is refused: not UTF-8, a line
/// past the limit) the reader ends `child`'s process group, then the
/// runtime; the exit text names the refusal. When the process `exit`
/// watches ends first, its group is ended and the output is read for a
/// moment more (what the agent wrote last), then closed: descendants that
/// kept it open do not keep the runtime alive.
void start_stdout_reader(const AgentContext& ctx, RuntimeHandles slots, std::uint64_t generation,
                         core::LineReader output, WriterHandle writer, core::ProcessGroupHandle child = {},
                         core::ExitWatch exit = {});

/// Starts the error reader task; `tail` (Grok) keeps the last 32 lines.
void start_stderr_reader(const AgentContext& ctx, core::LineReader errors, std::shared_ptr<StderrTail> tail = nullptr);

/// What becomes of a kind's stored agent requests (approvals, questions)
/// when its runtime ends: a local agent took them with it; behind a link
/// (the Codex daemon, another desktop) the asking side lives on, and they
/// stay listed and answerable after a reconnect.
enum class AgentRequestsAtEnd { resolve, keep };

/// What ends with a kind's runtime: its waiting requests fail with
/// `failure`; every turn of it still running on the page ends failed, with
/// `turn_text` as its error (an ACP prompt's turn through its translator, the
/// turns the agent announced itself as "turn/completed" and an idle thread);
/// its stored agent requests are resolved for the page, unless `requests`
/// keeps them; its translator drops what served the live turns.
awaitable<void> end_kind_work(const AgentContext& ctx, AgentKind kind, std::string failure, std::string turn_text,
                              AgentRequestsAtEnd requests = AgentRequestsAtEnd::resolve);

/// The end of a runtime whose input ended or whose process exited: unless
/// the generation moved on, running false, sender
/// emptied, end_kind_work with `failure` (the turns' text adds `detail`, how
/// the process ended), "disconnected" and "codex-runtime-exited" emitted.
/// True when it ended the runtime.
awaitable<bool> end_runtime(const AgentContext& ctx, const RuntimeHandles& slots, std::uint64_t generation,
                            std::string failure, std::optional<std::string> detail = std::nullopt);

/// The end of a runtime reached over a socket (the Codex daemon, a desktop)
/// whose link ended with `reason`: unless the generation moved on, sender
/// emptied, then under the status lock running false with `reason` as the
/// last error, end_kind_work with `disconnected` for both texts (the agent
/// requests kept: the other side still waits for their answers) and
/// "disconnected" emitted, and with `runtime_exited` "codex-runtime-exited"
/// after it. True when it ended the runtime.
awaitable<bool> end_link(const AgentContext& ctx, const RuntimeHandles& slots, std::uint64_t generation,
                         std::optional<std::string> reason, std::string disconnected, bool runtime_exited);

/// Emits `name` with `text` as its JSON string payload.
void emit_text_event(core::EventSink& events, std::string_view name, std::string_view text);

/// Installs a started child as `runtime`'s connection and starts its tasks,
/// in the order of the install rule: the pipes are taken (a missing one
/// drops the child and gives the kind's pipe text, nothing else changes),
/// a new outgoing queue is made, the generation raised, the sender, child
/// and status {running, executable, pid} stored, and writer, output reader
/// and error reader started. Answers with a copy of the status recorded.
awaitable<Result<RuntimeStatus>> install_child_runtime(const AgentContext& ctx, ProviderRuntime& runtime,
                                                       core::ChildProcess child, std::string executable,
                                                       std::shared_ptr<StderrTail> stderr_tail = nullptr);

}  // namespace quellmar::agents
