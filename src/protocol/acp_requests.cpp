// The page's requests to an ACP agent: what is forwarded, what is answered
// from memory, and what is refused.

#include <time.h>

#include <algorithm>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "protocol/acp_translator.hpp"

namespace quellmar::protocol {

namespace {

using Respond = RequestTranslation::Respond;
using Forward = RequestTranslation::Forward;
using Notify = RequestTranslation::Notify;
using Fail = RequestTranslation::Fail;

RequestTranslation forward(std::string method, Json params) {
  return {Forward{std::nullopt, std::move(params), std::move(method)}};
}
RequestTranslation fail(std::string text) { return {Fail{std::move(text)}}; }

std::string_view last_path_component(std::string_view path) {
  const std::size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// A path as a file: URI. Characters outside the unreserved set and "/" are
// percent-encoded, so that a space, "#", "?" or "%" in a file name cannot
// change what the agent reads (as it would if the path were spliced in raw).
std::string file_uri(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  out.reserve(out.size() + path.size());
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

Json text_block(std::string text) { return Json{{"type", "text"}, {"text", std::move(text)}}; }

// The page's input items as ACP content blocks; at least one block, since an
// empty prompt is still a prompt.
Json prompt_content(const Json& input) {
  Json blocks = Json::array();
  if (input.is_array()) {
    for (const Json& item : input) {
      const auto type = member_str(item, "type");
      if (!type) continue;
      if (*type == "text") {
        if (auto text = member_str(item, "text")) blocks.push_back(text_block(std::string(*text)));
      } else if (*type == "image" || *type == "audio") {
        if (auto url = member_str(item, "url")) {
          blocks.push_back({{"type", "resource_link"}, {"name", "attachment"}, {"uri", *url}});
        }
      } else if (*type == "localImage" || *type == "localAudio") {
        if (auto path = member_str(item, "path")) {
          blocks.push_back({{"type", "resource_link"}, {"name", last_path_component(*path)}, {"uri", file_uri(*path)}});
        }
      } else if (*type == "skill") {
        const std::string name(member_str(item, "name").value_or("skill"));
        const std::string path(member_str(item, "path").value_or(""));
        blocks.push_back(text_block("请使用技能 " + name + "（" + path + "）。"));
      }
    }
  }
  if (blocks.empty()) blocks.push_back(text_block(""));
  return blocks;
}

}  // namespace

AcpTranslator::AcpTranslator(AgentKind kind, Clock clock)
    : kind_(kind), clock_(clock != nullptr ? clock : &quellmar::now_ms) {}

std::uint64_t AcpTranslator::now_ms() const { return clock_(); }

std::uint64_t AcpTranslator::now_secs() const {
#ifdef CLOCK_REALTIME_COARSE
  if (clock_ == &quellmar::now_ms) {
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0)
      return now.tv_sec > 0 ? static_cast<std::uint64_t>(now.tv_sec) : 0;
  }
#endif
  return now_ms() / 1000;
}

std::string AcpTranslator::display() const { return std::string(agent_display_name(kind_)); }

RequestTranslation AcpTranslator::translate_request(std::string method, Json params) {
  const std::string id(agent_kind_id(kind_));
  if (method == id + "/initialize") {
    // A new process of the agent: it holds none of the sessions of the one
    // before, whatever this side remembers of them.
    std::lock_guard lock(mutex_);
    for (auto& [session_id, session] : state_.sessions) {
      session.in_process = false;
      session.attaching = false;
      session.settling.reset();
    }
    return forward("initialize", std::move(params));
  }
  if (method == id + "/authenticate") return forward("authenticate", std::move(params));
  if (method == "model/list") {
    if (kind_ == AgentKind::cursor) return forward("quellmar/cursor/models/list", std::move(params));
    Json model = {{"id", "auto"},          {"model", "auto"},
                  {"displayName", "Auto"}, {"description", "由 " + display() + " 自动选择模型"},
                  {"isDefault", true},     {"supportedReasoningEfforts", Json::array()}};
    return {Respond{Json{{"data", Json::array({std::move(model)})}}}};
  }
  if (method == "skills/list") return {Respond{Json{{"data", Json::array()}}}};
  if (method == "thread/start") {
    const auto cwd = member_str(params, "cwd");
    if (!cwd || cwd->empty()) return fail(display() + " 会话需要工作目录");
    return forward("session/new", Json{{"cwd", *cwd}, {"mcpServers", Json::array()}});
  }
  if (method == "thread/list") {
    {
      // An agent that lists no sessions is not asked: the list is what this
      // side knows.
      std::lock_guard lock(mutex_);
      if (state_.lists_sessions == false) {
        Json data = Json::array();
        for (const auto& [session_id, session] : state_.sessions) {
          data.push_back(acp::thread_json(session, kind_, acp::ThreadTurns::newest));
        }
        return {Respond{Json{{"data", std::move(data)}, {"nextCursor", nullptr}}}};
      }
    }
    Json cursor = optional_value_clone(params, "cursor").value_or(Json(nullptr));
    return forward("session/list", Json{{"cursor", std::move(cursor)}});
  }
  if (method == "thread/read" || method == "thread/resume" || method == "thread/turns/list") {
    return thread_read(method, params);
  }
  if (method == "turn/start") return turn_start(params);
  if (method == "turn/interrupt") {
    auto thread_id = acp::require_param(params, "threadId");
    if (!thread_id) return fail(thread_id.error());
    // ACP: after session/cancel the client answers every permission request
    // of the session still waiting with the outcome "cancelled".
    std::vector<Json> answers;
    {
      std::lock_guard lock(mutex_);
      // With no prompt of this side's in flight nothing runs for the agent to
      // stop: whatever the page shows as running ends here (a turn an agent's
      // replay left open, say), and the read that follows the stop shows it.
      if (AcpSession* session = acp::find_session(state_.sessions, *thread_id);
          session != nullptr && !session->prompt_in_flight) {
        end_idle_turns(*session);
      }
      for (auto it = state_.pending.begin(); it != state_.pending.end();) {
        const auto* permission = std::get_if<PendingPermission>(&it->second);
        if (permission == nullptr || permission->session_id != *thread_id) {
          ++it;
          continue;
        }
        answers.push_back({{"id", permission->id}, {"result", {{"outcome", {{"outcome", "cancelled"}}}}}});
        it = state_.pending.erase(it);
      }
    }
    return {Notify{Json{{"sessionId", *thread_id}}, Json::object(), "session/cancel", std::move(answers)}};
  }
  // The application's own methods are served on the way to the agent.
  if (method.starts_with("quellmar/")) {
    return forward(std::move(method), std::move(params));
  }
  return fail(display() + " ACP 暂不支持 " + method);
}

void AcpTranslator::end_idle_turns(AcpSession& session) const {
  const std::uint64_t now = now_secs();
  session.held_prompt.reset();
  for (AcpTurn& turn : session.turns) {
    if (turn.status != "inProgress") continue;
    turn.status = "interrupted";
    turn.completed_at = now;
    (void)acp::settle_unfinished_items(turn);
    turn.items.seal();
  }
  session.active_turn_id.reset();
}

std::optional<Json> AcpTranslator::settle_stop(const Json& params) {
  const auto thread_id = member_str(params, "threadId");
  if (!thread_id) return std::nullopt;
  std::lock_guard lock(mutex_);
  AcpSession* session = acp::find_session(state_.sessions, *thread_id);
  if (session != nullptr && (session->prompt_in_flight || session->held_prompt)) return std::nullopt;
  for (const auto& [key, request] : state_.pending) {
    const auto* permission = std::get_if<PendingPermission>(&request);
    if (permission != nullptr && permission->session_id == *thread_id) return std::nullopt;
  }
  if (session != nullptr) end_idle_turns(*session);
  return Json::object();
}

Result<Json> AcpTranslator::read_answer(const std::string& method, const Json& params,
                                        const AcpSession& session) const {
  if (method == "thread/turns/list") {
    auto page = acp::turn_page(session, params);
    if (!page) {
      const Json* cursor = member(params, "cursor");
      return Error{display() + " 会话没有这个翻页位置: " + (cursor != nullptr ? value_to_text(*cursor) : "")};
    }
    return std::move(*page);
  }
  // The page reads a long conversation without its turns and then lists them
  // a page at a time; a device's read names neither and gets them whole.
  const Json* include = member(params, "includeTurns");
  const Json* exclude = member(params, "excludeTurns");
  const bool declined = (include != nullptr && include->is_boolean() && !include->get<bool>()) ||
                        (exclude != nullptr && exclude->is_boolean() && exclude->get<bool>());
  return Json{{"thread", acp::thread_json(session, kind_, declined ? acp::ThreadTurns::none : acp::ThreadTurns::all)}};
}

RequestTranslation AcpTranslator::thread_read(const std::string& method, const Json& params) {
  auto thread_id = acp::require_param(params, "threadId");
  if (!thread_id) return fail(thread_id.error());
  std::optional<std::string> request_cwd;
  if (auto cwd = member_str(params, "cwd")) {
    const std::string_view trimmed = acp::trim_white(*cwd);
    if (!trimmed.empty()) request_cwd = std::string(trimmed);
  }
  const std::uint64_t now = now_secs();

  std::lock_guard lock(mutex_);
  if (request_cwd) {
    auto found = acp::get_or_create_session(state_.sessions, kind_, *thread_id, *request_cwd,
                                            /*history_loaded=*/false, now);
    if (!found.created && acp::is_blank(found.session.cwd)) found.session.cwd = *request_cwd;
  }
  AcpSession* session = acp::find_session(state_.sessions, *thread_id);
  if (session == nullptr) return fail("找不到 " + display() + " 会话: " + *thread_id);
  // The agent is replaying the history already (the page may read again
  // meanwhile, for a list refresh or a second open). Another load would
  // clear what the replay has built so far and have the agent replay the
  // history a second time into the same thread; the read gets the turns
  // replayed up to now instead. A session whose history is complete here
  // (one made here that has no turn yet, say) has nothing to load: a load
  // would clear the turn of a first prompt sent meanwhile, and its end would
  // close that turn before the agent answers it.
  if (session->history_loaded || session->history_loading) {
    auto answer = read_answer(method, params, *session);
    if (!answer) return fail(answer.error());
    return {Respond{std::move(answer).value()}};
  }
  if (acp::is_blank(session->cwd)) {
    return fail(display() + " 会话缺少工作目录，无法加载历史。请从带项目目录的任务重新打开，或新建会话");
  }
  // The agent replays the whole history as updates; start from nothing so
  // the replay does not double what was already here.
  session->turns.clear();
  session->active_turn_id.reset();
  session->history_loaded = false;
  session->history_loading = true;
  session->replay_after_user = false;
  session->replay_turn_id.reset();
  session->settling.reset();
  return forward("session/load", Json{{"sessionId", *thread_id}, {"cwd", session->cwd}, {"mcpServers", Json::array()}});
}

RequestTranslation AcpTranslator::translate_withdrawn(const std::string& method, const Json& params) {
  if (method == "turn/start") return turn_start(params, /*withdrawn=*/true);
  return fail(display() + " 请求已停止");
}

RequestTranslation AcpTranslator::turn_start(const Json& params, bool withdrawn) {
  auto thread_id = acp::require_param(params, "threadId");
  if (!thread_id) return fail(thread_id.error());
  std::string turn_id = next_turn_id();
  const Json* input_member = member(params, "input");
  Json input = input_member != nullptr && input_member->is_array() ? *input_member : Json::array();
  Json blocks = prompt_content(input);
  const std::uint64_t now = now_secs();

  const Json* client_id = member(params, "clientUserMessageId");
  Json user_item = {{"type", "userMessage"},
                    {"id", client_id != nullptr && client_id->is_string() ? *client_id : Json(turn_id)},
                    {"clientId", client_id != nullptr ? *client_id : Json(nullptr)},
                    {"content", std::move(input)}};

  std::string preview_source;
  bool has_text = false;
  for (const Json& block : blocks) {
    if (auto text = member_str(block, "text")) {
      preview_source = std::string(*text);
      has_text = true;
      break;
    }
  }

  std::lock_guard lock(mutex_);
  AcpSession* session = acp::find_session(state_.sessions, *thread_id);
  if (session == nullptr) return fail("找不到 " + display() + " 会话: " + *thread_id);
  if (!has_text) preview_source = session->preview;
  std::string preview;
  push_chars_limited(preview, preview_source, 120);
  session->preview = std::move(preview);
  session->updated_at = now;
  // After a load the prompt goes once the agent has done replaying; until
  // then what it sends is history, and this turn waits as the last one.
  const bool held = !withdrawn && session->settling && settle_wait_ms(*session, now_ms()) > 0;
  if (withdrawn) {
    session->withdrawn_prompt = turn_id;
  } else if (held) {
    session->active_turn_id = turn_id;
    session->held_prompt = turn_id;
  } else {
    session->active_turn_id = turn_id;
    session->settling.reset();
    session->prompt_in_flight = true;
    session->replay_turn_id.reset();
  }
  if (!session->turns.empty()) session->turns.back().items.seal();
  AcpTurn turn;
  turn.id = turn_id;
  turn.items.push(std::move(user_item));
  turn.started_at = now;
  if (withdrawn) {
    turn.status = "interrupted";
    turn.completed_at = now;
    turn.items.seal();
  }
  session->turns.push_back(std::move(turn));
  Json early = {{"turn", acp::turn_json(session->turns.back())}};
  if (withdrawn) return {Respond{std::move(early)}};
  Forward out{std::move(early), Json{{"sessionId", *thread_id}, {"prompt", std::move(blocks)}}, "session/prompt"};
  if (held) out.held = Forward::Held{*thread_id, std::move(turn_id)};
  return {std::move(out)};
}

void AcpTranslator::set_settle_times(SettleTimes times) {
  quiet_ms_ = times.quiet.count();
  bound_ms_ = times.bound.count();
}

std::uint64_t AcpTranslator::settle_wait_ms(const AcpSession& session, std::uint64_t now) const {
  if (!session.settling) return 0;
  const auto after = [](std::uint64_t at, std::int64_t span) {
    return at + static_cast<std::uint64_t>(std::max<std::int64_t>(span, 0));
  };
  // Quiet for a while since the last update, or the bound since the answer
  // for an agent that never goes quiet about the session.
  const std::uint64_t due = std::min(after(session.settling->heard_ms, quiet_ms_.load()),
                                     after(session.settling->answered_ms, bound_ms_.load()));
  return due > now ? due - now : 0;
}

ProviderProtocol::PromptRelease AcpTranslator::release_prompt(std::string_view thread_id, std::string_view turn_id) {
  std::lock_guard lock(mutex_);
  AcpSession* session = acp::find_session(state_.sessions, thread_id);
  if (session == nullptr || session->held_prompt != turn_id) return {PromptRelease::Step::dropped, {}};
  if (const std::uint64_t wait = settle_wait_ms(*session, now_ms()); wait > 0) {
    return {PromptRelease::Step::wait, std::chrono::milliseconds(wait)};
  }
  // Written from here on: what the agent sends next is this prompt's turn.
  session->held_prompt.reset();
  session->settling.reset();
  session->prompt_in_flight = true;
  session->replay_turn_id.reset();
  session->replay_after_user = false;
  return {PromptRelease::Step::send, {}};
}

std::optional<Json> AcpTranslator::withdraw_prompt(std::string_view method, const Json& params) {
  if (method != "turn/interrupt") return std::nullopt;
  const auto thread_id = member_str(params, "threadId");
  if (!thread_id) return std::nullopt;
  const std::uint64_t now = now_secs();
  std::lock_guard lock(mutex_);
  AcpSession* session = acp::find_session(state_.sessions, *thread_id);
  if (session == nullptr) return std::nullopt;
  if (!session->held_prompt) {
    const auto turn_id = member_str(params, "turnId");
    const bool withdrawn = turn_id && session->withdrawn_prompt && *session->withdrawn_prompt == *turn_id;
    return withdrawn ? std::optional<Json>(Json::object()) : std::nullopt;
  }
  for (AcpTurn& turn : session->turns) {
    if (turn.id != *session->held_prompt) continue;
    turn.status = "interrupted";
    turn.completed_at = now;
    (void)acp::settle_unfinished_items(turn);
    turn.items.seal();
  }
  if (session->active_turn_id == session->held_prompt) session->active_turn_id.reset();
  session->withdrawn_prompt = std::move(session->held_prompt);
  session->held_prompt.reset();
  return Json::object();
}

std::optional<std::string> AcpTranslator::conversation_of(std::string_view method, const Json& params) {
  const bool read = method == "thread/read" || method == "thread/resume" || method == "thread/turns/list";
  if (method != "turn/start" && method != "turn/interrupt" && !read) return std::nullopt;
  auto thread_id = acp::require_param(params, "threadId");
  if (!thread_id) return std::nullopt;
  if (read) {
    // A session whose history is here for good is read from memory: nothing
    // goes to the agent, and the read need not wait for a prompt held back.
    std::lock_guard lock(mutex_);
    const AcpSession* session = acp::find_session(state_.sessions, *thread_id);
    if (session != nullptr && session->history_loaded) return std::nullopt;
  }
  return std::move(thread_id).value();
}

std::optional<ProviderProtocol::Attach> AcpTranslator::attach_request(std::string_view method,
                                                                      std::string_view thread_id) {
  if (method != "turn/start" && method != "turn/interrupt") return std::nullopt;
  std::lock_guard lock(mutex_);
  AcpSession* session = acp::find_session(state_.sessions, thread_id);
  // A session the process has, or one this side cannot name to it (no
  // working folder, an agent that neither loads nor resumes): the request
  // goes as it is, and the agent says what it makes of it.
  if (session == nullptr || session->in_process || acp::is_blank(session->cwd)) return std::nullopt;
  if (!state_.resumes_sessions && !state_.loads_sessions) return std::nullopt;
  session->attaching = true;
  session->attach_loads = !state_.resumes_sessions;
  session->settling.reset();
  Json params = {{"sessionId", session->id}, {"cwd", session->cwd}, {"mcpServers", Json::array()}};
  return Attach{state_.resumes_sessions ? "session/resume" : "session/load", std::move(params)};
}

}  // namespace quellmar::protocol
