#include "agents/correlation.hpp"

#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

namespace quellmar::agents {

namespace {

bool takes_jsonrpc_member(AgentKind kind) { return kind != AgentKind::codex; }

// The page's prompt and its Stop.
constexpr std::string_view kPromptMethod = "turn/start";
constexpr std::string_view kStopMethod = "turn/interrupt";

// A forwarded request that will never get the agent's answer still ends for
// the translator, as a refusal: what it began for the request (an ACP history
// load marks its thread as loading) must not stay open for good.
awaitable<void> end_unanswered(ProviderHub& hub, AgentKind kind, const std::string& id, const std::string& text) {
  auto entry = co_await take_pending_provider_request(hub, id);
  if (!entry) co_return;  // the answer came in meanwhile and was translated
  (void)hub.translator(kind).translate_response(entry->method, entry->params, protocol::ResponseOutcome{text});
}

}  // namespace

Json outgoing_message(AgentKind kind, const Json& id, std::string method, Json params) {
  Json message = Json::object();
  if (!id.is_null()) message["id"] = id;
  if (takes_jsonrpc_member(kind)) message["jsonrpc"] = "2.0";
  message["method"] = std::move(method);
  message["params"] = std::move(params);
  return message;
}

awaitable<Result<void>> send_to_provider(SenderSlot& slot, const Json& message) {
  std::string text = json::to_text(message);
  std::optional<OutgoingSender> sender;
  {
    auto held = co_await slot.lock();
    if (!held->has_value()) co_return Error{"Provider 尚未连接"};
    sender = **held;  // a handle of our own, so the slot is not held while queueing
  }
  if (!co_await sender->send_when_room(std::move(text))) co_return Error{"Provider 连接已断开"};
  co_return Result<void>{};
}

awaitable<Result<void>> answer_provider_now(SenderSlot& slot, const Json& message) {
  std::string text = json::to_text(message);
  auto held = co_await slot.lock();
  if (!held->has_value()) co_return Error{"Provider 尚未连接"};
  if (!(*held)->send(std::move(text))) co_return Error{"Provider 连接已断开"};
  co_return Result<void>{};
}

namespace {

// The sender of the agent process now in a slot, and that process's number,
// read together under the slot's lock. Held only until a text is queued: a
// copy kept longer would keep the process's writer from ending.
struct ProcessSender {
  OutgoingSender sender;
  std::uint64_t process = 0;
};

awaitable<std::optional<ProcessSender>> current_sender(ProviderHub& hub, SenderSlot& slot, AgentKind kind) {
  auto held = co_await slot.lock();
  if (!held->has_value()) co_return std::nullopt;
  co_return ProcessSender{**held, hub.holders.process(kind)};
}

// Queues `text` for the process of `target`, letting go of its sender.
awaitable<Result<void>> queue_for(std::optional<ProcessSender>& target, std::string text) {
  if (!target) co_return Error{"Provider 尚未连接"};
  const OutgoingSender sender = std::move(target->sender);
  target.reset();
  if (!co_await sender.send_when_room(std::move(text))) co_return Error{"Provider 连接已断开"};
  co_return Result<void>{};
}

using Held = protocol::RequestTranslation::Forward::Held;
using Release = protocol::ProviderProtocol::PromptRelease::Step;

// A held prompt's request: written once the translator releases it, while
// the conversation's other requests wait behind `conversation`. Until then
// its waiting entry `id` stands for it: the end of the runtime fails it (and
// with it the turn), a Stop removes it; either wakes this task, and nothing
// is written.
awaitable<void> write_when_released(ProviderHub& hub, SenderSlot& slot, AgentKind kind, std::string id, Json message,
                                    Held held, core::OneshotReceiver<RequestOutcome> answer,
                                    std::optional<core::LockGuard> conversation) {
  protocol::ProviderProtocol& translator = hub.translator(kind);
  for (;;) {
    const auto release = translator.release_prompt(held.thread_id, held.turn_id);
    if (release.step == Release::send) {
      // A send that fails finds the runtime ending: its end fails the entry.
      (void)co_await send_to_provider(slot, message);
      break;
    }
    if (release.step == Release::dropped) {
      (void)co_await take_pending_provider_request(hub, id);
      break;
    }
    core::ReceiveStatus status = core::ReceiveStatus::closed;
    (void)co_await answer.receive_for(release.wait, &status);
    if (status != core::ReceiveStatus::timed_out) {
      // The request ended before it was written. An end the translator did
      // not hear of (a reconnect fails requests without it) still ends the
      // turn: the prompt is withdrawn, as by a Stop.
      (void)translator.withdraw_prompt("turn/interrupt", Json{{"threadId", held.thread_id}});
      break;
    }
  }
  auto map = co_await hub.held_prompts.lock();
  const std::string key = held_prompt_key(kind, held.thread_id);
  if (auto it = map->find(key); it != map->end() && it->second == id) map->erase(it);
  (void)conversation;  // released here, once the prompt is written or given up
}

// A Stop withdrew the held prompt of `thread_id`: its waiting entry goes,
// which wakes the task that holds it.
awaitable<void> drop_held_prompt(ProviderHub& hub, AgentKind kind, std::string_view thread_id) {
  std::optional<std::string> id;
  {
    auto map = co_await hub.held_prompts.lock();
    if (auto it = map->find(held_prompt_key(kind, thread_id)); it != map->end()) {
      id = std::move(it->second);
      map->erase(it);
    }
  }
  if (id) (void)co_await take_pending_provider_request(hub, *id);
}

// A prompt on its way to the translator, by its mark: forgotten when it ends
// before it got there (its conversation's take-up failed, say).
class MarkedPrompt {
 public:
  MarkedPrompt(PromptMarks& marks, AgentKind kind, std::string_view thread_id, const std::optional<RequestOrder>& order)
      : marks_(marks), mark_(marks.start(kind, thread_id, order)) {}
  ~MarkedPrompt() { marks_.forget(mark_); }
  MarkedPrompt(const MarkedPrompt&) = delete;
  MarkedPrompt& operator=(const MarkedPrompt&) = delete;

