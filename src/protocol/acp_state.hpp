#pragma once
// What the ACP translator remembers: every session it has seen, rendered for
// the page as an app-server thread with turns and items, and the agent's
// requests that still wait for the user. Plain records and pure functions;
// the translator owns one AcpState behind its mutex and calls these with the
// lock held. Nothing here locks, sends or waits.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/agent_kind.hpp"
#include "core/json.hpp"
#include "protocol/acp_tools.hpp"
#include "protocol/turn_items.hpp"

namespace quellmar::protocol {

/// One prompt of a session, as the page's turn.
struct AcpTurn {
  std::string id;
  TurnItems items;
  /// "inProgress", "completed", "interrupted" or "failed".
  std::string status = "inProgress";
  std::optional<Json> error;
  std::uint64_t started_at = 0;  // Unix seconds
  std::optional<std::uint64_t> completed_at;
};

/// Hashes a text key by its characters, so that a table keyed by std::string
/// is looked up with a view (no key string made per look-up).
struct TextKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
};

/// A session/load of the session was answered, and the agent may still be
/// replaying the history after that answer: the next prompt is written only
/// once the agent has been quiet about the session for a while.
struct AcpSettling {
  std::uint64_t answered_ms = 0;  // the load's answer (the translator's clock)
  std::uint64_t heard_ms = 0;     // the agent's last update of the session since
  /// The session's turns were in memory before the load: what the agent
  /// replays adds nothing to them. Otherwise it builds them as ended turns.
  bool known = false;
};

/// One ACP session; its id is also the page's thread id.
struct AcpSession {
  std::string id;
  std::string cwd;  // may be empty: sessions first heard of through an update
  std::string preview;
  std::optional<std::string> name;
  std::vector<AcpTurn> turns;  // oldest first
  std::vector<Json> available_commands;
  /// Present exactly while a turn runs: the thread's status is then "active".
  std::optional<std::string> active_turn_id;
  /// What the agent sent per tool call id, merged update by update.
  std::unordered_map<std::string, acp::ToolCallRecord, TextKeyHash, std::equal_to<>> tool_calls;
  std::uint64_t created_at = 0;  // Unix seconds
  std::uint64_t updated_at = 0;  // Unix seconds; also the thread's recencyAt
  /// The whole history is in memory (made here, or loaded): reads are local.
  bool history_loaded = false;
  /// A session/load is replaying the history as updates.
  bool history_loading = false;
  /// The last update of a replay was a user message chunk: the next one
  /// continues that prompt instead of starting a turn.
  bool replay_after_user = false;
  /// The agent's current process has the session: it made it, loaded or
  /// resumed it, or spoke of it first. A session of an earlier process must
  /// be loaded (or resumed) again before the new one takes a prompt for it.
  bool in_process = false;
  /// Such a load is under way: what the agent replays is already here.
  bool attaching = false;
  /// That take-up is a session/load (which replays), not a session/resume.
  bool attach_loads = false;
  /// A prompt of this application's (or of a paired device) is with the
  /// agent: what the agent sends meanwhile is that prompt's turn. Without
  /// one, what the agent sends replays earlier exchanges (some agents replay
  /// a loaded session after answering the load): it goes into ended turns of
  /// the history and never makes a turn run.
  bool prompt_in_flight = false;
  /// The turn of the history that replayed updates go on filling.
  std::optional<std::string> replay_turn_id;
  /// Present from a load's answer until the next prompt is written.
  std::optional<AcpSettling> settling;
  /// The turn (the last one) whose prompt waits for the load to settle: the
  /// page has it as running, the agent has not been sent it. What the agent
  /// sends meanwhile is history and goes before it.
  std::optional<std::string> held_prompt;
  /// The last turn whose prompt a Stop withdrew before it was written.
  std::optional<std::string> withdrawn_prompt;
};

/// An agent request waiting for the user's answer, keyed by its id text.
struct PendingPermission {
  Json options;  // the agent's permission options as received
  std::string session_id;
  Json id;  // the request's id as the agent gave it
};
struct PendingQuestion {
  Json questions;  // the agent's question list as received
};
struct PendingPlan {};
using PendingAgentRequest = std::variant<PendingPermission, PendingQuestion, PendingPlan>;

/// Ordered by id so that walks over the table (thread lists, the fallback
/// session of a request without a session id) are reproducible.
using AcpSessions = std::map<std::string, AcpSession, std::less<>>;

struct AcpState {
  AcpSessions sessions;
  /// Whether the agent's initialize offered a session list (nothing: not
  /// known yet); a list that failed is not asked for again until the next
  /// initialize.
  std::optional<bool> lists_sessions;
  /// What the agent's initialize offered for taking up a session of an
  /// earlier process: session/resume, else session/load.
  bool resumes_sessions = false;
  bool loads_sessions = false;
  std::unordered_map<std::string, PendingAgentRequest> pending;
};

