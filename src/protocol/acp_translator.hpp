#pragma once
// The two-way translator between the page's app-server-shaped JSON-RPC and
// the Agent Client Protocol spoken by Cursor Agent and Grok CLI.
//
// One translator per ACP agent kind lives as long as the application. It
// remembers every session it has seen as a thread with turns and items, so
// that a thread read, or a listing of its turns a page at a time (the agent
// has no such request: it only replays a session whole), can be answered
// from memory; and the agent's requests that wait for the user, so that the
// user's answer can be put back into the form ACP expects for that very
// request.
//
// Pure logic: it never sends, receives or waits. Its one mutex guards the
// session table and the waiting requests for the span of one translation
// step and is never held while anything else is called.
//
// Bad input never throws: a page request the translator cannot serve becomes
// a Fail with a text for the user; a response it cannot match becomes an
// error result; a malformed or unknown agent message (unknown update kinds,
// updates of unknown shape, requests for sessions never seen) yields nothing
// for the page. Tool call updates may arrive before their tool call: the
// first message of either kind creates the accumulated record.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "core/agent_kind.hpp"
#include "protocol/acp_state.hpp"
#include "protocol/protocol.hpp"

namespace quellmar::protocol {

class AcpTranslator final : public ProviderProtocol {
 public:
  /// Milliseconds since the epoch; seconds are derived from it. Replaceable
  /// so that recorded conversations translate to exactly the same text.
  using Clock = std::uint64_t (*)();

  explicit AcpTranslator(AgentKind kind, Clock clock = nullptr);

  RequestTranslation translate_request(std::string method, Json params) override;
  TranslatedResponse translate_response(const std::string& method, const Json& params,
                                        ResponseOutcome outcome) override;
  /// "session/update" (and Grok's "_x.ai/session/update",
  /// "_x.ai/session_notification"), "session/request_permission", and for
  /// Cursor "cursor/create_plan" and "cursor/ask_question". Agent requests are
  /// recorded under their id text before the page hears of them, so an answer
  /// always finds its record.
  std::optional<Json> translate_incoming(Json message) override;
  /// The same, with the error answer for an agent request that names a
  /// session this side does not know (or lacks what it needs): such a
  /// request is refused at once and nothing of it is kept.
  Incoming translate_incoming_message(Json message) override;
  /// An answer or thought chunk: the same effect and notification as the
  /// session update it stands for, without a value tree on either side.
  ChunkWritten write_text_chunk(const TextChunk& chunk, std::string& page) override;
  /// A tool call or its update, likewise.
  ChunkWritten write_tool_call(ToolCallUpdate tool_call, std::string& page) override;
  /// Drops what served only the ended runtime's live turns: the tool calls'
  /// accumulated fields, and a history load that will never finish. What a
  /// thread read answers from (sessions, turns, items) stays.
  void runtime_ended() override;
  /// "turn/start", "turn/interrupt" and the thread reads name their session.
  std::optional<std::string> conversation_of(std::string_view method, const Json& params) override;
  /// Before a prompt or a cancel: session/resume when the agent offers it,
  /// else session/load (whose replay is not applied: the turns in memory stay
  /// as they are). A read is answered from memory and needs none.
  std::optional<Attach> attach_request(std::string_view method, std::string_view thread_id) override;

  /// After a session/load (a take-up at a send, an open from the list, a
  /// relaunch) the next prompt of the session is held until the load has
  /// settled: its answer has come and the agent has then sent nothing about
  /// the session for `quiet` (an agent that replays the history after its
  /// answer has then finished). An agent that never goes quiet about it gets
  /// the prompt `bound` after the load's answer all the same. What arrives
  /// before the prompt is released is history; what arrives after is its
  /// turn's.
  struct SettleTimes {
    std::chrono::milliseconds quiet{300};
    std::chrono::milliseconds bound{10'000};
  };
  void set_settle_times(SettleTimes times);
  PromptRelease release_prompt(std::string_view thread_id, std::string_view turn_id) override;
  /// "turn/interrupt" of a session whose prompt is held: the turn ends
  /// interrupted and the prompt is never sent. One that names the turn of a
  /// prompt withdrawn so has nothing to stop either.
  std::optional<Json> withdraw_prompt(std::string_view method, const Json& params) override;
  /// A session with no prompt written and unanswered, none held back and no
  /// permission request waiting: its running turns end interrupted here.
  std::optional<Json> settle_stop(const Json& params) override;
  /// "turn/start": its turn, ended interrupted; the session stays as its
  /// take-up left it (a load still settles for the next prompt).
  RequestTranslation translate_withdrawn(const std::string& method, const Json& params) override;

