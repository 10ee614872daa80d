/*
 * Keeps a list of ACP sessions per agent kind in memory and mirrors it to a JSON file. After an
 * agent's response, note_kept_session picks the session id and either stores what the translator
 * knows of that session or drops it; restore_kept_sessions hands the stored list back to the
 * translator. Both run the store's calls on the blocking pool, because those calls may read or
 * write the file while holding the store's mutex. The in-memory list stays sorted newest first,
 * which insertion relies on.
 */
#include "agents/kept_sessions.hpp"

#include <algorithm>
#include <cerrno>

#include "agents/hub.hpp"
#include "core/files.hpp"
#include "core/text.hpp"

namespace quellmar::agents {

namespace {

// Strictly greater, so sessions with equal times count as equivalent, as the sort and the binary
// search below require of an ordering.
bool newer(const KeptSession& a, const KeptSession& b) { return a.updated_at > b.updated_at; }

bool is_acp(AgentKind kind) { return kind != AgentKind::codex; }

// Changes only the bytes A to Z, so multi-byte UTF-8 text passes through intact.
std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The page's methods whose forwarded request loads a session's history.
bool loads_history(std::string_view method) {
  return method == "thread/read" || method == "thread/resume" || method == "thread/turns/list";
}

}  // namespace

std::filesystem::path kept_sessions_file(const std::filesystem::path& data_dir, AgentKind kind) {
  return data_dir / ("agent-sessions-" + std::string(agent_kind_id(kind)) + ".json");
}

std::string kept_sessions_text(const std::vector<KeptSession>& sessions) {
  Json list = Json::array();
  for (const KeptSession& session : sessions) {
    list.push_back(
        {{"id", session.id}, {"title", session.title}, {"cwd", session.cwd}, {"updatedAt", session.updated_at}});
  }
  return json::to_text(Json{{"sessions", std::move(list)}});
}

std::vector<KeptSession> read_kept_sessions(std::string_view text) {
  std::vector<KeptSession> sessions;
  auto document = json::parse(text);
  if (!document) return sessions;
  const Json* list = member(*document, "sessions");
  if (list == nullptr || !list->is_array()) return sessions;
  for (const Json& entry : *list) {
    const auto id = member_str(entry, "id");
    const auto cwd = member_str(entry, "cwd");
    if (!id || id->empty() || !cwd || trim_unicode(*cwd).empty()) continue;
    KeptSession session{std::string(*id), std::string(*cwd), std::string(member_str(entry, "title").value_or("")), 0};
    // A time that is missing, negative or fractional stays 0, which sorts the entry last instead
    // of dropping it.
    if (const Json* updated = member(entry, "updatedAt"); updated != nullptr && updated->is_number_unsigned()) {
      session.updated_at = updated->get<std::uint64_t>();
    }
    sessions.push_back(std::move(session));
  }
  // The file's order is not relied on: keep() searches this list by binary search. Entries with
  // equal times stay in file order.
  std::stable_sort(sessions.begin(), sessions.end(), newer);
  return sessions;
}

bool says_session_is_gone(const Json& error) {
  if (!error.is_object()) return false;
  // ACP's own code for a resource that does not exist.
  if (const Json* code = member(error, "code"); code != nullptr && code->is_number_integer() && *code == -32002) {
    return true;
  }
  std::string said(member_str(error, "message").value_or(""));
  // An agent may put the telling text in data under a general message, so both are joined before
  // the search: "Internal error" with details "Session not found" counts as gone.
  if (const Json* data = member(error, "data"); data != nullptr) {
    if (data->is_string()) said += " " + data->get<std::string>();
    for (std::string_view name : {"details", "detail", "message"}) {
      if (auto text = member_str(*data, name)) said += " " + std::string(*text);
    }
  }
  const std::string lower = lower_ascii(std::move(said));
  // A bare "not found" is not enough: "File not found" gives false, while "Session abc not found"
  // gives true.
  const bool names_session = lower.find("session") != std::string::npos;
  return lower.find("resource not found") != std::string::npos ||
         (names_session && lower.find("not found") != std::string::npos) ||
         lower.find("no previous session") != std::string::npos;
}

KeptSessionStore::Record& KeptSessionStore::loaded(AgentKind kind) {
  Record& record = records_[static_cast<int>(kind)];
  if (record.loaded) return record;
  // Set before the read, so a missing folder or a failed read leaves an empty list and is not
  // tried again.
  record.loaded = true;
  if (!data_dir) return record;
  auto dir = data_dir();
  if (!dir) return record;
  auto text = read_file(kept_sessions_file(*dir, kind));
  if (text) record.sessions = read_kept_sessions(*text);
  return record;
}

Result<void> KeptSessionStore::save(AgentKind kind, const std::vector<KeptSession>& sessions) {
  if (!data_dir) return {};
  auto dir = data_dir();
  if (!dir) return {};
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return Error{ec.message()};
  // Folders and titles of the user's own work: for the user alone.
  return write_file_atomic(kept_sessions_file(*dir, kind), kept_sessions_text(sessions), 0600);
}

std::vector<KeptSession> KeptSessionStore::list(AgentKind kind) {
  std::lock_guard lock(mutex_);
  return loaded(kind).sessions;
}

Result<void> KeptSessionStore::keep(AgentKind kind, KeptSession session) {
  std::lock_guard lock(mutex_);
  auto& sessions = loaded(kind).sessions;
  auto it = std::find_if(sessions.begin(), sessions.end(), [&](const KeptSession& s) { return s.id == session.id; });
  if (it != sessions.end()) {
    // An unchanged session costs no file write.
    if (*it == session) return {};
    sessions.erase(it);
  }
  // Goes in behind entries of the same time: with times 30, 20, 10, a new 20 lands at index 2.
  // std::move is only a cast here, so upper_bound still reads the session whole, whichever
  // argument is evaluated first. If the save then fails, the list in memory keeps the change and
  // the caller gets the error.
  sessions.insert(std::upper_bound(sessions.begin(), sessions.end(), session, newer), std::move(session));
  return save(kind, sessions);
}

Result<void> KeptSessionStore::forget(AgentKind kind, std::string_view id) {
  std::lock_guard lock(mutex_);
  auto& sessions = loaded(kind).sessions;
  // An unknown id is a success and writes nothing.
  if (std::erase_if(sessions, [&](const KeptSession& s) { return s.id == id; }) == 0) return {};
  return save(kind, sessions);
}

awaitable<void> note_kept_session(core::Runtime& runtime, ProviderHub& hub, AgentKind kind, const std::string& method,
                                  const Json& params, const Json& response) {
  if (!is_acp(kind)) co_return;
  const Json* error = member(response, "error");
  std::optional<std::string_view> id;
  // A new session's id exists only in the agent's result; the other methods name theirs in the
  // request.
  if (method == "thread/start") {
    if (error != nullptr) co_return;
    const Json* result = member(response, "result");
    if (result != nullptr) id = member_str(*result, "sessionId");
  } else if (method == "turn/start" || loads_history(method)) {
    id = member_str(params, "threadId");
  }
  if (!id || id->empty()) co_return;
  KeptSessionStore& store = hub.kept_sessions;
  if (error != nullptr) {
    // A failed prompt, or a load that failed for another reason, leaves the record as it is.
    if (!loads_history(method) || !says_session_is_gone(*error)) co_return;
    // The id is a view into the request's JSON, so the job takes its own copy.
    auto forget = [&store, kind, gone = std::string(*id)] { return store.forget(kind, gone); };
    (void)co_await runtime.run_blocking(std::move(forget));
    co_return;
  }
  std::optional<KeptSession> kept = hub.translator(kind).kept_session(*id);
  if (!kept) co_return;
  auto keep = [&store, kind, session = std::move(*kept)]() mutable { return store.keep(kind, std::move(session)); };
  (void)co_await runtime.run_blocking(std::move(keep));
}

awaitable<void> restore_kept_sessions(core::Runtime& runtime, ProviderHub& hub, AgentKind kind) {
  if (!is_acp(kind)) co_return;
  protocol::ProviderProtocol& translator = hub.translator(kind);
  // Goes on only for a definite false; an empty optional stops here just as true does.
  if (translator.lists_sessions() != std::optional<bool>(false)) co_return;
  KeptSessionStore& store = hub.kept_sessions;
  auto list = [&store, kind] { return store.list(kind); };
  std::vector<KeptSession> kept = co_await runtime.run_blocking(std::move(list));
  translator.keep_sessions(kept);
}

}  // namespace quellmar::agents
