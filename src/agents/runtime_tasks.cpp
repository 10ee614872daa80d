#include "agents/runtime_tasks.hpp"

#include <cstdio>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agents/text_summary.hpp"
#include "core/agent_stderr.hpp"
#include "core/spare_pool.hpp"
#include "core/text.hpp"
#include "protocol/unfinished_items.hpp"

namespace quellmar::agents {

namespace {

awaitable<void> stdin_writer_task(std::shared_ptr<OutgoingReceiver> queue, core::PipeWriter input) {
  for (;;) {
    auto text = co_await queue->receive();
    if (!text) break;
    // One write per message keeps the line whole even if another writer
    // ever shared the pipe.
    text->push_back('\n');
    auto written = co_await input.write(std::move(*text));
    if (!written) break;
  }
  input.close();
  queue->close();  // later sends fail with "Provider 连接已断开"
}

// Removes the line end "\r" that LineReader leaves before "\n".
void strip_carriage_return(std::string& line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
}

std::string_view without_carriage_return(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// ---- the output: read, then parsed, a block ahead of the relay ----------
//
// The agent's output goes through three tasks, each on its own thread when
// the runtime has them to spare, a block of whole lines at a time: one only
// reads, so that the agent's pipe is drained as fast as it is filled; one
// parses each line of a block (all of the block's lines together, which
// costs far less than one by one): for Codex it checks which lines pass
// straight through to the page and reads the starts and ends of items (all
// the pump follows of them), for an ACP agent it reads the chunks and tool
// calls out of the lines, and it notes where each line lies, so the relay
// neither parses those lines again nor looks for their ends; and the relay
// itself. Blocks go from one to the next through bounded channels: when the
// relay waits (a slow unread mark, a lock), the tasks before it wait for
// room and the agent for its pipe, as with one task.

// One line of a block as the parsing task found it.
struct LineMark {
  // The line without its line end; for a Codex line that passes straight
  // through or is an item's start or end, and an ACP line whose chunk or
  // tool call was read, its JSON value without the white space around it
  // (so that the relay need not look at the line's bytes at all).
  std::string_view text;
  CodexLineReader::Kind codex = CodexLineReader::Kind::unread;
};

// What the reading stage hands on to the relay: whole lines, or how the
// output ended.
struct OutputPiece {
  core::LineBlock lines;             // unless `end`
  std::vector<LineMark> marks;       // per line of `lines`, in order
  std::vector<CodexItemRead> items;  // Codex: the items' starts and ends read, in order
  std::vector<ReadUpdate> updates;   // ACP: per line: its chunk or tool call
  std::string arena;                 // the texts `items` and `updates` point into
  bool end = false;
  std::optional<std::string> error;  // with `end`: why the reading failed (nothing: end of output)
  bool too_long = false;             // the failure was an over-long line
};

// Blocks waiting for the next task, at most, at each step.
constexpr std::size_t kBlocksAhead = 1;
// Tasks that parse blocks, each its turn. Parsing a block costs more than
// an agent takes to write it: two would be busy nearly all the time, so the
// first stall of either (a fresh page, a preempted thread) would fill the
// channels and stop the reading; with three they idle about half the time
// and catch up at once. More would keep every worker busy and the reading
// task waiting for one.
constexpr std::size_t kParsers = 3;
// Pieces kept for reuse: about as many as are in use at once (one at each
// task and step, and those the page still holds).
constexpr std::size_t kSparePieces = 2 * kParsers * (kBlocksAhead + 1) + 4;
// A block that grew past this (a long line) is let go after use.
constexpr std::size_t kKeptBlockCapacity = 1024 * 1024;
// A block whose lines fill at least this share of its room is lent to the
// page and the devices rather than copied from.
constexpr std::size_t kLentShare = 4;

// The pieces given back to be read into again (their blocks, marks and
// arenas keep their room, so a steady stream reuses memory already in use
// instead of fresh pages). A piece lent to the page comes back from
// whichever thread lets go of it last.
struct SparePieces {
  core::SparePool<OutputPiece> spare{kSparePieces};

  OutputPiece take() {
    if (auto piece = spare.take()) return std::move(*piece);
    return {};
  }
  // `piece` holds no updates any more (they go on the relay's side). It
  // comes back as a block of lines again, the end of the output or not.
  void give_back(OutputPiece piece) {
    if (piece.lines.capacity() > kKeptBlockCapacity || piece.arena.capacity() > kKeptBlockCapacity) return;
    piece.updates.clear();
    piece.marks.clear();
    piece.items.clear();
    piece.arena.clear();
    piece.end = false;
    piece.error.reset();
    piece.too_long = false;
    spare.give_back(std::move(piece));
  }
};

// The spare pieces of every runtime: one that starts (an agent connected
// again, another kind) reads into the pieces those before it left rather
// than into fresh memory, as a turn streams into the blocks of the turns
// before it. Never destroyed: a piece lent to the page may come back at exit.
const std::shared_ptr<SparePieces>& kept_pieces() {
  static const auto* pieces = new std::shared_ptr<SparePieces>(std::make_shared<SparePieces>());
  return *pieces;
}

// The reading stage's side: the output, and the spare pieces. The reader is
// touched only on the stage's strand.
struct OutputReading {
  explicit OutputReading(core::LineReader reader) : output(std::move(reader)) {}
  core::LineReader output;
  std::shared_ptr<SparePieces> spares = kept_pieces();
};

// Parses the lines of a block read (OutputPiece::marks and the rest).
class LineChecking {
 public:
  explicit LineChecking(AgentKind kind) : kind_(kind) {
    if (kind == AgentKind::codex) {
      codex_.emplace();
    } else {
      acp_.emplace();
    }
  }
  void check(OutputPiece& piece) {
    piece.marks.clear();
    piece.items.clear();
    piece.updates.clear();
    piece.arena.clear();
    // Room for the block's texts once for the piece's life: grown by doubling
    // it would outgrow what the spare pieces keep.
    if (piece.arena.capacity() < piece.lines.unread()) {
      piece.arena = std::string();
      piece.arena.reserve(piece.lines.capacity());
    }
    if (codex_) codex_->begin_block(piece.lines.text());
    if (acp_) acp_->begin_block(piece.lines.text());
    while (auto line = piece.lines.next_line()) {
      LineMark& mark = piece.marks.emplace_back(LineMark{without_carriage_return(*line)});
      if (kind_ != AgentKind::codex) {
        const ReadUpdate& update = piece.updates.emplace_back(acp_->read(mark.text, piece.arena));
        if (!std::holds_alternative<std::monostate>(update)) mark.text = json_value_text(mark.text);
        continue;
      }
      mark.codex = codex_->read(mark.text, piece.arena, item_);
      if (mark.codex != CodexLineReader::Kind::unread) mark.text = json_value_text(mark.text);
      if (mark.codex == CodexLineReader::Kind::item) piece.items.push_back(item_);
    }
    piece.lines.rewind();
    if (codex_) codex_->end_block();
    if (acp_) acp_->end_block();
  }

 private:
  AgentKind kind_;
  std::optional<CodexLineReader> codex_;  // of the kind's lines only
  std::optional<AcpLineReader> acp_;
  CodexItemRead item_;
};

// Hands the blocks read to the parsing tasks in turn.
awaitable<void> output_reading_task(std::shared_ptr<OutputReading> reading,
                                    std::vector<core::BoundedSender<OutputPiece>> parsing) {
  for (std::size_t turn = 0;; turn = (turn + 1) % parsing.size()) {
    core::BoundedSender<OutputPiece>& checking = parsing[turn];
    OutputPiece piece = reading->spares->take();
    auto read = co_await reading->output.read_lines(piece.lines);
    if (!read || !*read) {
      piece.end = true;
      if (!read) {
        piece.error = read.error();
        piece.too_long = reading->output.line_too_long();
      }
      (void)co_await checking.send(std::move(piece));
      co_return;
    }
    // False once the relay has ended: nothing more is wanted.
    if (!co_await checking.send(std::move(piece))) co_return;
  }
}

// Parses the blocks of its turn on their way from the reading to the relay.
awaitable<void> output_checking_task(AgentKind kind, core::BoundedReceiver<OutputPiece> reading,
                                     core::BoundedSender<OutputPiece> relay) {
  LineChecking checking(kind);
  for (;;) {
    std::optional<OutputPiece> piece = co_await reading.receive();
    if (!piece) co_return;
    if (!piece->end) checking.check(*piece);
    if (!co_await relay.send(std::move(*piece))) co_return;
  }
}

// How long the output is still read after the agent's process ended: what
// it wrote last is in the pipe.
constexpr std::chrono::milliseconds kOutputAfterExit{300};
// How long the reader waits, once the output ended, to learn how the process
// ended (it has been killed by then).
constexpr std::chrono::seconds kExitAfterOutput{2};

using ExitOutcome = std::optional<core::ExitStatus>;

// Watches the agent's process: once it has ended, its group (and whatever it
// started) is ended, which closes the output unless something outside kept
// it; after a moment the output is closed all the same.
awaitable<void> exit_watch_task(AgentContext ctx, std::shared_ptr<core::ExitWatch> exit,
                                core::OneshotSender<ExitOutcome> report, core::ProcessGroupHandle child,
                                std::shared_ptr<OutputReading> reading,
                                boost::asio::strand<boost::asio::any_io_executor> strand) {
  ExitOutcome status = co_await exit->exited();
  report.send(status);
  child.kill();
  boost::asio::steady_timer grace(ctx.runtime->executor(), kOutputAfterExit);
  boost::system::error_code ignored;
  co_await grace.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  boost::asio::post(strand, [reading] { reading->output.close(); });
}

awaitable<void> stdout_reader_task(AgentContext ctx, RuntimeHandles slots, std::uint64_t generation,
                                   core::LineReader output, WriterHandle writer, core::ProcessGroupHandle child,
                                   core::ExitWatch exit) {
  output.max_line = kMaxAgentLine;
  std::string failure(runtime_exit_text(slots.kind));
  LineRelay relay(slots.kind, slots.sender);
  auto reading = std::make_shared<OutputReading>(std::move(output));
  auto strand = boost::asio::make_strand(ctx.runtime->executor());
  // Block n goes from the reading through parsing task n % kParsers to the
  // relay, which takes the blocks in the order they were read.
  std::vector<core::BoundedSender<OutputPiece>> to_parsing;
  std::vector<core::BoundedReceiver<OutputPiece>> parsed;
  for (std::size_t i = 0; i < kParsers; ++i) {
    auto [to_parser, from_reading] = core::make_bounded_queue<OutputPiece>(kBlocksAhead);
    auto [to_relay, from_parser] = core::make_bounded_queue<OutputPiece>(kBlocksAhead);
    to_parsing.push_back(std::move(to_parser));
    parsed.push_back(std::move(from_parser));
    ctx.runtime->spawn(
        [kind = slots.kind, from_reading = std::move(from_reading), to_relay = std::move(to_relay)]() mutable {
          return output_checking_task(kind, std::move(from_reading), std::move(to_relay));
        });
  }
  auto [exit_report, exit_outcome] = core::make_oneshot<ExitOutcome>();
  if (exit.watching()) {
    ctx.runtime->spawn([ctx, exit = std::make_shared<core::ExitWatch>(std::move(exit)), report = std::move(exit_report),
                        child, reading, strand]() mutable {
      return exit_watch_task(std::move(ctx), std::move(exit), std::move(report), std::move(child), std::move(reading),
                             strand);
    });
  } else {
    // Nothing watches: the reader does not wait for an exit.
    [[maybe_unused]] auto unused = std::move(exit_report);
  }
  ctx.runtime->spawn_on(strand, [reading, to_parsing = std::move(to_parsing)]() mutable {
    return output_reading_task(std::move(reading), std::move(to_parsing));
  });
  std::size_t turn = 0;
  for (bool relaying = true; relaying; turn = (turn + 1) % kParsers) {
    core::BoundedReceiver<OutputPiece>& blocks = parsed[turn];
    std::optional<OutputPiece> piece = blocks.try_receive();
    if (!piece) {
      // Nothing gathered for the devices may wait while the agent is quiet.
      relay.flush(ctx);
      piece = co_await blocks.receive();
    }
    if (!piece) break;
    if (piece->end) {
      if (piece->error) {
        // An over-long line is the agent's fault and the user sees why on
        // every request that was waiting; a broken pipe only ends the output.
        if (piece->too_long) failure += ": " + std::string(kLineTooLongReason);
        std::fprintf(stderr, "quellmar: %s output ended: %s\n", std::string(agent_kind_id(slots.kind)).c_str(),
                     piece->error->c_str());
      }
      // Its block is read into again by the next runtime, like the others.
      reading->spares->give_back(std::move(*piece));
      break;
    }
    // The page's texts and the devices' envelopes of a full block are slices
    // of it, so the block goes back to the reading stage once they are let go
    // of too. A sparse one (a trickle of short reads) is copied from instead:
    // a block held per line would hold far more room than text.
    std::shared_ptr<OutputPiece> lent;
    if (piece->lines.text().size() >= piece->lines.capacity() / kLentShare) {
      lent = std::shared_ptr<OutputPiece>(new OutputPiece(std::move(*piece)),
                                          [spares = reading->spares](OutputPiece* held) {
                                            spares->give_back(std::move(*held));
                                            delete held;
                                          });
      relay.begin_block(lent, lent->lines.text());
    }
    OutputPiece& block = lent ? *lent : *piece;
    std::size_t items = 0;
    for (std::size_t i = 0; i < block.marks.size(); ++i) {
      const LineMark& mark = block.marks[i];
      // A line that is not UTF-8 ends the runtime like the end of output.
      LineRelay::Step step;
      if (mark.codex == CodexLineReader::Kind::straight) {
        step = relay.relay_straight(ctx, mark.text);
      } else if (mark.codex == CodexLineReader::Kind::item) {
        step = relay.relay_item(ctx, mark.text, block.items[items++]);
      } else if (i < block.updates.size()) {
        step = relay.relay_read(ctx, mark.text, block.updates[i]);
      } else {
        step = relay.relay_now(ctx, mark.text);
      }
      if (step == LineRelay::Step::refused) {
        failure += ": " + std::string(kNotUtf8Reason);
        relaying = false;
        break;
      }
      if (step == LineRelay::Step::handle) co_await relay.handle_pending(ctx);
    }
    relay.end_block(ctx);
    // What the relay read ahead goes now, on the relay's side.
    block.updates.clear();
    if (!lent) reading->spares->give_back(std::move(*piece));
  }
  relay.flush(ctx);
  // The stages before end too: the parsing one when it finds the channel
  // closed, and then the reading one, whether it waits for room (the
  // channel closed) or for the pipe (the pipe closed).
  for (auto& blocks : parsed) blocks.close();
  boost::asio::post(strand, [reading] { reading->output.close(); });
  writer.abort();
  // Whatever ended the output, the agent and all it started end with it: an
  // agent that only closed its output would otherwise run on unseen.
  child.kill();
  std::optional<std::string> detail;
  if (std::optional<ExitOutcome> ended = co_await exit_outcome.receive_for(kExitAfterOutput); ended && *ended) {
    detail = (*ended)->describe();
  }
  (void)co_await end_runtime(ctx, slots, generation, std::move(failure), std::move(detail));
}

awaitable<void> stderr_reader_task(AgentContext ctx, core::LineReader errors, std::shared_ptr<StderrTail> tail) {
  errors.max_line = kMaxAgentLine;
  for (;;) {
    auto line = co_await errors.read_line();
    if (!line || !*line) break;
    std::string& text = **line;
    strip_carriage_return(text);
    // Diagnostics are shown, not parsed: bad bytes become U+FFFD and the
    // reading goes on (stopping would close the pipe under the agent).
    if (!is_valid_utf8(text)) text = lossy_utf8(text);
    if (tail) {
      auto lines = co_await tail->lock();
      lines->push_back(text);
      while (lines->size() > kStderrTailLines) lines->pop_front();
    }
    emit_text_event(*ctx.events, core::kAgentStderrEvent, text);
  }
}

}  // namespace

void emit_text_event(core::EventSink& events, std::string_view name, std::string_view text) {
  events.emit(name, Json(std::string(text)));
}

WriterHandle start_stdin_writer(const AgentContext& ctx, OutgoingReceiver queue, core::PipeWriter input) {
  auto shared = std::make_shared<OutgoingReceiver>(std::move(queue));
  ctx.runtime->spawn(
      [shared, input = std::move(input)]() mutable { return stdin_writer_task(shared, std::move(input)); });
  return WriterHandle(shared);
}

void start_stdout_reader(const AgentContext& ctx, RuntimeHandles slots, std::uint64_t generation,
                         core::LineReader output, WriterHandle writer, core::ProcessGroupHandle child,
                         core::ExitWatch exit) {
  ctx.runtime->spawn([ctx, slots = std::move(slots), generation, output = std::move(output), writer = std::move(writer),
                      child = std::move(child), exit = std::move(exit)]() mutable {
    return stdout_reader_task(std::move(ctx), std::move(slots), generation, std::move(output), std::move(writer),
                              std::move(child), std::move(exit));
  });
}

void start_stderr_reader(const AgentContext& ctx, core::LineReader errors, std::shared_ptr<StderrTail> tail) {
  ctx.runtime->spawn([ctx, errors = std::move(errors), tail = std::move(tail)]() mutable {
    return stderr_reader_task(std::move(ctx), std::move(errors), std::move(tail));
  });
}

awaitable<void> end_kind_work(const AgentContext& ctx, AgentKind kind, std::string failure, std::string turn_text,
                              AgentRequestsAtEnd requests_at_end) {
  std::string request_text = failure;
  std::vector<Json> ended =
      co_await fail_pending_provider_requests_for_page(*ctx.hub, kind, std::move(request_text), turn_text);
  for (const Json& message : ended) co_await deliver_page_message(ctx, kind, message);
  // Turns the agent itself announced (Codex) end here, as the agent would
  // have ended them had it lived.
  std::vector<RunningTurn> running = ctx.hub->running_turns.take(kind);
  for (RunningTurn& turn : running) {
    // So do their items still running, before the turn.
    for (const RunningTurn::Item& running : turn.running_items) {
      auto parsed = json::parse(running.text);
      if (!parsed) continue;
      Json item = std::move(parsed).value();
      if (!protocol::settle_unfinished_item(item)) continue;
      co_await deliver_page_message(
          ctx, kind, protocol::item_completed_notification(turn.thread_id, turn.turn_id, std::move(item)));
    }
    Json completed = {{"method", "turn/completed"},
                      {"params",
                       {{"threadId", turn.thread_id},
                        {"turn",
                         {{"id", turn.turn_id},
                          {"items", Json::array()},
                          {"status", "failed"},
                          {"error", {{"message", turn_text}}}}}}}};
    co_await deliver_page_message(ctx, kind, completed);
    Json idle = {{"method", "thread/status/changed"},
                 {"params", {{"threadId", turn.thread_id}, {"status", {{"type", "idle"}}}}}};
    co_await deliver_page_message(ctx, kind, idle);
  }
  // Nobody is left to act on an answer: the approvals and questions go.
  std::vector<Json> requests;
  if (requests_at_end == AgentRequestsAtEnd::resolve) requests = co_await take_server_requests(*ctx.hub, kind);
  for (const Json& request : requests) {
    const Json* id = member(request, "id");
    if (id == nullptr) continue;
    Json params = {{"requestId", *id}};
    const Json* asked = member(request, "params");
    if (asked != nullptr) {
      if (const Json* thread = member(*asked, "threadId")) params["threadId"] = *thread;
    }
    Json resolved = {{"method", "serverRequest/resolved"}, {"params", std::move(params)}};
    co_await deliver_page_message(ctx, kind, resolved);
  }
  ctx.hub->translator(kind).runtime_ended();
}

awaitable<bool> end_runtime(const AgentContext& ctx, const RuntimeHandles& slots, std::uint64_t generation,
                            std::string failure, std::optional<std::string> detail) {
  // A newer connection or a disconnect owns the slots now. The check is made
  // again under each slot's lock: a connect may install its runtime while
  // this end waits for a lock, and its fresh sender must not be dropped.
  auto current = [&] { return slots.generation->load() == generation; };
  if (!current()) co_return false;
  {
    auto status = co_await slots.status->lock();
    if (!current()) co_return false;
    status->running = false;
  }
  {
    auto sender = co_await slots.sender->lock();
    if (!current()) co_return false;
    sender->reset();
  }
  std::string turn_text = detail ? failure + " (" + *detail + ")" : failure;
  co_await end_kind_work(ctx, slots.kind, std::move(failure), std::move(turn_text));
  emit_text_event(*ctx.events, provider_status_event(slots.kind), "disconnected");
  ctx.events->emit_text("codex-runtime-exited", "null");
  co_return true;
}

awaitable<bool> end_link(const AgentContext& ctx, const RuntimeHandles& slots, std::uint64_t generation,
                         std::optional<std::string> reason, std::string disconnected, bool runtime_exited) {
  // Each lock is taken alone, and the generation is checked again under it:
  // a connect may install a new runtime meanwhile, and its slots are not ours.
  auto current = [&] { return slots.generation->load(std::memory_order_acquire) == generation; };
  if (!current()) co_return false;
  {
    auto sender = co_await slots.sender->lock();
    if (!current()) co_return false;
    sender->reset();
  }
  // The rest is done under the status lock: a connect that installs a new
  // runtime meanwhile announces it only after this end.
  auto status = co_await slots.status->lock();
  if (!current()) co_return false;
  status->running = false;
  status->last_error = std::move(reason);
  std::string turn_text = disconnected;
  co_await end_kind_work(ctx, slots.kind, std::move(disconnected), std::move(turn_text), AgentRequestsAtEnd::keep);
  emit_text_event(*ctx.events, provider_status_event(slots.kind), "disconnected");
  if (runtime_exited) ctx.events->emit_text("codex-runtime-exited", "null");
  co_return true;
}

awaitable<Result<RuntimeStatus>> install_child_runtime(const AgentContext& ctx, ProviderRuntime& runtime,
                                                       core::ChildProcess child, std::string executable,
                                                       std::shared_ptr<StderrTail> stderr_tail) {
  const AgentKind kind = runtime.kind();
  auto input = child.take_stdin();
  if (!input) co_return Error{pipe_missing_text(kind, PipeRole::stdin_pipe)};
  auto output = child.take_stdout();
  if (!output) co_return Error{pipe_missing_text(kind, PipeRole::stdout_pipe)};
  auto errors = child.take_stderr();
  if (!errors) co_return Error{pipe_missing_text(kind, PipeRole::stderr_pipe)};

  auto [sender, receiver] = core::make_queue<std::string>(kOutgoingTexts);
  const std::uint64_t generation = runtime.generation->fetch_add(1) + 1;
  {
    auto slot = co_await runtime.sender->lock();
    *slot = std::move(sender);
    // A new process: it holds none of the conversations of the one before.
    ctx.hub->holders.process_started(kind);
  }
  RuntimeStatus status{true, std::move(executable), static_cast<std::uint32_t>(child.pid()), std::nullopt};
  core::ProcessGroupHandle group = child.group_handle();
  core::ExitWatch exit = child.exit_watch();
  std::unique_ptr<core::ChildProcess> previous;
  {
    auto slot = co_await runtime.child.lock();
    previous = std::move(*slot);
    *slot = std::make_unique<core::ChildProcess>(std::move(child));
  }
  previous.reset();  // kills a child still there, outside the slot's lock
  {
    auto slot = co_await runtime.status->lock();
    *slot = status;
  }
  WriterHandle writer = start_stdin_writer(ctx, std::move(receiver), std::move(*input));
  start_stdout_reader(ctx, runtime.handles(), generation, std::move(*output), writer, std::move(group),
                      std::move(exit));
  start_stderr_reader(ctx, std::move(*errors), std::move(stderr_tail));
  co_return status;
}

}  // namespace quellmar::agents
