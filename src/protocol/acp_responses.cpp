// The agent's responses to forwarded requests, turned into the results the
// page expects for its own request, with the memory brought up to date.

#include <initializer_list>

#include "core/json.hpp"
#include "protocol/acp_translator.hpp"
#include "protocol/unfinished_items.hpp"

namespace quellmar::protocol {

namespace {

TranslatedResponse answer(Json result) { return {ResponseOutcome{std::move(result)}, {}}; }
TranslatedResponse failure(std::string text) { return {ResponseOutcome{std::move(text)}, {}}; }

// The first of `names` that gives a time, in the entry itself, then inside
// its "summary" object.
std::optional<std::uint64_t> entry_timestamp(const Json& entry, std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    if (auto t = acp::session_timestamp(member(entry, name))) return t;
  }
  const Json* summary = member(entry, "summary");
  if (summary != nullptr && summary->is_object()) {
    for (auto name : names) {
      if (auto t = acp::session_timestamp(member(*summary, name))) return t;
    }
  }
  return std::nullopt;
}

}  // namespace

TranslatedResponse AcpTranslator::translate_response(const std::string& method, const Json& params,
                                                     ResponseOutcome outcome) {
  if (method == std::string(agent_kind_id(kind_)) + "/initialize") {
    if (const auto* result = std::get_if<Json>(&outcome)) {
      // ACP: agentCapabilities.sessionCapabilities.list, present when offered.
      const Json* capabilities = member(*result, "agentCapabilities");
      const Json* session = capabilities != nullptr ? member(*capabilities, "sessionCapabilities") : nullptr;
      const Json* list = session != nullptr ? member(*session, "list") : nullptr;
      const Json* resume = session != nullptr ? member(*session, "resume") : nullptr;
      const Json* load = capabilities != nullptr ? member(*capabilities, "loadSession") : nullptr;
      auto offered = [](const Json* value) {
        return value != nullptr && !value->is_null() && !(value->is_boolean() && !value->get<bool>());
      };
      std::lock_guard lock(mutex_);
      state_.lists_sessions = offered(list);
      state_.resumes_sessions = offered(resume);
      state_.loads_sessions = load != nullptr && load->is_boolean() && load->get<bool>();
    }
    return {std::move(outcome), {}};
  }
  if (method == "turn/start") return prompt_finished(params, std::move(outcome));
  if (method == "thread/list") return sessions_listed(std::move(outcome));
  if (method == "thread/read" || method == "thread/resume" || method == "thread/turns/list") {
    return history_loaded(method, params, std::move(outcome));
  }
  if (method == "thread/start") return session_created(params, std::move(outcome));
  if (method == kAttachMethod) return attach_ended(params, std::move(outcome));
  return {std::move(outcome), {}};
}

TranslatedResponse AcpTranslator::attach_ended(const Json& params, ResponseOutcome outcome) {
  const auto thread_id = member_str(params, "threadId");
  if (!thread_id) return {std::move(outcome), {}};
  {
    std::lock_guard lock(mutex_);
    if (AcpSession* session = acp::find_session(state_.sessions, *thread_id)) {
      session->attaching = false;
      if (std::holds_alternative<Json>(outcome)) {
        session->in_process = true;
        // Some agents replay a loaded session after answering: the next
        // prompt waits until they are done, and the turns in memory take
        // nothing of what they replay.
        if (session->attach_loads) {
          const std::uint64_t now = now_ms();
          session->settling = AcpSettling{now, now, !session->turns.empty()};
        }
      }
    }
  }
  if (const auto* error = std::get_if<std::string>(&outcome)) {
    return failure(display() + " 无法继续会话: " + *error);
  }
  return {std::move(outcome), {}};
}

TranslatedResponse AcpTranslator::prompt_finished(const Json& params, ResponseOutcome outcome) {
  auto thread_id = acp::require_param(params, "threadId");
  if (!thread_id) return failure(display() + " prompt 响应缺少 threadId");
  const std::uint64_t now = now_secs();
  std::lock_guard lock(mutex_);
  AcpSession* session = acp::find_session(state_.sessions, *thread_id);
  if (session == nullptr) return failure("找不到 " + display() + " 会话: " + *thread_id);
  // Without an active turn a fresh id stands in: it matches no turn, so the
  // answer goes to the last one.
  std::string turn_id = session->active_turn_id ? *session->active_turn_id : next_turn_id();
  session->active_turn_id.reset();
  session->prompt_in_flight = false;
  if (session->held_prompt == turn_id) session->held_prompt.reset();
  if (session->turns.empty()) return failure(display() + " prompt 响应没有对应任务");
  AcpTurn* turn = &session->turns.back();
  for (auto& t : session->turns) {
    if (t.id == turn_id) {
      turn = &t;
      break;
    }
  }
  if (const auto* error = std::get_if<std::string>(&outcome)) {
    turn->status = "failed";
    turn->error = Json{{"message", *error}};
  } else {
    const auto stop = member_str(std::get<Json>(outcome), "stopReason");
    if (!stop || *stop == "end_turn") {
      turn->status = "completed";
    } else if (*stop == "cancelled") {
      turn->status = "interrupted";
    } else {
      turn->status = "failed";
      turn->error = Json{{"message", display() + " 已停止任务: " + std::string(*stop)}};
    }
  }
  turn->completed_at = now;
  session->updated_at = now;
  // A tool the agent never finished (it crashed, failed or was stopped) ends
  // with its turn, before the turn's own end.
  std::vector<Json> notifications;
  if (turn->status != "completed") {
    for (Json& item : acp::settle_unfinished_items(*turn)) {
      notifications.push_back(item_completed_notification(*thread_id, turn->id, std::move(item)));
    }
  }
  turn->items.seal();
  notifications.push_back(
      {{"method", "turn/completed"}, {"params", {{"threadId", *thread_id}, {"turn", acp::turn_json(*turn)}}}});
  return {std::move(outcome), std::move(notifications)};
}