  /// Whether a Stop has withdrawn it already: it needs its conversation
  /// taken up no more.
  [[nodiscard]] bool withdrawn() { return marks_.withdrawn(mark_); }

  /// The prompt's translation; as one a Stop withdrew when one did.
  protocol::RequestTranslation translate(protocol::ProviderProtocol& translator, const std::string& method,
                                         const Json& params) {
    return marks_.take(mark_, [&](bool withdrawn) {
      return withdrawn ? translator.translate_withdrawn(method, params) : translator.translate_request(method, params);
    });
  }

 private:
  PromptMarks& marks_;
  std::uint64_t mark_;
};

// Sends the forwarded request under a fresh id and waits for its response,
// or answers with its early result once the text is queued. A held prompt
// answers with its early result at once and is written by a task of its
// own, which takes over `conversation`. The request goes to the process of
// `target` when one is given, else to the one now in the slot; its waiting
// entry is stamped with that process, also told to `queued_for`.
awaitable<Result<Json>> forward_request(ProviderHub& hub, SenderSlot& slot, AgentKind kind, std::string method,
                                        Json params, protocol::RequestTranslation::Forward forward,
                                        core::LockGuard* conversation = nullptr,
                                        std::optional<ProcessSender> target = std::nullopt,
                                        std::uint64_t* queued_for = nullptr) {
  const std::string id = hub.next_request_id(kind);
  if (!target) target = co_await current_sender(hub, slot, kind);
  const std::uint64_t process = target ? target->process : 0;
  if (queued_for != nullptr) *queued_for = process;
  auto [completion, answer] = core::make_oneshot<RequestOutcome>();
  {
    // The entry exists before any text leaves, so a response never arrives
    // ahead of it.
    auto pending = co_await hub.pending_requests.lock();
    pending->insert_or_assign(
        id, PendingProviderRequest{std::move(method), std::move(params), std::move(completion), kind, process});
  }
  Json message = outgoing_message(kind, Json(id), std::move(forward.method), std::move(forward.params));
  if (forward.held && forward.early) {
    {
      auto map = co_await hub.held_prompts.lock();
      map->insert_or_assign(held_prompt_key(kind, forward.held->thread_id), id);
    }
    std::optional<core::LockGuard> kept;
    if (conversation != nullptr) kept.emplace(std::move(*conversation));
    target.reset();  // written later, to the process then in the slot
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                          write_when_released(hub, slot, kind, id, std::move(message), std::move(*forward.held),
                                              std::move(answer), std::move(kept)),
                          boost::asio::detached);
    co_return std::move(*forward.early);
  }
  auto sent = co_await queue_for(target, json::to_text(message));
  if (!sent) {
    if (forward.early) {
      // The page already holds the early result; the request stays as the
      // translator recorded it.
      (void)co_await take_pending_provider_request(hub, id);
    } else {
      co_await end_unanswered(hub, kind, id, sent.error());
    }
    co_return std::move(sent).take_error();
  }
  // An early result answers the page now; the entry stays so that the later
  // response still reaches the translator (and its notification the page).
  if (forward.early) co_return std::move(*forward.early);

