// Streamed ACP session updates: each becomes at most one notification for the
// page, and its effect is recorded in the session's turns so that a thread
// read answered from memory later shows what was streamed.

#include "core/json.hpp"
#include "core/text.hpp"
#include "protocol/acp_tools.hpp"
#include "protocol/acp_translator.hpp"
#include "protocol/unfinished_items.hpp"

namespace quellmar::protocol {

namespace {

using namespace std::string_view_literals;

// What every kind of update works with; built under the translator's lock.
struct Scope {
  AgentKind kind;
  AcpSession& session;
  const Json& update;
  std::uint64_t candidate;  // the number drawn for a turn, spelled out only when one is opened
  std::uint64_t now;
  /// Where messages that go before the update's own notification are put
  /// (none on the relay's road, whose updates end no turn).
  std::vector<Json>* before = nullptr;
  /// The update opened a turn of the history (no prompt in flight).
  bool opened_history = false;
};

const std::string& thread_id(const Scope& s) { return s.session.id; }

Json notification(std::string_view method, Json params) {
  Json out = Json::object();
  out["method"] = method;
  out["params"] = std::move(params);
  return out;
}

std::optional<std::string_view> content_text(const Json& update) {
  const Json* block = member(update, "content");
  if (block == nullptr || member_str(*block, "type") != "text") return std::nullopt;
  return member_str(*block, "text");
}

// A new turn at `at` (the end, or before a held prompt's turn).
AcpTurn& open_turn_at(AcpSession& session, std::size_t at, std::string id, std::uint64_t now) {
  // The turn before is over, whether or not anything said so: its texts
  // settle and its room goes to the new one.
  if (at > 0) session.turns[at - 1].items.seal();
  AcpTurn turn;
  turn.id = std::move(id);
  turn.started_at = now;
  return *session.turns.insert(session.turns.begin() + static_cast<std::ptrdiff_t>(at), std::move(turn));
}

AcpTurn& open_turn(AcpSession& session, std::string id, std::uint64_t now) {
  return open_turn_at(session, session.turns.size(), std::move(id), now);
}

// The last turn of the history: the last one, or the one before a held
// prompt's turn. Nothing when there is none.
AcpTurn* last_history_turn(AcpSession& session) {
  const std::size_t end = acp::history_end(session);
  return end > 0 ? &session.turns[end - 1] : nullptr;
}

// The turn an update belongs to: the active one; with no prompt in flight (or
// one held back) the turn of the history being replayed, else a new ended one
// before the held prompt's turn; else a last turn that still runs (or failed
// before it got any item); else a new turn that becomes active.
AcpTurn& current_turn(Scope& s) {
  AcpSession& session = s.session;
  if (session.active_turn_id && !session.held_prompt) {
    // The active turn is the last one but for odd orders of events.
    if (!session.turns.empty() && session.turns.back().id == *session.active_turn_id) return session.turns.back();
    for (auto& turn : session.turns) {
      if (turn.id == *session.active_turn_id) return turn;
    }
    return open_turn(session, *session.active_turn_id, s.now);
  }
  if (!acp::takes_live_turns(session)) {
    AcpTurn* last = last_history_turn(session);
    if (session.replay_turn_id && last != nullptr && last->id == *session.replay_turn_id) return *last;
    std::string id = acp::turn_id_text(s.kind, s.candidate);
    session.replay_turn_id = id;
    AcpTurn& turn = open_turn_at(session, acp::history_end(session), std::move(id), s.now);
    turn.status = "completed";
    turn.completed_at = s.now;
    s.opened_history = true;
    return turn;
  }
  if (!session.turns.empty()) {
    AcpTurn& last = session.turns.back();
    if (last.status == "inProgress" || (last.status == "failed" && last.items.empty())) return last;
  }
  std::string id = acp::turn_id_text(s.kind, s.candidate);
  session.active_turn_id = id;
  return open_turn(session, std::move(id), s.now);
}

bool is_reasoning(const TurnItem& item) { return item.type() == "reasoning"; }

std::string next_reasoning_item_id(const AcpTurn& turn, const std::string& base) {
  const std::size_t n = turn.items.reasoning_count();
  if (n == 0) return base;
  const std::string sep = base.ends_with("-thought") ? "-" : "#";
  return base + sep + std::to_string(n + 1);
}

// Reasoning continues in the last item while nothing intervenes; after another
// item it opens a numbered one.
std::string reasoning_item_id(AcpTurn& turn, const std::optional<std::string>& candidate) {
  const TurnItem* last = turn.items.last();
  const auto last_reasoning = last != nullptr && is_reasoning(*last) ? last->id() : std::nullopt;
  std::string id;
  if (!candidate) {
    if (last_reasoning) return std::string(*last_reasoning);
    id = next_reasoning_item_id(turn, turn.id + "-thought");
  } else if (last_reasoning) {
    const std::string_view r = *last_reasoning;
    const std::string& c = *candidate;
    if (r == c || r.starts_with(c + "#") || r.starts_with(c + "-thought-")) return std::string(r);
    id = c;
  } else if (turn.items.find(*candidate) != nullptr && turn.items.reasoning_count() > 0) {
    id = next_reasoning_item_id(turn, *candidate);
  } else {
    id = *candidate;
  }
  // Reasoning is never written into another kind of item: an id already held
  // by one (the agent may reuse a message id for its thoughts) gives way to
  // the first free numbered form.
  const TurnItem* holder = turn.items.find(id);
  if (holder == nullptr || is_reasoning(*holder)) return id;
  const std::string base = id;
  for (std::size_t k = 1;; ++k) {
    id = base + "#" + std::to_string(k);
    holder = turn.items.find(id);
    if (holder == nullptr || is_reasoning(*holder)) return id;
  }
}

// The answer item of a chunk that carries no id of the agent's. The answer
// goes on in the last item while nothing intervenes; text that follows a tool
// call or a thought is a new answer, shown after it: T-message, then
// T-message-2, T-message-3 (skipping any id another item holds).
std::string unnamed_answer_id(AcpTurn& turn) {
  const std::string base = turn.id + "-message";
  auto numbered = [&](std::size_t n) { return n <= 1 ? base : base + "-" + std::to_string(n); };
  std::size_t n = turn.items.unnamed_answers();
  if (n > 0) {
    std::string current = numbered(n);
    if (const TurnItem* last = turn.items.last(); last != nullptr && last->id() == current) return current;
  }
  for (;;) {
    turn.items.count_unnamed_answer();
    std::string id = numbered(++n);
    if (turn.items.find(id) == nullptr) return id;
  }
}

// Appends `chunk` to the string member `key` of `item`, in place.
void append_text_member(Json& item, const char* key, std::string_view chunk) {
  Json& text = item[key];
  if (!text.is_string()) text = std::string();
  text.get_ref<std::string&>().append(chunk);
}

std::optional<Json> user_message_chunk(Scope& s) {
  const auto chunk = content_text(s.update);
  if (!chunk || acp::is_blank(*chunk)) return std::nullopt;
  // A replayed history need not mark where its turns end: a prompt that
  // follows anything but the prompt before it is the next turn.
  AcpTurn* last = last_history_turn(s.session);
  if (!acp::takes_live_turns(s.session) && (!s.session.active_turn_id || s.session.held_prompt) &&
      !s.session.replay_after_user && s.session.replay_turn_id && last != nullptr &&
      last->id == *s.session.replay_turn_id && !last->items.empty()) {
    last->items.seal();
    s.session.replay_turn_id.reset();
  }
  AcpTurn& turn = current_turn(s);
  const std::string id = acp::compose_item_id(turn.id, member_str(s.update, "messageId"), "user");
  if (Json* target = turn.items.user_message(id)) {
    // The content becomes exactly one text block holding the old text and the
    // chunk; when it already is one, the chunk is appended in place.
    Json& content = (*target)["content"];
    const bool one_text_block = content.is_array() && content.size() == 1 && content.front().is_object() &&
                                content.front().size() == 2 && member_str(content.front(), "type") == "text" &&
                                member_str(content.front(), "text").has_value();
    if (one_text_block) {
      append_text_member(content.front(), "text", *chunk);
    } else {
      std::string text;
      if (content.is_array() && !content.empty()) {
        text = std::string(member_str(content.front(), "text").value_or(""));
      }
      text.append(*chunk);
      Json block = Json::object();
      block["type"] = "text";
      block["text"] = std::move(text);
      content = Json::array({std::move(block)});
    }
  } else {
    turn.items.push(
        Json{{"type", "userMessage"}, {"id", id}, {"content", Json::array({{{"type", "text"}, {"text", *chunk}}})}});
  }
  if (acp::is_blank(s.session.preview) || s.session.preview == acp::default_preview(s.kind)) {
    std::string preview;
    push_chars_limited(preview, *chunk, 120);
    s.session.preview = std::move(preview);
  }
  return std::nullopt;
}

Json delta_params(const Scope& s, const AcpTurn& turn, std::string_view item, std::string_view chunk) {
  Json params = Json::object();
  params["threadId"] = thread_id(s);
  params["turnId"] = turn.id;
  params["itemId"] = item;
  params["delta"] = chunk;
  return params;
}

constexpr std::string_view kAnswerDelta = "item/agentMessage/delta";
constexpr std::string_view kThoughtDelta = "item/reasoning/textDelta";

// Records an answer chunk in its item; gives the item's id as the item holds
// it (valid until the turn's items change).
std::string_view record_answer_chunk(AcpTurn& turn, std::string_view chunk,
                                     std::optional<std::string_view> message_id) {
  // The id is made in room kept from line to line: most chunks go on in an
  // item that exists, and need no string of their own.
  thread_local std::string id;
  if (message_id && !acp::is_blank(*message_id)) {
    acp::compose_item_id(id, turn.id, message_id, "message");
  } else {
    id = unnamed_answer_id(turn);
  }
  TurnItem* existing = turn.items.find(id);
  if (existing == nullptr) return *turn.items.push_answer(id, chunk).id();
  switch (existing->kind()) {
    case TurnItem::Kind::answer:
      turn.items.append_text(*existing, chunk);
      break;
    case TurnItem::Kind::value:
      // Another kind of item that holds the id takes the text as its own.
      append_text_member(existing->value(), "text", chunk);
      break;
    case TurnItem::Kind::reasoning:
    case TurnItem::Kind::written: {
      // So does a thought or a tool call, which then is kept as the object it
      // has become.
      Json changed = existing->to_json();
      append_text_member(changed, "text", chunk);
      existing = &turn.items.upsert(std::move(changed));
      break;
    }
  }
  return *existing->id();
}

// Records a thought chunk in its reasoning item; gives the item's id.
std::string record_thought_chunk(AcpTurn& turn, std::string_view chunk, std::optional<std::string_view> message_id) {
  std::optional<std::string> candidate;
  if (message_id) candidate = acp::compose_item_id(turn.id, message_id, "thought");
  std::string id = reasoning_item_id(turn, candidate);
  TurnItem* existing = turn.items.find(id);
  if (existing == nullptr) {
    turn.items.push_reasoning(id, chunk);
  } else if (existing->kind() != TurnItem::Kind::value) {
    turn.items.append_text(*existing, chunk);
  } else {
    // A thought that came whole: its content becomes one string, the old
    // first one, if a string, and the chunk.
    Json& content = existing->value()["content"];
    if (content.is_array() && !content.empty() && content.front().is_string()) {
      if (content.size() > 1) content.erase(content.begin() + 1, content.end());
      content.front().get_ref<std::string&>().append(chunk);
    } else {
      content = Json::array({std::string(chunk)});
    }
  }
  return id;
}

std::optional<Json> agent_message_chunk(Scope& s) {
  const auto chunk = content_text(s.update);
  if (!chunk) return std::nullopt;
  AcpTurn& turn = current_turn(s);
  const std::string_view id = record_answer_chunk(turn, *chunk, member_str(s.update, "messageId"));
  return notification(kAnswerDelta, delta_params(s, turn, id, *chunk));
}

std::optional<Json> agent_thought_chunk(Scope& s) {
  const auto chunk = content_text(s.update);
  if (!chunk) return std::nullopt;
  AcpTurn& turn = current_turn(s);
  std::string id = record_thought_chunk(turn, *chunk, member_str(s.update, "messageId"));
  Json params = delta_params(s, turn, id, *chunk);
  params["contentIndex"] = 0;
  return notification(kThoughtDelta, std::move(params));
}

// The delta notification as text, members in the order the value writer puts
// them (by name). Ids made by this side may hold anything a session id held;
// a text that is not valid UTF-8 goes through the value writer, which mends it.
// The last members of a notification written by hand, "threadId" and
// "turnId", and its end.
void append_thread_and_turn(std::string& out, const std::string& thread, const AcpTurn& turn) {
  out += R"(,"threadId":)"sv;
  json::append_string(out, thread);
  out += R"(,"turnId":)"sv;
  json::append_string(out, turn.id);
  out += "}}"sv;
}

// The same as one text, when both ids are valid UTF-8 (nothing otherwise).
// Kept from call to call: the next update is nearly always of the same turn.
const std::string* thread_and_turn_text(const std::string& thread, const AcpTurn& turn) {
  struct Made {
    bool made = false;
    bool valid = false;
    std::string thread;
    std::string turn;
    std::string text;
  };
  thread_local Made last;
  if (!last.made || last.thread != thread || last.turn != turn.id) {
    last.made = true;
    last.thread = thread;
    last.turn = turn.id;
    last.valid = is_valid_utf8(thread) && is_valid_utf8(turn.id);
    last.text.clear();
    if (last.valid) append_thread_and_turn(last.text, thread, turn);
  }
  return last.valid ? &last.text : nullptr;
}

// Appended to `out`.
void append_delta_text(std::string& out, const Scope& s, const AcpTurn& turn, std::string_view item,
                       std::string_view chunk, bool thought) {
  const std::string& thread = thread_id(s);
  // The chunk itself is valid UTF-8 (the caller's promise).
  const std::string* tail = thread_and_turn_text(thread, turn);
  if (tail == nullptr || !is_valid_utf8(item)) {
    Json params = delta_params(s, turn, item, chunk);
    if (thought) params["contentIndex"] = 0;
    json::append_value(out, notification(thought ? kThoughtDelta : kAnswerDelta, std::move(params)));
    return;
  }
  out.reserve(out.size() + 96 + thread.size() + turn.id.size() + item.size() + chunk.size());
  out += R"({"method":")"sv;
  out += thought ? kThoughtDelta : kAnswerDelta;
  out += thought ? R"(","params":{"contentIndex":0,"delta":)"sv : R"(","params":{"delta":)"sv;
  json::append_string(out, chunk);
  out += R"(,"itemId":)"sv;
  json::append_string(out, item);
  out += *tail;
}

std::optional<Json> plan_update(Scope& s) {
  const Json* entries = nullptr;
  for (auto name : {"entries", "todos", "items"}) {
    if ((entries = member(s.update, name)) != nullptr) break;
  }
  std::string text = acp::plan_markdown(entries);
  AcpTurn& turn = current_turn(s);
  Json item = {{"type", "plan"}, {"id", turn.id + "-plan"}, {"text", std::move(text)}};
  turn.items.upsert(item);
  return notification("item/completed", {{"threadId", thread_id(s)}, {"turnId", turn.id}, {"item", std::move(item)}});
}

// The turn a tool call's update belongs to: with no turn running, the last
// turn when the call is one of its items (the agent stopped the turn, then
// told how its tool ended); else the current turn. `id` is room for an id.
AcpTurn& tool_call_turn(Scope& s, std::string_view tool_call_id, std::string& id) {
  AcpSession& session = s.session;
  if (!session.active_turn_id && !session.turns.empty()) {
    AcpTurn& last = session.turns.back();
    if (last.status != "inProgress") {
      acp::compose_item_id(id, last.id, tool_call_id, "tool");
      if (last.items.find(id) != nullptr) return last;
    }
  }
  return current_turn(s);
}

// A tool call's update merged into its accumulated record and its item
// stored in the turn.
struct ToolCallStep {
  const AcpTurn& turn;
  const Json* item;       // valid until the next tool call on this thread; null when
                          // the relay's road wrote the text without it
  std::string_view text;  // the item as stored: its compact text
  bool finished;
};

// The general road merges the update's members (`fast` == nullptr); the
// relay's road moves in the members it read from the line.
std::optional<ToolCallStep> record_tool_call(Scope& s, ProviderProtocol::ToolCallUpdate* fast) {
  const auto tool_call_id = fast != nullptr ? std::optional(fast->tool_call_id) : member_str(s.update, "toolCallId");
  if (!tool_call_id) return std::nullopt;
  auto known = s.session.tool_calls.find(*tool_call_id);
  if (known == s.session.tool_calls.end()) known = s.session.tool_calls.try_emplace(std::string(*tool_call_id)).first;
  acp::ToolCallRecord& accumulated = known->second;
  thread_local std::string id;  // its room kept from call to call
  AcpTurn& turn = tool_call_turn(s, *tool_call_id, id);
  acp::compose_item_id(id, turn.id, tool_call_id, "tool");
  if (fast != nullptr) {
    PackedValue(fast->members).each_member([&](std::string_view key, PackedValue value) {
      accumulated.set_packed(key, value.bytes());
    });
  } else {
    accumulated.merge(s.update);
  }
  // The turn keeps the item's text. On the relay's road a command's item is
  // written as text straight from the record; any other item is made in an
  // object kept from call to call (an item of the same shape is written into
  // its members), then written.
  thread_local std::string text;
  text.clear();
  thread_local Json item;
  const bool direct = fast != nullptr && acp::append_command_item_text(text, accumulated, s.session.cwd, id);
  if (!direct) {
    acp::write_tool_call_item(item, accumulated.fields(), s.session.cwd, id);
    json::append_value(text, item);
  }
  const std::string_view type = acp::tool_call_item_type(accumulated);
  // An update of the call rewrites its text in place; anything else that
  // holds the id (another call's item of another type, an answer) is replaced.
  TurnItem* stored = turn.items.find(id);
  if (stored != nullptr && stored->kind() == TurnItem::Kind::written && stored->type() == type) {
    turn.items.set_text(*stored, text);
  } else {
    stored = &turn.items.upsert_written(id, type, text);
  }
  const auto status = direct ? std::optional(acp::tool_call_item_status(accumulated)) : member_str(item, "status");
  const bool finished = status == "completed" || status == "failed";
  return ToolCallStep{turn, direct ? nullptr : &item, stored->text(), finished};
}

constexpr std::string_view kItemStarted = "item/started";
constexpr std::string_view kItemCompleted = "item/completed";

std::optional<Json> tool_call(Scope& s) {
  auto step = record_tool_call(s, nullptr);
  if (!step) return std::nullopt;
  Json params = Json::object();
  params["threadId"] = thread_id(s);
  params["turnId"] = step->turn.id;
  params["item"] = *step->item;
  return notification(step->finished ? kItemCompleted : kItemStarted, std::move(params));
}

// The tool call's notification as text around the item's own, members in the
// order the value writer puts them (by name), appended to `out`; ids that are
// not valid UTF-8 go through the value writer, which mends them.
void append_tool_call_text(std::string& out, const Scope& s, const ToolCallStep& step) {
  const std::string& thread = thread_id(s);
  const AcpTurn& turn = step.turn;
  const std::string* tail = thread_and_turn_text(thread, turn);
  if (tail == nullptr) {
    Json params = Json::object();
    params["threadId"] = thread;
    params["turnId"] = turn.id;
    if (step.item != nullptr) {
      params["item"] = *step.item;
    } else if (auto read = json::parse(step.text)) {
      params["item"] = std::move(read).value();
    }
    json::append_value(out, notification(step.finished ? kItemCompleted : kItemStarted, std::move(params)));
    return;
  }
  out.reserve(out.size() + 96 + step.text.size() + thread.size() + turn.id.size());
  out += R"({"method":")"sv;
  out += step.finished ? kItemCompleted : kItemStarted;
  out += R"(","params":{"item":)"sv;
  out += step.text;
  out += *tail;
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
  return notification("thread/name/updated", {{"threadId", thread_id(s)}, {"name", s.session.name.value_or("")}});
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
  return notification(
      "quellmar/commands/updated",
      {{"threadId", thread_id(s)}, {"provider", agent_kind_id(s.kind)}, {"commands", Json(std::move(commands))}});
}

// Ends the items of `turn` that still run as failed, each told to the page.
void settle_items(Scope& s, AcpTurn& turn) {
  for (Json& item : acp::settle_unfinished_items(turn)) {
    if (s.before != nullptr) s.before->push_back(item_completed_notification(thread_id(s), turn.id, std::move(item)));
  }
}

Json turn_completed_params(const Scope& s, const AcpTurn& turn) {
  return {{"threadId", thread_id(s)}, {"turn", acp::turn_json(turn)}};
}

std::optional<Json> turn_completed(Scope& s) {
  const Json* reason_member = member(s.update, "stop_reason");
  if (reason_member == nullptr) reason_member = member(s.update, "stopReason");
  std::string reason = "end_turn";
  if (reason_member != nullptr && reason_member->is_string()) reason = reason_member->get<std::string>();
  // The last turn; while a prompt is held back, the last one of the history.
  AcpTurn* last = last_history_turn(s.session);
  if (last == nullptr) return std::nullopt;
  AcpTurn& turn = *last;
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
  // Tools the agent left running end with the turn, before it, as they do
  // when the agent's runtime ends.
  if (turn.status != "completed") settle_items(s, turn);
  turn.items.seal();
  turn.completed_at = s.now;
  if (!s.session.held_prompt) s.session.active_turn_id.reset();
  s.session.replay_turn_id.reset();
  return notification("turn/completed", turn_completed_params(s, turn));
}

std::optional<Json> retry_state(Scope& s) {
  if (member_str(s.update, "type") != "failed") return std::nullopt;
  // Named after the agent that failed, whichever kind sends the update.
  const std::string fallback = std::string(agent_display_name(s.kind)) + " 请求失败";
  std::string message(member_str(s.update, "message").value_or(fallback));
  AcpTurn& turn = current_turn(s);
  turn.status = "failed";
  turn.error = Json{{"message", std::move(message)}};
  settle_items(s, turn);
  turn.items.seal();
  turn.completed_at = s.now;
  if (!s.session.held_prompt) s.session.active_turn_id.reset();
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

void AcpTranslator::heard_from(AcpSession& session) const {
  // The load has not settled while the agent still speaks of the session.
  if (session.settling) session.settling->heard_ms = now_ms();
}

bool AcpTranslator::replays_known(const AcpSession& session) {
  // Before the load's answer, and after it until the next prompt is written:
  // the agent replays turns this side holds already.
  return session.attaching || (session.settling && session.settling->known && !session.prompt_in_flight);
}

bool AcpTranslator::is_live(const AcpSession& session) {
  return acp::takes_live_turns(session) || (session.active_turn_id.has_value() && !session.held_prompt);
}

AcpSession& AcpTranslator::session_of_update(std::string_view session_id, std::uint64_t now) {
  // A session first heard of through an update (the commands an agent
  // announces before its session/new answer, say) is one the agent's process
  // holds, made with nothing known but its id.
  auto found = acp::get_or_create_session(state_.sessions, kind_, session_id, "", /*history_loaded=*/true, now);
  if (found.created) found.session.in_process = true;
  return found.session;
}

std::optional<Json> AcpTranslator::session_update(const Json& message, std::vector<Json>& before) {
  const Json* params = member(message, "params");
  if (params == nullptr) return std::nullopt;
  const auto session_id = member_str(*params, "sessionId");
  const Json* update = member(*params, "update");
  if (!session_id || update == nullptr) return std::nullopt;
  const auto kind = member_str(*update, "sessionUpdate");
  if (!kind) return std::nullopt;
  // Every update draws a turn number, whether or not it opens a turn; the id
  // text is only made for a turn that is opened.
  const std::uint64_t candidate = next_turn_number();
  const std::uint64_t now = now_secs();

  std::lock_guard lock(mutex_);
  AcpSession* session = &session_of_update(*session_id, now);
  const bool about_session = *kind == "session_info_update" || *kind == "available_commands_update";
  heard_from(*session);
  // A session taken up again replays what this side holds already; only
  // what describes the session itself is new.
  if (!about_session && replays_known(*session)) return std::nullopt;
  // A replayed history is old news: it must not make the thread look recent.
  const bool live = is_live(*session);
  if (live) session->updated_at = now;
  Scope scope{kind_, *session, *update, candidate, now, &before};
  std::optional<Json> out = apply(scope, *kind);
  session->replay_after_user = *kind == "user_message_chunk";
  // A replayed history reaches the page whole, as the load's answer: its
  // turns are not told again item by item (in a long conversation that is
  // most of what the page would be busy with while it opens). What describes
  // the session itself, its title and commands, still goes out.
  if (session->history_loading && !about_session) {
    before.clear();
    return std::nullopt;
  }
  // A turn of the history replayed after the load's answer reaches the page
  // as an ended turn; what follows in it streams into it as usual.
  AcpTurn* history = last_history_turn(*session);
  if (!live && history != nullptr && (scope.opened_history || *kind == "user_message_chunk")) {
    before.clear();
    return notification("turn/completed", turn_completed_params(scope, *history));
  }
  return out;
}

template <class Step>
AcpTranslator::ChunkWritten AcpTranslator::relayed_update(std::string_view session_id, std::string& page, Step step) {
  const std::uint64_t candidate = next_turn_number();
  const std::uint64_t now = now_secs();

  std::lock_guard lock(mutex_);
  AcpSession* session = &session_of_update(session_id, now);
  heard_from(*session);
  if (replays_known(*session)) {
    session->replay_after_user = false;
    return {true, false};
  }
  if (is_live(*session)) session->updated_at = now;
  static const Json kNoUpdate;
  Scope scope{kind_, *session, kNoUpdate, candidate, now};
  session->replay_after_user = false;
  const std::size_t before = page.size();
  const bool written = step(scope);
  // Answers, thoughts and tool calls of a replayed history are not news either.
  if (session->history_loading) {
    page.resize(before);
    return {true, false};
  }
  if (scope.opened_history) {
    page.resize(before);
    json::append_value(page,
                       notification("turn/completed", turn_completed_params(scope, *last_history_turn(*session))));
    return {true, true};
  }
  return {true, written};
}

AcpTranslator::ChunkWritten AcpTranslator::write_text_chunk(const TextChunk& chunk, std::string& page) {
  return relayed_update(chunk.session_id, page, [&](Scope& scope) {
    AcpTurn& turn = current_turn(scope);
    if (chunk.kind == TextChunk::Kind::thought) {
      append_delta_text(page, scope, turn, record_thought_chunk(turn, chunk.text, chunk.message_id), chunk.text, true);
    } else {
      append_delta_text(page, scope, turn, record_answer_chunk(turn, chunk.text, chunk.message_id), chunk.text, false);
    }
    return true;
  });
}

AcpTranslator::ChunkWritten AcpTranslator::write_tool_call(ToolCallUpdate tool_call, std::string& page) {
  return relayed_update(tool_call.session_id, page, [&](Scope& scope) {
    auto step = record_tool_call(scope, &tool_call);
    if (!step) return false;
    append_tool_call_text(page, scope, *step);
    return true;
  });
}

}  // namespace quellmar::protocol