namespace acp {

/// "{kind id}-turn-{n}": the id of the turn numbered `n`.
[[nodiscard]] std::string turn_id_text(AgentKind kind, std::uint64_t n);

/// An item id of turn `turn_id`: "T:X" for an agent's id X that is not blank
/// (X trimmed, and taken as it is when it already begins with "T:"), "T-word"
/// without one.
[[nodiscard]] std::string compose_item_id(const std::string& turn_id, std::optional<std::string_view> agent_id,
                                          std::string_view word);
/// The same, written into `out` (its room kept).
void compose_item_id(std::string& out, const std::string& turn_id, std::optional<std::string_view> agent_id,
                     std::string_view word);

/// "Cursor 会话" / "Grok 会话": the title of a thread nobody named.
[[nodiscard]] std::string default_preview(AgentKind kind);

/// Whether what the agent sends now may make a turn run: a prompt is in
/// flight and no history is being loaded.
[[nodiscard]] inline bool takes_live_turns(const AcpSession& session) {
  return session.prompt_in_flight && !session.history_loading;
}

/// Where the turns of the history end: before a held prompt's turn, which
/// stays the last one while the history that arrives meanwhile is built.
[[nodiscard]] inline std::size_t history_end(const AcpSession& session) {
  const bool held = session.held_prompt && !session.turns.empty() && session.turns.back().id == *session.held_prompt;
  return session.turns.size() - (held ? 1 : 0);
}

[[nodiscard]] AcpSession new_session(AgentKind kind, std::string id, std::string cwd, bool history_loaded,
                                     std::uint64_t now_secs);
[[nodiscard]] AcpSession* find_session(AcpSessions& sessions, std::string_view id);

struct FoundSession {
  AcpSession& session;
  bool created;
};
/// The existing session unchanged, or a new one with these values.
[[nodiscard]] FoundSession get_or_create_session(AcpSessions& sessions, AgentKind kind, std::string_view id,
                                                 std::string_view cwd, bool history_loaded, std::uint64_t now_secs);

/// Which of a session's turns its thread carries.
enum class ThreadTurns {
  all,
  /// The newest only: what a list of conversations shows of each (whether its
  /// last turn runs, ended or failed), not every conversation whole.
  newest,
  /// None: the page reads them a page at a time through turn_page().
  none,
};

[[nodiscard]] Json thread_json(const AcpSession& session, AgentKind kind, ThreadTurns turns = ThreadTurns::all);
/// Ends the items of `turn` that still run as failed (the turn ended without
/// them) and gives copies of those it changed, in the turn's order.
[[nodiscard]] std::vector<Json> settle_unfinished_items(AcpTurn& turn);
[[nodiscard]] Json turn_json(const AcpTurn& turn);

/// How many turns a page holds when the request names no usable limit, and
/// the most one page holds whatever it asks.
inline constexpr std::size_t kDefaultTurnPage = 100;
inline constexpr std::size_t kMaxTurnPage = 1000;

/// One page of the session's turns for a turn listing: {"data": [turns],
/// "nextCursor": text or null}. Newest first unless params "sortDirection"
/// is "asc"; at most params "limit" turns (a positive integer, capped at
/// kMaxTurnPage; kDefaultTurnPage when missing or not one). A cursor is the
/// id of the turn the page starts at, so it stays good while turns are added
/// behind it; params "cursor" null or missing starts at the newest (or, in
/// ascending order, the oldest) turn. Nothing when the cursor names no turn
/// of the session (a history reload gives every turn a new id).
[[nodiscard]] std::optional<Json> turn_page(const AcpSession& session, const Json& params);

/// A time an agent reports: a non-negative integer, a decimal text (trimmed,
/// optional "+"), or an ISO 8601 date and time with its zone ("Z" or an
/// offset). Values above 10^12 are milliseconds and come back as seconds.
[[nodiscard]] std::optional<std::uint64_t> session_timestamp(const Json* value);

/// `text` without Unicode white space at either end.
[[nodiscard]] std::string_view trim_white(std::string_view text);
[[nodiscard]] inline bool is_blank(std::string_view text) { return trim_white(text).empty(); }

/// The member `key` of `params` when it is a non-empty string; otherwise
/// "ACP 参数缺少 {key}".
[[nodiscard]] Result<std::string> require_param(const Json& params, std::string_view key);

/// The lines of a text: split at "\n", one "\r" before it dropped, a final
/// "\n" starting no further line, an empty text having none.
[[nodiscard]] std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace acp
}  // namespace quellmar::protocol
