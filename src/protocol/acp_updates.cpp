// Streamed ACP session updates: each becomes at most one notification for the
// page, and its effect is recorded in the session's turns so that a thread
// read answered from memory later shows what was streamed.

#include "protocol/acp_tools.hpp"
#include "protocol/acp_translator.hpp"
#include "core/json.hpp"

namespace quellmar::protocol {

namespace {

// What every kind of update works with; built under the translator's lock.
struct Scope {
  ProviderKind kind;
  AcpSession& session;
  const std::string& thread_id;
  const Json& update;
  std::string candidate;  // a fresh turn id, used only when a turn is opened
  std::uint64_t now;
};

Json notification(std::string method, Json params) {
  return Json{{"method", std::move(method)}, {"params", std::move(params)}};
}

std::optional<std::string_view> content_text(const Json& update) {
  const Json* block = member(update, "content");
  if (block == nullptr || member_str(*block, "type") != "text") return std::nullopt;
  return member_str(*block, "text");
}

// "T:X" for an agent's id X (unless X already carries the turn), "T-word"
// without one.
std::string compose_item_id(const std::string& turn_id, std::optional<std::string_view> agent_id,
                            std::string_view word) {
  if (agent_id) {
    const std::string_view trimmed = acp::trim_white(*agent_id);
    if (!trimmed.empty()) {
      const std::string prefix = turn_id + ":";
      if (trimmed.starts_with(prefix)) return std::string(trimmed);
      return prefix + std::string(trimmed);
    }
  }
  return turn_id + "-" + std::string(word);
}

AcpTurn& open_turn(AcpSession& session, std::string id, std::uint64_t now) {
  AcpTurn turn;
  turn.id = std::move(id);
  turn.started_at = now;
  session.turns.push_back(std::move(turn));
  return session.turns.back();
}

// The turn an update belongs to: the active one; else a last turn that still
// runs (or failed before it got any item); else a new turn that becomes active.
AcpTurn& current_turn(Scope& s) {
  AcpSession& session = s.session;
  if (session.active_turn_id) {
    for (auto& turn : session.turns) {
      if (turn.id == *session.active_turn_id) return turn;
    }
    return open_turn(session, *session.active_turn_id, s.now);
  }
  if (!session.turns.empty()) {
    AcpTurn& last = session.turns.back();
    if (last.status == "inProgress" || (last.status == "failed" && last.items.empty())) return last;
  }
  session.active_turn_id = s.candidate;
  return open_turn(session, std::move(s.candidate), s.now);
}

const std::string* item_id(const Json& item) {
  const Json* id = member(item, "id");
  return id != nullptr && id->is_string() ? &id->get_ref<const std::string&>() : nullptr;
}

Json* find_item(AcpTurn& turn, std::string_view id) {
  for (auto& item : turn.items) {
    if (const std::string* own = item_id(item); own != nullptr && *own == id) return &item;
  }
  return nullptr;
}

bool is_reasoning(const Json& item) { return member_str(item, "type") == "reasoning"; }

void upsert_turn_item(AcpTurn& turn, Json item) {
  const std::string* new_id = item_id(item);
  const std::string_view wanted = new_id != nullptr ? std::string_view(*new_id) : std::string_view();
  if (Json* existing = find_item(turn, wanted)) {
    *existing = std::move(item);
  } else {
    turn.items.push_back(std::move(item));
  }
}

std::size_t reasoning_count(const AcpTurn& turn) {
  std::size_t n = 0;
  for (const auto& item : turn.items) {
    if (is_reasoning(item) && item_id(item) != nullptr) ++n;
  }
  return n;
}

std::string next_reasoning_item_id(const AcpTurn& turn, const std::string& base) {
  const std::size_t n = reasoning_count(turn);
  if (n == 0) return base;
  const std::string sep = base.ends_with("-thought") ? "-" : "#";
  return base + sep + std::to_string(n + 1);
}

// Reasoning continues in the last item while nothing intervenes; after another
// item it opens a numbered one.
std::string reasoning_item_id(AcpTurn& turn, const std::optional<std::string>& candidate) {
  const Json* last = turn.items.empty() ? nullptr : &turn.items.back();
  const std::string* last_reasoning = last != nullptr && is_reasoning(*last) ? item_id(*last) : nullptr;
  std::string id;
  if (!candidate) {
    if (last_reasoning != nullptr) return *last_reasoning;
    id = next_reasoning_item_id(turn, turn.id + "-thought");
  } else if (last_reasoning != nullptr) {
    const std::string& r = *last_reasoning;
    const std::string& c = *candidate;
    if (r == c || r.starts_with(c + "#") || r.starts_with(c + "-thought-")) return r;
    id = c;
  } else if (find_item(turn, *candidate) != nullptr && reasoning_count(turn) > 0) {
    id = next_reasoning_item_id(turn, *candidate);
  } else {
    id = *candidate;
  }
  // Reasoning is never written into another kind of item: an id already held
  // by one (the agent may reuse a message id for its thoughts) gives way to
  // the first free numbered form.
  const Json* holder = find_item(turn, id);
  if (holder == nullptr || is_reasoning(*holder)) return id;
  const std::string base = id;
  for (std::size_t k = 1;; ++k) {
    id = base + "#" + std::to_string(k);
    holder = find_item(turn, id);
    if (holder == nullptr || is_reasoning(*holder)) return id;
  }
}

std::optional<Json> user_message_chunk(Scope& s) {
  const auto chunk = content_text(s.update);
  if (!chunk || acp::is_blank(*chunk)) return std::nullopt;
  AcpTurn& turn = current_turn(s);
  const std::string id = compose_item_id(turn.id, member_str(s.update, "messageId"), "user");
  Json* target = nullptr;
  for (auto& item : turn.items) {
    if (member_str(item, "type") != "userMessage") continue;
    if (target == nullptr) target = &item;  // the first user message, whatever its id
    if (const std::string* own = item_id(item); own != nullptr && *own == id) {
      target = &item;
      break;
    }
  }
  if (target != nullptr) {
    std::string text;
    const Json* content = member(*target, "content");
    if (content != nullptr && content->is_array() && !content->empty()) {
      text = std::string(member_str(content->front(), "text").value_or(""));
    }
    text.append(*chunk);
    (*target)["content"] = Json::array({{{"type", "text"}, {"text", std::move(text)}}});
  } else {
    turn.items.push_back({{"type", "userMessage"},
                          {"id", id},
                          {"content", Json::array({{{"type", "text"}, {"text", *chunk}}})}});
  }
  if (acp::is_blank(s.session.preview) || s.session.preview == acp::default_preview(s.kind)) {
    std::string preview;
    push_chars_limited(preview, *chunk, 120);
    s.session.preview = std::move(preview);
  }
  return std::nullopt;
}

std::optional<Json> agent_message_chunk(Scope& s) {
  const auto chunk = content_text(s.update);
  if (!chunk) return std::nullopt;
  AcpTurn& turn = current_turn(s);
  std::string id = compose_item_id(turn.id, member_str(s.update, "messageId"), "message");
  if (Json* item = find_item(turn, id)) {
    Json& text = (*item)["text"];
    if (!text.is_string()) text = "";
    text.get_ref<std::string&>().append(*chunk);
  } else {
    turn.items.push_back({{"type", "agentMessage"}, {"id", id}, {"text", *chunk}});
  }
  return notification("item/agentMessage/delta", {{"threadId", s.thread_id},
                                                   {"turnId", turn.id},
                                                   {"itemId", std::move(id)},
                                                   {"delta", *chunk}});
}

std::optional<Json> agent_thought_chunk(Scope& s) {
  const auto chunk = content_text(s.update);
  if (!chunk) return std::nullopt;
  AcpTurn& turn = current_turn(s);
  std::optional<std::string> candidate;
  if (auto message_id = member_str(s.update, "messageId")) {
    candidate = compose_item_id(turn.id, message_id, "thought");
  }
  std::string id = reasoning_item_id(turn, candidate);
  if (Json* item = find_item(turn, id)) {
    std::string text;
    const Json* content = member(*item, "content");
    if (content != nullptr && content->is_array() && !content->empty() && content->front().is_string()) {
      text = content->front().get<std::string>();
    }
    text.append(*chunk);
    (*item)["content"] = Json::array({std::move(text)});
  } else {
    turn.items.push_back({{"type", "reasoning"},
                          {"id", id},
                          {"summary", Json::array()},
                          {"content", Json::array({*chunk})}});
  }
  return notification("item/reasoning/textDelta", {{"threadId", s.thread_id},
                                                   {"turnId", turn.id},
                                                   {"itemId", std::move(id)},
                                                   {"contentIndex", 0},
                                                   {"delta", *chunk}});
}

std::optional<Json> plan_update(Scope& s) {
  const Json* entries = nullptr;
  for (auto name : {"entries", "todos", "items"}) {
    if ((entries = member(s.update, name)) != nullptr) break;
  }
  std::string text = acp::plan_markdown(entries);
  AcpTurn& turn = current_turn(s);
  Json item = {{"type", "plan"}, {"id", turn.id + "-plan"}, {"text", std::move(text)}};
  upsert_turn_item(turn, item);
  return notification("item/completed",
                      {{"threadId", s.thread_id}, {"turnId", turn.id}, {"item", std::move(item)}});
}

std::optional<Json> tool_call(Scope& s) {
  const auto tool_call_id = member_str(s.update, "toolCallId");
  if (!tool_call_id) return std::nullopt;
  Json& accumulated = s.session.tool_calls.try_emplace(std::string(*tool_call_id), Json::object()).first->second;
  acp::merge_object_fields(accumulated, s.update);
  Json item = acp::tool_call_item(accumulated, s.session.cwd);
  AcpTurn& turn = current_turn(s);
  item["id"] = compose_item_id(turn.id, tool_call_id, "tool");
  const std::string status(member_str(item, "status").value_or("inProgress"));
  upsert_turn_item(turn, item);
  const bool finished = status == "completed" || status == "failed";
  return notification(finished ? "item/completed" : "item/started",
                      {{"threadId", s.thread_id}, {"turnId", turn.id}, {"item", std::move(item)}});
}

std::optional<Json> session_info(Scope& s) {
  if (const Json* title = member(s.update, "title")) {
    if (title->is_string()) {
      s.session.name = title->get<std::string>();
      s.session.preview = *s.session.name;
    } else {
      s.session.name.reset();
    }
  }
  return notification("thread/name/updated",
                      {{"threadId", s.thread_id}, {"name", s.session.name.value_or("")}});
}

std::optional<Json> available_command(const Json& entry) {
  const auto raw_name = member_str(entry, "name");
  if (!raw_name) return std::nullopt;
  std::string_view name = acp::trim_white(*raw_name);
  while (name.starts_with('/')) name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  Json hint = nullptr;
  if (const Json* input = member(entry, "input")) {
    if (auto text = member_str(*input, "hint")) {
      const std::string_view trimmed = acp::trim_white(*text);
      if (!trimmed.empty()) hint = std::string(trimmed);
    }
  }
  return Json{{"name", name},
              {"description", acp::trim_white(member_str(entry, "description").value_or(""))},
              {"inputHint", std::move(hint)}};
}

std::optional<Json> available_commands(Scope& s) {
  std::vector<Json> commands;
  if (const Json* list = member(s.update, "availableCommands"); list != nullptr && list->is_array()) {
    for (const Json& entry : *list) {
      if (auto command = available_command(entry)) commands.push_back(std::move(*command));
    }
  }
  s.session.available_commands = commands;
  return notification("quellmar/commands/updated", {{"threadId", s.thread_id},
                                                     {"provider", provider_id(s.kind)},
                                                     {"commands", Json(std::move(commands))}});
}

Json turn_completed_params(const Scope& s, const AcpTurn& turn) {
  return {{"threadId", s.thread_id}, {"turn", acp::turn_json(turn)}};
}

std::optional<Json> turn_completed(Scope& s) {
  const Json* reason_member = member(s.update, "stop_reason");
  if (reason_member == nullptr) reason_member = member(s.update, "stopReason");
  std::string reason = "end_turn";
  if (reason_member != nullptr && reason_member->is_string()) reason = reason_member->get<std::string>();
  if (s.session.turns.empty()) return std::nullopt;
  AcpTurn& turn = s.session.turns.back();
  if (reason == "error") {
    turn.status = "failed";
    if (!turn.error) {
      std::string message = "任务失败";
      if (const Json* result = member(s.update, "agent_result")) {
        if (result->is_string()) message = result->get<std::string>();
      } else if (auto text = member_str(s.update, "message")) {
        message = std::string(*text);
      }
      turn.error = Json{{"message", std::move(message)}};
    }
  } else if (reason == "cancelled" || reason == "cancel") {
    turn.status = "interrupted";
  } else {
    turn.status = "completed";
  }
  turn.completed_at = s.now;
  s.session.active_turn_id.reset();
  return notification("turn/completed", turn_completed_params(s, turn));
}

std::optional<Json> retry_state(Scope& s) {
  if (member_str(s.update, "type") != "failed") return std::nullopt;
  std::string message(member_str(s.update, "message").value_or("Grok 请求失败"));
  AcpTurn& turn = current_turn(s);
  turn.status = "failed";
  turn.error = Json{{"message", std::move(message)}};
  turn.completed_at = s.now;
  s.session.active_turn_id.reset();
  return notification("turn/completed", turn_completed_params(s, turn));
}

std::optional<Json> apply(Scope& s, std::string_view kind) {
  if (kind == "agent_message_chunk") return agent_message_chunk(s);
  if (kind == "agent_thought_chunk") return agent_thought_chunk(s);
  if (kind == "user_message_chunk") return user_message_chunk(s);
  if (kind == "tool_call" || kind == "tool_call_update") return tool_call(s);
  if (kind == "plan") return plan_update(s);
  if (kind == "session_info_update") return session_info(s);
  if (kind == "available_commands_update") return available_commands(s);
  if (kind == "turn_completed") return turn_completed(s);
  if (kind == "retry_state") return retry_state(s);
  return std::nullopt;  // kinds this page has no use for
}

}  // namespace

std::optional<Json> AcpTranslator::session_update(const Json& message) {
  const Json* params = member(message, "params");
  if (params == nullptr) return std::nullopt;
  const auto session_id = member_str(*params, "sessionId");
  const Json* update = member(*params, "update");
  if (!session_id || update == nullptr) return std::nullopt;
  const auto kind = member_str(*update, "sessionUpdate");
  if (!kind) return std::nullopt;
  std::string candidate = next_turn_id();
  const std::uint64_t now = now_secs();
  const std::string thread_id(*session_id);

  std::lock_guard lock(mutex_);
  AcpSession& session =
      acp::get_or_create_session(state_.sessions, kind_, thread_id, "", /*history_loaded=*/true, now).session;
  // A replayed history is old news: it must not make the thread look recent.
  if (!session.history_loading) session.updated_at = now;
  Scope scope{kind_, session, thread_id, *update, std::move(candidate), now};
  return apply(scope, *kind);
}

}  // namespace quellmar::protocol