  core::ReceiveStatus status = core::ReceiveStatus::closed;
  auto outcome = co_await answer.receive_for(hub.request_timeout(), &status);
  if (outcome) co_return std::move(*outcome);
  if (status == core::ReceiveStatus::timed_out) {
    std::string text = "Provider 请求超时";
    co_await end_unanswered(hub, kind, id, text);
    co_return Error{std::move(text)};
  }
  co_return Error{"Provider 请求被取消"};
}

awaitable<Result<Json>> send_translated(ProviderHub& hub, SenderSlot& slot, AgentKind kind, std::string method,
                                        Json params, core::LockGuard* conversation = nullptr,
                                        std::optional<ProcessSender> target = std::nullopt,
                                        MarkedPrompt* prompt = nullptr) {
  // Translation comes first and keeps what it changed in the translator even
  // when nothing can be sent (an ACP "turn/start" opens its turn here).
  protocol::ProviderProtocol& translator = hub.translator(kind);
  protocol::RequestTranslation translation =
      prompt != nullptr ? prompt->translate(translator, method, params) : translator.translate_request(method, params);

  if (auto* respond = std::get_if<protocol::RequestTranslation::Respond>(&translation.action)) {
    co_return std::move(respond->result);
  }
  if (auto* fail = std::get_if<protocol::RequestTranslation::Fail>(&translation.action)) {
    co_return Error{std::move(fail->text)};
  }
  if (auto* notify = std::get_if<protocol::RequestTranslation::Notify>(&translation.action)) {
    const Json message = outgoing_message(kind, nullptr, std::move(notify->method), std::move(notify->params));
    auto sent = co_await send_to_provider(slot, message);
    if (!sent) co_return std::move(sent).take_error();
    for (Json& answer : notify->answers) {
      if (takes_jsonrpc_member(kind)) answer["jsonrpc"] = "2.0";
      if (!co_await send_to_provider(slot, answer)) break;  // the runtime went: nothing waits any more
      // Settled by the notification: no longer listed as waiting for the user.
      const Json* id = member(answer, "id");
      if (id == nullptr) continue;
      auto stored = co_await hub.server_requests.lock();
      stored->erase(server_request_key(kind, *id));
    }
    co_return std::move(notify->result);
  }

  auto forward = std::get<protocol::RequestTranslation::Forward>(std::move(translation.action));
  co_return co_await forward_request(hub, slot, kind, std::move(method), std::move(params), std::move(forward),
                                     conversation, std::move(target));
}

// Codex requests that run a turn in a conversation: the process they go to
// must hold it.
bool runs_codex_turn(std::string_view method) {
  return method == "turn/start" || method == "review/start" || method == "thread/compact/start";
}

// The conversation of a Codex request that takes turns with the others of
// its conversation: one that runs a turn, and the page's resume, which a
// turn that comes meanwhile waits for.
std::optional<std::string> codex_conversation_of(std::string_view method, const Json& params) {
  if (!runs_codex_turn(method) && method != "thread/resume") return std::nullopt;
  const auto thread_id = member_str(params, "threadId");
  if (!thread_id || thread_id->empty()) return std::nullopt;
  return std::string(*thread_id);
}

// Has the Codex process now in the slot hold `thread_id`, resuming it there
// first when another process took it up (or none here did): answers the
// sender of the process that holds it, to queue the turn on, nothing when
// no process runs, or the resume's failure. Called with the conversation's
// lock held. A relaunch between the resume and the turn has the new process
// resume it too.
awaitable<Result<std::optional<ProcessSender>>> take_codex_conversation_up(ProviderHub& hub, SenderSlot& slot,
                                                                           AgentKind kind,
                                                                           const std::string& thread_id) {
  std::optional<std::uint64_t> resumed_in;
  for (;;) {
    auto target = co_await current_sender(hub, slot, kind);
    // A resume whose answer named no conversation still lets the turn go:
    // the agent says what it makes of it.
    if (!target || hub.holders.holds(kind, thread_id, target->process) || resumed_in == target->process) {
      co_return target;
    }
    target.reset();
    Json params = hub.holders.resume_params(kind, thread_id);
    std::string method = "thread/resume";
    protocol::RequestTranslation::Forward resume{std::nullopt, params, method};
    std::uint64_t process = 0;
    auto resumed = co_await forward_request(hub, slot, kind, std::move(method), std::move(params), std::move(resume),
                                            nullptr, std::nullopt, &process);
    if (!resumed) co_return std::move(resumed).take_error();
    resumed_in = process;
  }
}

awaitable<Result<Json>> send_in_codex_conversation(ProviderHub& hub, SenderSlot& slot, AgentKind kind,
                                                   std::string method, Json params, const std::string& thread_id) {
  core::LockGuard held = co_await hub.conversations.lock(kind, thread_id);
  std::optional<ProcessSender> target;
  if (runs_codex_turn(method)) {
    auto taken_up = co_await take_codex_conversation_up(hub, slot, kind, thread_id);
    if (!taken_up) co_return std::move(taken_up).take_error();
    target = std::move(taken_up).value();
  }
  // Held until the answer: a turn that comes meanwhile goes after it.
  co_return co_await send_translated(hub, slot, kind, std::move(method), std::move(params), &held, std::move(target));
}

}  // namespace