  /// The ACP result for the user's answer to the agent request `id`.
  ///
  /// The waiting request's record is only read here, not removed: the caller
  /// sends the result and, once the writer has accepted the text, calls
  /// forget_agent_request(id). A failed send therefore leaves the record in
  /// place, and a retry of the same answer is translated again. An id without
  /// a record (never asked, or already forgotten) gives the answer unchanged.
  Json translate_answer(const Json& id, Json answer) override;
  /// Drops the record of the agent request `id` (absent is fine).
  void forget_agent_request(const Json& id) override;
  /// A prompt a paired device sent in a session this side never heard of
  /// (one the device made itself): the session becomes known, so that its
  /// updates show here too.
  void device_request_sent(const Json& message) override;
  /// What the agent's initialize said (or a failed list since).
  std::optional<bool> lists_sessions() override;
  /// Its title is the session's name, else its preview.
  std::optional<KeptSession> kept_session(std::string_view id) override;
  void keep_sessions(const std::vector<KeptSession>& sessions) override;

 private:
  [[nodiscard]] std::string next_turn_id() { return acp::turn_id_text(kind_, next_turn_number()); }
  [[nodiscard]] std::uint64_t next_turn_number() { return next_id_.fetch_add(1, std::memory_order_relaxed) + 1; }
  [[nodiscard]] std::uint64_t now_ms() const;
  /// Seconds, which is all a session or turn records: with the system clock
  /// read from the kernel's coarse copy (no clock source read per update).
  [[nodiscard]] std::uint64_t now_secs() const;
  [[nodiscard]] std::string display() const;

  // Request translation, one per page method that needs more than a line.
  /// "thread/read", "thread/resume" and "thread/turns/list": answered from
  /// memory once the session's history is there, else by loading it.
  RequestTranslation thread_read(const std::string& method, const Json& params);
  /// What such a read answers from the session as it stands (lock held): the
  /// thread, without its turns when the request declines them, or a page of
  /// turns; an error for a listing cursor that names no turn.
  [[nodiscard]] Result<Json> read_answer(const std::string& method, const Json& params,
                                         const AcpSession& session) const;
  /// A Stop of `session` with none of its prompts with the agent: the turns
  /// shown running end interrupted here (one an agent's replay left open,
  /// say), and a prompt held back is dropped. Lock held.
  void end_idle_turns(AcpSession& session) const;
  /// `withdrawn`: a Stop came first; the turn is recorded ended interrupted
  /// and nothing goes to the agent.
  RequestTranslation turn_start(const Json& params, bool withdrawn = false);

  // Response translation.
  TranslatedResponse prompt_finished(const Json& params, ResponseOutcome outcome);
  TranslatedResponse sessions_listed(ResponseOutcome outcome);
  TranslatedResponse history_loaded(const std::string& method, const Json& params, ResponseOutcome outcome);
  TranslatedResponse session_created(const Json& params, ResponseOutcome outcome);
  TranslatedResponse attach_ended(const Json& params, ResponseOutcome outcome);

  // Agent messages.
  /// The update's notification; the items a turn it ends left running go
  /// into `before` as their "item/completed".
  std::optional<Json> session_update(const Json& message, std::vector<Json>& before);
  /// The session an update names, made when it is new (lock held).
  AcpSession& session_of_update(std::string_view session_id, std::uint64_t now);
  /// The steps session_update() takes before it reads the update, for an
  /// update the relay read from the line itself: `step` gets the scope,
  /// appends the page's notification text to `page`, if any, and tells
  /// whether it did (what it appended is taken back when the page is not to
  /// hear of the update).
  template <class Step>
  ChunkWritten relayed_update(std::string_view session_id, std::string& page, Step step);
  /// An update of `session` came (lock held): a load settles only once they stop.
  void heard_from(AcpSession& session) const;
  /// Whether what the agent sends for `session` now repeats turns this side
  /// holds (a replay while it is taken up again): it is then dropped.
  [[nodiscard]] static bool replays_known(const AcpSession& session);
  /// Whether what the agent sends for `session` now is a running turn's,
  /// not the history's.
  [[nodiscard]] static bool is_live(const AcpSession& session);
  Incoming permission_request(const Json& message);
  Incoming plan_request(const Json& message);
  Incoming question_request(const Json& message);
  /// The JSON-RPC error answer (invalid params) to the agent request `id`.
  [[nodiscard]] Incoming refuse_request(const Json& id, std::string text) const;
  static constexpr int kInvalidParams = -32602;

  /// When the held prompt of `session` may go (lock held): 0 when now.
  [[nodiscard]] std::uint64_t settle_wait_ms(const AcpSession& session, std::uint64_t now_ms) const;

  const AgentKind kind_;
  const Clock clock_;
  std::atomic<std::int64_t> quiet_ms_{SettleTimes{}.quiet.count()};
  std::atomic<std::int64_t> bound_ms_{SettleTimes{}.bound.count()};
  std::atomic<std::uint64_t> next_id_{0};

  std::mutex mutex_;
  AcpState state_;  // guarded by mutex_
};

}  // namespace quellmar::protocol