TranslatedResponse AcpTranslator::sessions_listed(ResponseOutcome outcome) {
  const auto* result = std::get_if<Json>(&outcome);
  if (result == nullptr) {
    // Said once: later lists come from memory until the agent starts again.
    std::lock_guard lock(mutex_);
    state_.lists_sessions = false;
    return {std::move(outcome), {}};
  }
  const std::uint64_t now = now_secs();
  Json next_cursor = optional_value_clone(*result, "nextCursor").value_or(Json(nullptr));

  std::lock_guard lock(mutex_);
  const Json* listed = member(*result, "sessions");
  if (listed != nullptr && listed->is_array()) {
    for (const Json& entry : *listed) {
      const auto session_id = member_str(entry, "sessionId");
      if (!session_id) continue;
      const std::string cwd(member_str(entry, "cwd").value_or(""));
      const auto title = member_str(entry, "title");
      const auto created = entry_timestamp(entry, {"createdAt", "created_at"});
      const auto updated =
          entry_timestamp(entry, {"updatedAt", "updated_at", "lastUpdatedAt", "lastActiveAt", "last_active_at"});
      AcpSession& session = acp::get_or_create_session(state_.sessions, kind_, *session_id, cwd, false, now).session;
      session.cwd = cwd;
      if (title) {
        session.name = std::string(*title);
        session.preview = std::string(*title);
      } else {
        session.name.reset();
        session.preview = acp::default_preview(kind_);
      }
      if (created) session.created_at = *created;
      if (updated) {
        session.updated_at = *updated;
      } else if (session.updated_at == 0) {
        session.updated_at = now;
      }
    }
  }
  Json data = Json::array();
  for (const auto& [id, session] : state_.sessions) {
    data.push_back(acp::thread_json(session, kind_, acp::ThreadTurns::newest));
  }
  return answer(Json{{"data", std::move(data)}, {"nextCursor", std::move(next_cursor)}});
}

TranslatedResponse AcpTranslator::history_loaded(const std::string& method, const Json& params,
                                                 ResponseOutcome outcome) {
  const bool loaded = std::holds_alternative<Json>(outcome);
  auto thread_id = acp::require_param(params, "threadId");
  if (!thread_id) return loaded ? failure(thread_id.error()) : TranslatedResponse{std::move(outcome), {}};
  const std::uint64_t now = now_secs();

  std::lock_guard lock(mutex_);
  AcpSession* session = acp::find_session(state_.sessions, *thread_id);
  if (session == nullptr) {
    if (!loaded) return {std::move(outcome), {}};
    return failure("找不到 " + display() + " 会话: " + *thread_id);
  }
  if (!loaded) {
    // The agent's reason reaches the page: an empty conversation would say
    // the session has no history.
    session->history_loading = false;
    return failure(display() + " 读取会话历史失败: " + std::get<std::string>(outcome));
  }
  {
    session->history_loaded = true;
    session->in_process = true;
    // A replayed turn has no prompt response to close it: the load's end is
    // the end of every turn it replayed.
    for (auto& turn : session->turns) {
      if (turn.status == "inProgress") {
        turn.status = "completed";
        if (!turn.completed_at) turn.completed_at = now;
      }
      turn.items.seal();
    }
    session->active_turn_id.reset();
  }
  session->history_loading = false;
  // What the agent replays after this answer starts turns of its own, ended
  // ones, and the next prompt waits until it is done.
  session->replay_turn_id.reset();
  const std::uint64_t answered = now_ms();
  session->settling = AcpSettling{answered, answered, false};
  auto read = read_answer(method, params, *session);
  if (!read) return failure(read.error());
  return answer(std::move(read).value());
}

TranslatedResponse AcpTranslator::session_created(const Json& params, ResponseOutcome outcome) {
  if (const auto* error = std::get_if<std::string>(&outcome)) {
    return failure(display() + " 创建会话失败: " + *error);
  }
  auto session_id = acp::require_param(std::get<Json>(outcome), "sessionId");
  if (!session_id) return failure(session_id.error());
  auto cwd = acp::require_param(params, "cwd");
  if (!cwd) return failure(cwd.error());
  const std::uint64_t now = now_secs();

  std::lock_guard lock(mutex_);
  AcpSession& session = acp::get_or_create_session(state_.sessions, kind_, *session_id, *cwd, true, now).session;
  session.cwd = *cwd;
  session.history_loaded = true;
  session.in_process = true;
  return answer(Json{{"thread", acp::thread_json(session, kind_)}});
}

}  // namespace quellmar::protocol