awaitable<Result<Json>> send_provider_rpc(ProviderHub& hub, SenderSlot& slot, AgentKind kind, std::string method,
                                          Json params, std::optional<RequestOrder> order) {
  if (kind == AgentKind::codex) {
    if (auto thread_id = codex_conversation_of(method, params)) {
      co_return co_await send_in_codex_conversation(hub, slot, kind, std::move(method), std::move(params), *thread_id);
    }
  }
  protocol::ProviderProtocol& translator = hub.translator(kind);
  const std::optional<std::string> conversation = translator.conversation_of(method, params);
  if (!conversation) co_return co_await send_translated(hub, slot, kind, std::move(method), std::move(params));
  if (method == kStopMethod) {
    // A Stop of a prompt not written yet (on its way, or held back after a
    // load) ends it here: waiting for the conversation would wait for that
    // very prompt.
    auto withdrawn =
        hub.prompt_marks.stop(kind, *conversation, order, [&] { return translator.withdraw_prompt(method, params); });
    if (withdrawn) {
      co_await drop_held_prompt(hub, kind, *conversation);
      co_return std::move(*withdrawn);
    }
  }
  std::optional<MarkedPrompt> prompt;
  if (method == kPromptMethod) prompt.emplace(hub.prompt_marks, kind, *conversation, order);
  // Held until the request's text is queued (and, for a request that waits,
  // until its answer; for a prompt held back after a load, until it is
  // written): a prompt that comes while its conversation is loaded goes
  // after the load, never into the middle of its replay.
  core::LockGuard held = co_await hub.conversations.lock(kind, *conversation);
  if (method == kStopMethod && order) {
    // A Stop the page numbered goes to the agent only to stop a prompt of
    // its conversation sent before it that the agent has: never one sent
    // after it, and not once the turn has ended (the page's Stop of a turn
    // whose prompt it withdrew comes after that turn's end).
    if (hub.prompt_marks.handed_on_after(kind, *conversation, *order)) co_return Json::object();
    if (auto settled = translator.settle_stop(params)) co_return std::move(*settled);
  }
  // A prompt a Stop withdrew meanwhile is answered as withdrawn: nothing of
  // it goes to the agent, not even the take-up of its conversation.
  std::optional<protocol::ProviderProtocol::Attach> attach;
  if (!prompt || !prompt->withdrawn()) attach = translator.attach_request(method, *conversation);
  if (attach) {
    protocol::RequestTranslation::Forward load{std::nullopt, std::move(attach->params), std::move(attach->method)};
    std::string attach_method(protocol::ProviderProtocol::kAttachMethod);
    Json attach_params = {{"threadId", *conversation}};
    auto attached =
        co_await forward_request(hub, slot, kind, std::move(attach_method), std::move(attach_params), std::move(load));
    if (!attached) co_return std::move(attached).take_error();
  }
  co_return co_await send_translated(hub, slot, kind, std::move(method), std::move(params), &held, std::nullopt,
                                     prompt ? &*prompt : nullptr);
}

}  // namespace quellmar::agents

namespace quellmar::agents {

awaitable<DeviceRequestOutcome> send_device_request(ProviderHub& hub, SenderSlot& slot, AgentKind kind,
                                                    const Json& message, std::string text) {
  const auto method = member_str(message, "method");
  const Json* id = member(message, "id");
  const Json* params = member(message, "params");
  const Json none = Json::object();
  const Json& given = params != nullptr && params->is_object() ? *params : none;
  std::optional<core::LockGuard> conversation;
  std::optional<ProcessSender> target;
  if (kind == AgentKind::codex && method && runs_codex_turn(*method)) {
    if (auto thread_id = codex_conversation_of(*method, given)) {
      conversation.emplace(co_await hub.conversations.lock(kind, *thread_id));
      auto taken_up = co_await take_codex_conversation_up(hub, slot, kind, *thread_id);
      if (!taken_up) {
        // The device's request is answered with the resume's failure, as
        // the page's is; the agent never sees it.
        Json error = {{"code", kConversationNotTakenUp}, {"message", taken_up.error()}};
        co_return DeviceRequestOutcome{Result<void>{}, std::move(error)};
      }
      target = std::move(taken_up).value();
    }
  }
  if (!target) target = co_await current_sender(hub, slot, kind);
  if (kind == AgentKind::codex && method && id != nullptr && target) {
    hub.holders.device_request_queued(kind, *id, std::string(*method), given, target->process);
  }
  // Queued before the conversation's lock goes: the turn is the next thing
  // of its conversation the agent reads.
  Result<void> queued = co_await queue_for(target, std::move(text));
  co_return DeviceRequestOutcome{std::move(queued), std::nullopt};
}

}  // namespace quellmar::agents
