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
  MarkedPrompt(PromptMarks& marks, AgentKind kind, std::string_view thread_id)
      : marks_(marks), mark_(marks.start(kind, thread_id)) {}
  ~MarkedPrompt() { marks_.forget(mark_); }
  MarkedPrompt(const MarkedPrompt&) = delete;
  MarkedPrompt& operator=(const MarkedPrompt&) = delete;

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
// own, which takes over `conversation`.
awaitable<Result<Json>> forward_request(ProviderHub& hub, SenderSlot& slot, AgentKind kind, std::string method,
                                        Json params, protocol::RequestTranslation::Forward forward,
                                        core::LockGuard* conversation = nullptr) {
  const std::string id = hub.next_request_id(kind);
  auto [completion, answer] = core::make_oneshot<RequestOutcome>();
  {
    // The entry exists before any text leaves, so a response never arrives
    // ahead of it.
    auto pending = co_await hub.pending_requests.lock();
    pending->insert_or_assign(
        id, PendingProviderRequest{std::move(method), std::move(params), std::move(completion), kind});
  }
  Json message = outgoing_message(kind, Json(id), std::move(forward.method), std::move(forward.params));
  if (forward.held && forward.early) {
    {
      auto map = co_await hub.held_prompts.lock();
      map->insert_or_assign(held_prompt_key(kind, forward.held->thread_id), id);
    }
    std::optional<core::LockGuard> kept;
    if (conversation != nullptr) kept.emplace(std::move(*conversation));
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                          write_when_released(hub, slot, kind, id, std::move(message), std::move(*forward.held),
                                              std::move(answer), std::move(kept)),
                          boost::asio::detached);
    co_return std::move(*forward.early);
  }
  auto sent = co_await send_to_provider(slot, message);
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
                                     conversation);
}

}  // namespace

awaitable<Result<Json>> send_provider_rpc(ProviderHub& hub, SenderSlot& slot, AgentKind kind, std::string method,
                                          Json params) {
  protocol::ProviderProtocol& translator = hub.translator(kind);
  const std::optional<std::string> conversation = translator.conversation_of(method, params);
  if (!conversation) co_return co_await send_translated(hub, slot, kind, std::move(method), std::move(params));
  if (method == kStopMethod) {
    // A Stop of a prompt not written yet (on its way, or held back after a
    // load) ends it here: waiting for the conversation would wait for that
    // very prompt.
    auto withdrawn =
        hub.prompt_marks.stop(kind, *conversation, [&] { return translator.withdraw_prompt(method, params); });
    if (withdrawn) {
      co_await drop_held_prompt(hub, kind, *conversation);
      co_return std::move(*withdrawn);
    }
  }
  std::optional<MarkedPrompt> prompt;
  if (method == kPromptMethod) prompt.emplace(hub.prompt_marks, kind, *conversation);
  // Held until the request's text is queued (and, for a request that waits,
  // until its answer; for a prompt held back after a load, until it is
  // written): a prompt that comes while its conversation is loaded goes
  // after the load, never into the middle of its replay.
  core::LockGuard held = co_await hub.conversations.lock(kind, *conversation);
  if (auto attach = translator.attach_request(method, *conversation)) {
    protocol::RequestTranslation::Forward load{std::nullopt, std::move(attach->params), std::move(attach->method)};
    std::string attach_method(protocol::ProviderProtocol::kAttachMethod);
    Json attach_params = {{"threadId", *conversation}};
    auto attached =
        co_await forward_request(hub, slot, kind, std::move(attach_method), std::move(attach_params), std::move(load));
    if (!attached) co_return std::move(attached).take_error();
  }
  co_return co_await send_translated(hub, slot, kind, std::move(method), std::move(params), &held,
                                     prompt ? &*prompt : nullptr);
}

}  // namespace quellmar::agents
