#include "agents/correlation.hpp"

#include <variant>

namespace quellmar::agents {

namespace {

bool takes_jsonrpc_member(AgentKind kind) { return kind != AgentKind::codex; }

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

// Sends the forwarded request under a fresh id and waits for its response,
// or answers with its early result once the text is queued.
awaitable<Result<Json>> forward_request(ProviderHub& hub, SenderSlot& slot, AgentKind kind, std::string method,
                                        Json params, protocol::RequestTranslation::Forward forward) {
  const std::string id = hub.next_request_id(kind);
  auto [completion, answer] = core::make_oneshot<RequestOutcome>();
  {
    // The entry exists before any text leaves, so a response never arrives
    // ahead of it.
    auto pending = co_await hub.pending_requests.lock();
    pending->insert_or_assign(
        id, PendingProviderRequest{std::move(method), std::move(params), std::move(completion), kind});
  }
  const Json message = outgoing_message(kind, Json(id), std::move(forward.method), std::move(forward.params));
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
                                        Json params) {
  // Translation comes first and keeps what it changed in the translator even
  // when nothing can be sent (an ACP "turn/start" opens its turn here).
  protocol::RequestTranslation translation = hub.translator(kind).translate_request(method, params);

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
  co_return co_await forward_request(hub, slot, kind, std::move(method), std::move(params), std::move(forward));
}

}  // namespace

awaitable<Result<Json>> send_provider_rpc(ProviderHub& hub, SenderSlot& slot, AgentKind kind, std::string method,
                                          Json params) {
  protocol::ProviderProtocol& translator = hub.translator(kind);
  const std::optional<std::string> conversation = translator.conversation_of(method, params);
  if (!conversation) co_return co_await send_translated(hub, slot, kind, std::move(method), std::move(params));
  // Held until the request's text is queued (and, for a request that waits,
  // until its answer): a prompt that comes while its conversation is loaded
  // goes after the load, never into the middle of its replay.
  core::LockGuard held = co_await hub.conversations.lock(kind, *conversation);
  if (auto attach = translator.attach_request(method, *conversation)) {
    protocol::RequestTranslation::Forward load{std::nullopt, std::move(attach->params), std::move(attach->method)};
    std::string attach_method(protocol::ProviderProtocol::kAttachMethod);
    Json attach_params = {{"threadId", *conversation}};
    auto attached =
        co_await forward_request(hub, slot, kind, std::move(attach_method), std::move(attach_params), std::move(load));
    if (!attached) co_return std::move(attached).take_error();
  }
  co_return co_await send_translated(hub, slot, kind, std::move(method), std::move(params));
}

}  // namespace quellmar::agents
