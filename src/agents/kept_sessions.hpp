#pragma once
// The conversations this desktop created or loaded with an ACP agent, kept per
// kind from run to run: an agent that lists no sessions of its own would
// otherwise leave the task list empty after a restart. A record holds what
// the list shows and what loading the conversation again needs (id, title,
// working folder, updated time).
//
// Each kind's record is a small JSON file in the application data folder,
// "agent-sessions-<kind>.json", owner-only and replaced whole on every change.
// The record is read once, the first time the kind's sessions are asked for;
// later changes go to memory and the file together.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent_kind.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "protocol/protocol.hpp"

namespace quellmar::agents {

class ProviderHub;
using protocol::KeptSession;

/// The record's file of `kind` in `data_dir`.
[[nodiscard]] std::filesystem::path kept_sessions_file(const std::filesystem::path& data_dir, AgentKind kind);

/// {"sessions": [{"id", "title", "cwd", "updatedAt"}, ...]}, newest first.
[[nodiscard]] std::string kept_sessions_text(const std::vector<KeptSession>& sessions);
/// The entries of such a text; entries without an id or a working folder
/// are skipped, and a text that is no such record gives none.
[[nodiscard]] std::vector<KeptSession> read_kept_sessions(std::string_view text);

/// Whether an agent's error answer to a history load says that the session
/// no longer exists ("Resource not found", "Session not found: …", "No
/// previous sessions found for this project.").
[[nodiscard]] bool says_session_is_gone(const Json& error);

class KeptSessionStore {
 public:
  /// Where the files live; unset or failing: the record lives in memory only.
  std::function<Result<std::filesystem::path>()> data_dir;

  /// The kind's sessions, newest first. Blocking (reads the file the first
  /// time).
  std::vector<KeptSession> list(AgentKind kind);
  /// Adds or updates the session and saves the record when it changed.
  /// Blocking.
  Result<void> keep(AgentKind kind, KeptSession session);
  /// Removes the session and saves the record when it was there. Blocking.
  Result<void> forget(AgentKind kind, std::string_view id);

 private:
  struct Record {
    bool loaded = false;
    std::vector<KeptSession> sessions;  // newest first
  };
  Record& loaded(AgentKind kind);                                               // mutex_ held
  Result<void> save(AgentKind kind, const std::vector<KeptSession>& sessions);  // mutex_ held

  std::mutex mutex_;
  Record records_[3];
};

/// After an ACP agent's response to the page's `method` (`response` as the
/// agent sent it): a session created, loaded or prompted is kept as the
/// kind's translator now knows it; one whose history load the agent refused
/// because it no longer exists is forgotten. Other methods and Codex change
/// nothing. The file is written on the blocking pool.
awaitable<void> note_kept_session(core::Runtime& runtime, ProviderHub& hub, AgentKind kind, const std::string& method,
                                  const Json& params, const Json& response);

/// Before the page's session list: for an ACP agent that lists no sessions,
/// the kept ones become known to its translator (those it knows already
/// stay as they are).
awaitable<void> restore_kept_sessions(core::Runtime& runtime, ProviderHub& hub, AgentKind kind);

}  // namespace quellmar::agents
