// The agent's own requests (permission, plan approval, questions) as the
// approval and user-input requests the page knows, and the user's answers
// back in the form ACP expects for that very request.

#include <array>

#include "core/json.hpp"
#include "protocol/acp_tools.hpp"
#include "protocol/acp_translator.hpp"

namespace quellmar::protocol {

namespace {

// Holds copies of the ids, so it does not depend on the session it was read from.
struct TurnRef {
  std::string thread_id;
  std::string turn_id;
};

// The thread and turn an agent request without a reliable session belongs
// to: the named session, else one with a running turn, else any session.
// Fails with the text the agent is answered with when there is none, or when
// that session has no turn to show the request in.
Result<TurnRef> session_turn_ids(AcpSessions& sessions, const Json& params, std::string_view display) {
  // The caller holds the translator's mutex, as this pointer leads into the shared session map. An
  // id that matches no session is treated like a missing one and goes on to the fallbacks.
  const AcpSession* session = nullptr;
  if (auto id = member_str(params, "sessionId")) session = acp::find_session(sessions, *id);
  if (session == nullptr) {
    for (const auto& [id, candidate] : sessions) {
      if (candidate.active_turn_id) {
        session = &candidate;
        break;
      }
    }
  }
  if (session == nullptr && !sessions.empty()) session = &sessions.begin()->second;
  if (session == nullptr) return Error{"找不到 " + std::string(display) + " 会话"};
  // A running turn wins over the newest one. The check for an empty list below must stay ahead of
  // back(), which needs at least one turn.
  if (session->active_turn_id) return TurnRef{session->id, *session->active_turn_id};
  if (session->turns.empty()) return Error{std::string(display) + " 会话没有任务: " + session->id};
  return TurnRef{session->id, session->turns.back().id};
}

// Gives JSON null for an option without a label, which question_item then leaves out. The option's
// id is not passed to the page; option_id_by_label finds it again from the label the user picked.
Json question_option(const Json& option) {
  auto label = member_str(option, "label");
  if (!label) return nullptr;
  return Json{{"label", *label}, {"description", ""}};
}

// Gives JSON null when the id or the prompt is missing, and question_request drops such a
// question. Missing or malformed options still give a question, with an empty list.
Json question_item(const Json& question, const std::string& header) {
  auto id = member_str(question, "id");
  auto prompt = member_str(question, "prompt");
  if (!id || !prompt) return nullptr;
  Json options = Json::array();
  if (const Json* list = member(question, "options"); list != nullptr && list->is_array()) {
    for (const Json& option : *list) {
      if (Json item = question_option(option); !item.is_null()) options.push_back(std::move(item));
    }
  }
  return Json{{"id", *id},        {"header", header},  {"question", *prompt},
              {"isOther", false}, {"isSecret", false}, {"options", std::move(options)}};
}

// Adds the outer level of the answer: {"outcome":"skipped"} becomes
// {"outcome":{"outcome":"skipped"}}.
Json outcome(Json inner) { return Json{{"outcome", std::move(inner)}}; }

using KindOrder = std::array<std::string_view, 2>;

// Turns the page's answer into the option kinds to look for, the wanted one first and its
// substitute second. A "decision" settles it alone, and a text other than the two accepting ones
// means reject. Without one, "permissions" and "scope" are read: non-empty permissions with scope
// "session" give allow_always first.
KindOrder preferred_kinds(const Json& answer) {
  constexpr KindOrder kAllowOnce = {"allow_once", "allow_always"};
  constexpr KindOrder kAllowAlways = {"allow_always", "allow_once"};
  constexpr KindOrder kReject = {"reject_once", "reject_always"};
  if (!answer.is_object()) return kReject;
  if (auto decision = member_str(answer, "decision")) {
    if (*decision == "accept") return kAllowOnce;
    if (*decision == "acceptForSession") return kAllowAlways;
    return kReject;
  }
  const Json* permissions = member(answer, "permissions");
  if (permissions == nullptr) return kReject;
  if (permissions->is_object() && permissions->empty()) return kReject;
  return member_str(answer, "scope") == "session" ? kAllowAlways : kAllowOnce;
}

// Picks one of the agent's own options for the user's answer. The kinds form the outer loop, so
// preference beats the order of the agent's list: for "acceptForSession" with allow_once "a"
// listed before allow_always "b", the answer is "b"; were "b" not offered, it would be "a". When
// neither kind is offered, the outcome is "cancelled".
Json permission_answer(const Json& options, const Json& answer) {
  for (auto kind : preferred_kinds(answer)) {
    if (!options.is_array()) break;
    for (const Json& option : options) {
      if (member_str(option, "kind") != kind) continue;
      // The id goes back as the JSON value the agent sent, whatever its type. An option without
      // one is passed over and the search goes on.
      if (const Json* option_id = member(option, "optionId")) {
        return outcome({{"outcome", "selected"}, {"optionId", *option_id}});
      }
    }
  }
  return outcome({{"outcome", "cancelled"}});
}

// The option's id when the user picked it by label (or by id).
std::optional<Json> option_id_by_label(const Json& option, const std::vector<std::string_view>& selected) {
  const auto id = member_str(option, "id");
  if (!id) return std::nullopt;
  // An option without a label can be matched by its id alone.
  const std::string_view label = member_str(option, "label").value_or(*id);
  for (auto text : selected) {
    if (text == label || text == *id) return Json(*id);
  }
  return std::nullopt;
}

// Builds the agent's entry for one question, or nothing when the page sent no answer list for it.
// With options a/"Red" and b/"Blue", the answers ["Blue"] give selectedOptionIds ["b"]. The ids
// follow the order of the question's options, not the order of picking, and a text that matches no
// option adds nothing.
std::optional<Json> question_answers(const Json& question, const Json* answers) {
  const auto id = member_str(question, "id");
  if (!id || answers == nullptr) return std::nullopt;
  const Json* entry = member(*answers, *id);
  const Json* picked = entry != nullptr ? member(*entry, "answers") : nullptr;
  // An empty list passes this check: the question then counts as answered, with no option
  // selected.
  if (picked == nullptr || !picked->is_array()) return std::nullopt;
  const auto selected = collect_string_values(*picked);
  Json ids = Json::array();
  if (const Json* options = member(question, "options"); options != nullptr && options->is_array()) {
    for (const Json& option : *options) {
      if (auto option_id = option_id_by_label(option, selected)) ids.push_back(std::move(*option_id));
    }
  }
  return Json{{"questionId", *id}, {"selectedOptionIds", std::move(ids)}};
}

Json question_answer(const Json& questions, const Json& answer) {
  const Json* answers = member(answer, "answers");
  // Answers that are not an object are treated as missing, so each question yields nothing and the
  // outcome is "skipped".
  if (answers != nullptr && !answers->is_object()) answers = nullptr;
  Json entries = Json::array();
  if (questions.is_array()) {
    for (const Json& question : questions) {
      if (auto entry = question_answers(question, answers)) entries.push_back(std::move(*entry));
    }
  }
  if (entries.empty()) return outcome({{"outcome", "skipped"}});
  return outcome({{"outcome", "answered"}, {"answers", std::move(entries)}});
}

Json plan_answer(const Json& answer) {
  // The text compared here is one of the two decisions plan_request offers the page, so both
  // places must change together.
  const bool declined = member_str(answer, "decision") == "decline";
  return outcome({{"outcome", declined ? "rejected" : "accepted"}});
}

}  // namespace

std::optional<Json> AcpTranslator::translate_incoming(Json message) {
  // Passes on only the message for the page. A caller that has to send refusals to the agent, or
  // needs the messages collected in "before", must use translate_incoming_message.
  return translate_incoming_message(std::move(message)).page;
}

// Sorts the agent's messages by method. One without a method, such as a response, and one with an
// unknown method give an empty result: nothing for the page and nothing for the agent.
ProviderProtocol::Incoming AcpTranslator::translate_incoming_message(Json message) {
  const auto method = member_str(message, "method");
  if (!method) return {};
  if (*method == "session/update" || *method == "_x.ai/session/update" || *method == "_x.ai/session_notification") {
    std::vector<Json> before;
    std::optional<Json> page = session_update(message, before);
    return {std::move(page), {}, std::move(before)};
  }
  if (*method == "session/request_permission") return permission_request(message);
  // These two methods count only for a cursor agent; from another kind they are ignored like
  // unknown ones.
  if (kind_ == AgentKind::cursor) {
    if (*method == "cursor/create_plan") return plan_request(message);
    if (*method == "cursor/ask_question") return question_request(message);
  }
  return {};
}

// Builds an error reply that goes back to the agent under its own request id, with nothing for the
// page. It takes no lock itself, so the request methods can call it both before and while they
// hold mutex_.
ProviderProtocol::Incoming AcpTranslator::refuse_request(const Json& id, std::string text) const {
  Json error = Json::object();
  error["code"] = kInvalidParams;
  error["message"] = std::move(text);
  Json reply = Json::object();
  reply["id"] = id;
  reply["error"] = std::move(error);
  return {std::nullopt, std::move(reply), {}};
}

// Checks the request, records what translate_answer will need, then builds the approval for the
// page. A message without an id cannot be answered and is ignored; the later checks answer the
// agent with an error. Unlike plans and questions, a permission must name a known session, with no
// fallback to another.
ProviderProtocol::Incoming AcpTranslator::permission_request(const Json& message) {
  const Json* id = member(message, "id");
  if (id == nullptr) return {};
  const Json* params = member(message, "params");
  if (params == nullptr || !params->is_object()) return refuse_request(*id, "ACP 参数缺少 params");
  const auto session_id = member_str(*params, "sessionId");
  if (!session_id) return refuse_request(*id, "ACP 参数缺少 sessionId");
  const Json* tool_call = member(*params, "toolCall");
  const auto tool_call_id = tool_call != nullptr ? member_str(*tool_call, "toolCallId") : std::nullopt;
  if (!tool_call_id) return refuse_request(*id, "ACP 参数缺少 toolCallId");
  const Json* options_member = member(*params, "options");
  // Options that are not a list become an empty one; the approval is still shown, but
  // permission_answer then finds nothing to select and answers "cancelled".
  const Json options = options_member != nullptr && options_member->is_array() ? *options_member : Json::array();
  // Taken before the lock, so waiting for the mutex does not shift the start time.
  const std::uint64_t started_ms = now_ms();

  // Held until the return, because session points into the shared map and its turns and cwd are
  // read while the approval is built.
  std::lock_guard lock(mutex_);
  // The session is checked before anything is kept: a request nobody can
  // show the user is answered with an error at once, and leaves no record.
  AcpSession* session = acp::find_session(state_.sessions, *session_id);
  if (session == nullptr) return refuse_request(*id, "找不到 " + display() + " 会话: " + std::string(*session_id));
  // The key is the id's text, and translate_answer and forget_agent_request must form it the same
  // way. A request that reuses an id replaces the earlier record.
  state_.pending.insert_or_assign(value_to_text(*id), PendingPermission{options, std::string(*session_id), *id});
  std::string turn_id;
  if (session->active_turn_id) {
    turn_id = *session->active_turn_id;
  } else if (!session->turns.empty()) {
    turn_id = session->turns.back().id;
  } else {
    // A session without turns still gets an approval, under a fresh turn id; no turn is added to
    // the session here.
    turn_id = next_turn_id();
  }
  const std::string kind(member_str(*tool_call, "kind").value_or("other"));
  const Json raw_input = optional_value_clone(*tool_call, "rawInput").value_or(Json(nullptr));
  const std::string reason(member_str(*tool_call, "title").value_or(display() + " 请求执行工具"));
  Json out = {{"threadId", *session_id},
              {"turnId", turn_id},
              // The approval names the tool call's item by the item's own id.
              {"itemId", acp::compose_item_id(turn_id, tool_call_id, "tool")},
              {"reason", reason},
              {"availableDecisions", options},
              {"startedAtMs", started_ms}};
  std::string method;
  // The tool's kind decides which approval the page gets. Kinds that change files give a file
  // change; the others, including a missing kind read as "other", give a command.
  if (kind == "delete" || kind == "edit" || kind == "move") {
    Json grant_root = nullptr;
    const Json* locations = member(*tool_call, "locations");
    // Only the first location counts: paths "/a" and "/b" give grantRoot "/a". Without a usable
    // location it stays null.
    if (locations != nullptr && locations->is_array() && !locations->empty()) {
      if (const Json* path = member(locations->front(), "path")) grant_root = *path;
    }
    out["grantRoot"] = std::move(grant_root);
    method = "item/fileChange/requestApproval";
  } else {
    out["command"] = acp::permission_command_text(&raw_input, reason);
    out["cwd"] = session->cwd;
    method = "item/commandExecution/requestApproval";
  }
  return {Json{{"id", *id}, {"method", std::move(method)}, {"params", std::move(out)}}, {}, {}};
}

// Shows a plan as a command approval, with the plan's text in the place of the command. The
// session need not be named, as session_turn_ids finds one to show it in.
ProviderProtocol::Incoming AcpTranslator::plan_request(const Json& message) {
  const Json* id = member(message, "id");
  if (id == nullptr) return {};
  const Json* params = member(message, "params");
  if (params == nullptr) return refuse_request(*id, "ACP 参数缺少 params");
  const std::uint64_t started_ms = now_ms();
  const std::string fallback = display() + " 请求确认计划";

  std::lock_guard lock(mutex_);
  auto ids = session_turn_ids(state_.sessions, *params, display());
  if (!ids) return refuse_request(*id, ids.error());
  // The record carries no data: it only tells translate_answer that this id belongs to a plan. It
  // is stored after the session lookup, so a refused request leaves none behind.
  state_.pending.insert_or_assign(value_to_text(*id), PendingPlan{});
  const Json* reason = member(*params, "overview");
  // The reason is the overview, else the plan's name, else the general text.
  if (reason == nullptr) reason = member(*params, "name");
  Json out = {{"threadId", ids->thread_id},
              {"turnId", ids->turn_id},
              {"itemId", optional_value_clone(*params, "toolCallId").value_or(Json("cursor-plan"))},
              {"reason", reason != nullptr ? *reason : Json(fallback)},
              {"command", std::string(member_str(*params, "plan").value_or(fallback))},
              {"availableDecisions", Json::array({"accept", "decline"})},
              {"startedAtMs", started_ms}};
  return {Json{{"id", *id}, {"method", "item/commandExecution/requestApproval"}, {"params", std::move(out)}}, {}, {}};
}

// Turns the agent's questions into one user-input request. The title, or a general text in its
// place, becomes the header of each question.
ProviderProtocol::Incoming AcpTranslator::question_request(const Json& message) {
  const Json* id = member(message, "id");
  if (id == nullptr) return {};
  const Json* params = member(message, "params");
  if (params == nullptr) return refuse_request(*id, "ACP 参数缺少 params");
  const Json* questions_member = member(*params, "questions");
  const Json questions =
      questions_member != nullptr && questions_member->is_array() ? *questions_member : Json::array();
  const std::string header(member_str(*params, "title").value_or(display() + " 需要确认"));

  std::lock_guard lock(mutex_);
  auto ids = session_turn_ids(state_.sessions, *params, display());
  if (!ids) return refuse_request(*id, ids.error());
  // The agent's questions are kept as they came, because the items sent to the page lack the
  // option ids that the answer must contain.
  state_.pending.insert_or_assign(value_to_text(*id), PendingQuestion{questions});
  Json items = Json::array();
  for (const Json& question : questions) {
    if (Json item = question_item(question, header); !item.is_null()) items.push_back(std::move(item));
  }
  Json out = {{"threadId", ids->thread_id},
              {"turnId", ids->turn_id},
              {"itemId", optional_value_clone(*params, "toolCallId").value_or(Json("cursor-question"))},
              {"questions", std::move(items)}};
  return {Json{{"id", *id}, {"method", "item/tool/requestUserInput"}, {"params", std::move(out)}}, {}, {}};
}

// Rewrites the page's answer into the form that the recorded request calls for. An id without a
// record returns the answer unchanged. The record is left in place, so it stays until
// forget_agent_request removes it or a request with the same id replaces it.
Json AcpTranslator::translate_answer(const Json& id, Json answer) {
  std::optional<PendingAgentRequest> record;
  {
    std::lock_guard lock(mutex_);
    auto it = state_.pending.find(value_to_text(id));
    if (it == state_.pending.end()) return answer;
    record = it->second;
  }
  // The record is a copy: building the answer needs no lock.
  return std::visit(
      [&](const auto& request) -> Json {
        using T = std::decay_t<decltype(request)>;
        if constexpr (std::is_same_v<T, PendingPermission>) {
          return permission_answer(request.options, answer);
        } else if constexpr (std::is_same_v<T, PendingQuestion>) {
          return question_answer(request.questions, answer);
        } else {
          // The last branch takes whatever the tests above did not name, so a new kind of pending
          // request needs its own branch or it would be answered as a plan.
          return plan_answer(answer);
        }
      },
      *record);
}

// Clears what depended on the running agent process, while the sessions and their turns stay for
// the page to read.
void AcpTranslator::runtime_ended() {
  std::lock_guard lock(mutex_);
  for (auto& [id, session] : state_.sessions) {
    // Tool calls are merged update by update while they run; with the agent
    // gone none of them gets another update, and their items keep what the
    // page reads. Each entry can hold a whole diff or command output.
    session.tool_calls = {};
    // These describe work the process was doing; left set, they would outlast the agent that was
    // to finish it.
    session.history_loading = false;
    session.prompt_in_flight = false;
    session.replay_turn_id.reset();
    session.settling.reset();
    // No turn streams any more: the room of those left running goes back.
    for (AcpTurn& turn : session.turns) turn.items.seal();
  }
}

// Records a prompt sent to the agent by the device, so that the session exists and is marked as
// busy before the updates that follow are translated. Other methods are ignored, as is a message
// without one.
void AcpTranslator::device_request_sent(const Json& message) {
  if (member_str(message, "method") != std::optional<std::string_view>("session/prompt")) return;
  const Json* params = member(message, "params");
  const auto session_id = params != nullptr ? member_str(*params, "sessionId") : std::nullopt;
  // A blank id must stop here, since the call below would create a session under it.
  if (!session_id || acp::is_blank(*session_id)) return;
  const std::uint64_t now = now_secs();
  std::lock_guard lock(mutex_);
  // Most likely one the device has just made: what follows is its history.
  // The agent has taken the device's prompt in its current process.
  AcpSession& session =
      acp::get_or_create_session(state_.sessions, kind_, *session_id, "", /*history_loaded=*/true, now).session;
  session.in_process = true;
  // What the agent sends now is the device's turn.
  session.prompt_in_flight = true;
  session.settling.reset();
}

// Drops the record of a request; an id without one is no error. A later answer with this id passes
// through translate_answer unchanged.
void AcpTranslator::forget_agent_request(const Json& id) {
  const std::string key = value_to_text(id);
  std::lock_guard lock(mutex_);
  state_.pending.erase(key);
}

}  // namespace quellmar::protocol
