#pragma once
// What the ACP translator remembers: every session it has seen, rendered for
// the page as an app-server thread with turns and items, and the agent's
// requests that still wait for the user. Plain records and pure functions;
// the translator owns one AcpState behind its mutex and calls these with the
// lock held. Nothing here locks, sends or waits.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/provider_kind.hpp"

namespace quellmar::protocol {

/// One prompt of a session, as the page's turn.
struct AcpTurn {
  std::string id;
  /// App-server items (userMessage, agentMessage, reasoning, plan,
  /// commandExecution, fileChange, dynamicToolCall); each an object with "id".
  std::vector<Json> items;
  /// "inProgress", "completed", "interrupted" or "failed".
  std::string status = "inProgress";
  std::optional<Json> error;
  std::uint64_t started_at = 0;  // Unix seconds
  std::optional<std::uint64_t> completed_at;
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
  /// Every member the agent sent per tool call id, merged update by update.
  std::unordered_map<std::string, Json> tool_calls;
  std::uint64_t created_at = 0;  // Unix seconds
  std::uint64_t updated_at = 0;  // Unix seconds; also the thread's recencyAt
  /// The whole history is in memory (made here, or loaded): reads are local.
  bool history_loaded = false;
  /// A session/load is replaying the history as updates.
  bool history_loading = false;
};

/// An agent request waiting for the user's answer, keyed by its id text.
struct PendingPermission {
  Json options;  // the agent's permission options as received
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
  std::unordered_map<std::string, PendingAgentRequest> pending;
};

namespace acp {

/// "Cursor 会话" / "Grok 会话": the title of a thread nobody named.
[[nodiscard]] std::string default_preview(ProviderKind kind);

[[nodiscard]] AcpSession new_session(ProviderKind kind, std::string id, std::string cwd,
                                     bool history_loaded, std::uint64_t now_secs);
[[nodiscard]] AcpSession* find_session(AcpSessions& sessions, std::string_view id);

struct FoundSession {
  AcpSession& session;
  bool created;
};
/// The existing session unchanged, or a new one with these values.
[[nodiscard]] FoundSession get_or_create_session(AcpSessions& sessions, ProviderKind kind,
                                                 std::string_view id, std::string_view cwd,
                                                 bool history_loaded, std::uint64_t now_secs);

[[nodiscard]] Json thread_json(const AcpSession& session, ProviderKind kind);
[[nodiscard]] Json turn_json(const AcpTurn& turn);

/// A time an agent reports: a non-negative integer, or a decimal text
/// (trimmed, optional "+"). Values above 10^12 are milliseconds and come back
/// as seconds.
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
