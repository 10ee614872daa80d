#pragma once
// What the ACP translator remembers: every session it has seen, rendered for
// the page as an app-server thread with turns and items, and the agent's
// requests that still wait for the user. Plain records and pure functions;
// the translator owns one AcpState behind its mutex and calls these with the
// lock held. Nothing here locks, sends or waits.

#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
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

namespace quellmar::protocol {

/// One item of a turn. Answers and thoughts, the bulk of a streamed turn,
/// are kept as their id and text; a tool call's item, written whole at each
/// of its updates, as that compact text; every other item as its app-server
/// object (userMessage, plan, or an item that came whole).
class TurnItem {
 public:
  enum class Kind { answer, reasoning, written, value };

  /// {"type": "agentMessage", "id": id, "text": text}
  [[nodiscard]] static TurnItem answer(std::string id, std::string text);
  /// {"type": "reasoning", "id": id, "summary": [], "content": [text]}
  [[nodiscard]] static TurnItem reasoning(std::string id, std::string text);
  /// An item as its compact JSON text, of the type `type` (static text).
  [[nodiscard]] static TurnItem written(std::string id, std::string_view type, std::string text);
  explicit TurnItem(Json value);

  [[nodiscard]] Kind kind() const { return kind_; }
  /// The item's "type" ("" when it has none as a string).
  [[nodiscard]] std::string_view type() const;
  /// The item's "id", when it is a string.
  [[nodiscard]] const std::string* id() const;
  /// An answer's text, the one content text of a thought, or the JSON text
  /// of a written item.
  [[nodiscard]] std::string& text() { return text_; }
  /// The object of a value item (null for the other kinds).
  [[nodiscard]] Json& value() { return value_; }
  [[nodiscard]] const Json& value() const { return value_; }
  /// The item as the page reads it.
  [[nodiscard]] Json to_json() const;

 private:
  TurnItem(Kind kind, std::string id, std::string text) : kind_(kind), id_(std::move(id)), text_(std::move(text)) {}
  Kind kind_;
  std::string id_;         // answer, reasoning, written
  std::string text_;       // answer, reasoning, written
  std::string_view type_;  // written
  Json value_;             // value
};

/// The items of one turn in order, with an index from item id to place: an
/// update finds its item in constant time however many the turn holds. The
/// index holds no copy of the ids: its keys are the items' own, which stay
/// where they are (items are never moved once added).
///
/// Callers may change an item found here in place, except its id (which must
/// stay the very string it is, not only the same text) and its type; a whole
/// item is exchanged through upsert().
class TurnItems {
 public:
  TurnItems() = default;
  TurnItems(std::initializer_list<Json> items);
  /// A copy has an index of its own, keyed by its own items' ids.
  TurnItems(const TurnItems& other);
  TurnItems& operator=(const TurnItems& other);
  TurnItems(TurnItems&&) noexcept = default;
  TurnItems& operator=(TurnItems&&) noexcept = default;

  /// The first item whose id is the string `id`.
  [[nodiscard]] TurnItem* find(std::string_view id);
  [[nodiscard]] const TurnItem* find(std::string_view id) const;
  /// The first userMessage item whose id is `id`, else the first userMessage
  /// item of the turn, else nothing.
  [[nodiscard]] Json* user_message(std::string_view id);

  /// Appends an item and gives it back.
  TurnItem& push(TurnItem item);
  TurnItem& push(Json item) { return push(TurnItem(std::move(item))); }
  /// Replaces the first item with the same id (an item without a string id
  /// counts as having the empty id), or appends it.
  void upsert(TurnItem item);
  void upsert(Json item) { upsert(TurnItem(std::move(item))); }

  /// How many reasoning items with a string id the turn holds.
  [[nodiscard]] std::size_t reasoning_count() const { return reasoning_; }
  /// How many answer items were opened without an id of the agent's.
  [[nodiscard]] std::size_t unnamed_answers() const { return unnamed_answers_; }
  void count_unnamed_answer() { ++unnamed_answers_; }

  [[nodiscard]] bool empty() const { return items_.empty(); }
  [[nodiscard]] std::size_t size() const { return items_.size(); }
  [[nodiscard]] const TurnItem& operator[](std::size_t i) const { return items_[i]; }
  [[nodiscard]] TurnItem& operator[](std::size_t i) { return items_[i]; }
  [[nodiscard]] TurnItem* last() { return items_.empty() ? nullptr : &items_.back(); }

  /// The items as a JSON array.
  [[nodiscard]] Json to_json() const;

 private:
  void count(const TurnItem& item, int sign);
  void reindex_user_messages();

  std::deque<TurnItem> items_;                               // a deque: items stay in place as it grows
  std::unordered_map<std::string_view, std::size_t> index_;  // first place of each id
  std::size_t reasoning_ = 0;
  std::size_t unnamed_answers_ = 0;
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t first_user_ = kNone;
  bool repeated_id_ = false;  // some id is held by more than one item
};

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

/// The thread; with `with_turns` false its "turns" is empty (the page then
/// reads them a page at a time through turn_page()).
[[nodiscard]] Json thread_json(const AcpSession& session, AgentKind kind, bool with_turns = true);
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
