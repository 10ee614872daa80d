// Temporary stand-in for the ACP translator until it is part of the build:
// it covers only the handshake, session creation, cancellation, this
// application's own methods and permission requests, in the same shapes as
// the real translator. Replace this file with the real factory:
//
//   std::unique_ptr<ProviderProtocol> make_acp_translator(ProviderKind kind) {
//     return std::make_unique<AcpTranslator>(kind);
//   }

#include <mutex>
#include <unordered_map>

#include "agents/hub.hpp"
#include "core/clock.hpp"
#include "provider/json_helpers.hpp"

namespace quellmar::agents {

namespace {

// Thread ids on the page's side are the agent's own session ids, passed through unchanged, so no
// mapping is kept. The only state is the options of permission requests that have not been
// forgotten yet.
class StandInAcpTranslator final : public ProviderProtocol {
 public:
  explicit StandInAcpTranslator(ProviderKind kind) : kind_(kind) {}

  // Picks the action by method name: forward to the agent, notify it, or fail with a text for the
  // user. A method no branch knows fails here and is not sent on.
  RequestTranslation translate_request(std::string method, Json params) override {
    const std::string id(provider_id(kind_));
    if (method == id + "/initialize") return forward("initialize", std::move(params));
    if (method == id + "/authenticate") return forward("authenticate", std::move(params));
    if (method == "thread/start") {
      const auto cwd = member_str(params, "cwd");
      // A missing and an empty cwd are refused alike, before anything goes to the agent.
      if (!cwd || cwd->empty()) return {RequestTranslation::Fail{display() + " 会话需要工作目录"}};
      return forward("session/new", Json{{"cwd", *cwd}, {"mcpServers", Json::array()}});
    }
    if (method == "turn/interrupt") {
      const auto thread = member_str(params, "threadId");
      if (!thread) return {RequestTranslation::Fail{"ACP 参数缺少 threadId"}};
      return {RequestTranslation::Notify{Json{{"sessionId", *thread}}, Json::object(), "session/cancel"}};
    }
    if (method.starts_with("quellmar/")) return forward(std::move(method), std::move(params));
    return {RequestTranslation::Fail{display() + " ACP 暂不支持 " + method}};
  }

  // `method` is the page's name for the request, so the answer to session/new arrives here as
  // thread/start. A sessionId of "s1" becomes {"thread":{"id":"s1"}}; answers to other methods
  // pass unchanged.
  TranslatedResponse translate_response(const std::string& method, const Json&, ResponseOutcome outcome) override {
    if (method == "thread/start") {
      if (auto* error = std::get_if<std::string>(&outcome)) return {display() + " 创建会话失败: " + *error, {}};
      const auto session = member_str(std::get<Json>(outcome), "sessionId");
      if (!session) return {std::string("ACP 参数缺少 sessionId"), {}};
      return {Json{{"thread", {{"id", *session}}}}, {}};
    }
    return {std::move(outcome), std::nullopt};
  }

  // Only a permission request with id, params, sessionId and toolCall is translated; everything
  // else gives nullopt.
  std::optional<Json> translate_incoming(Json message) override {
    if (member_str(message, "method") != std::optional<std::string_view>("session/request_permission")) {
      return std::nullopt;
    }
    const Json* id = member(message, "id");
    const Json* params = member(message, "params");
    if (id == nullptr || params == nullptr) return std::nullopt;
    const auto session = member_str(*params, "sessionId");
    const Json* tool_call = member(*params, "toolCall");
    if (!session || tool_call == nullptr) return std::nullopt;
    const Json* options = member(*params, "options");
    {
      std::lock_guard lock(mutex_);
      // Stored before the request is returned, so translate_answer can find the agent's options by
      // the same id. A repeated id replaces the earlier options.
      pending_[value_to_text(*id)] = options != nullptr ? *options : Json::array();
    }
    const std::string reason(member_str(*tool_call, "title").value_or(display() + " 请求执行工具"));
    // The tool call's title serves as both reason and command, and itemId is null when the agent
    // gave no toolCallId.
    Json out = {{"threadId", *session},
                {"itemId", optional_value_clone(*tool_call, "toolCallId").value_or(Json(nullptr))},
                {"reason", reason},
                {"command", reason},
                {"startedAtMs", now_ms()}};
    return Json{{"id", *id}, {"method", "item/commandExecution/requestApproval"}, {"params", std::move(out)}};
  }

  // Turns the page's decision into one of the options the agent offered. An id without stored
  // options returns the answer as it came.
  Json translate_answer(const Json& id, Json answer) override {
    Json options;
    {
      std::lock_guard lock(mutex_);
      auto it = pending_.find(value_to_text(id));
      if (it == pending_.end()) return answer;
      // Copied so the search runs without the lock. The entry stays until forget_agent_request
      // erases it.
      options = it->second;
    }
    const bool accept = member_str(answer, "decision") == std::optional<std::string_view>("accept");
    // With options a (allow_once) and r (reject_once), "accept" selects a and "decline" selects r.
    // If the wanted kind was not offered, the outcome is cancelled.
    for (const Json& option : options) {
      if (member_str(option, "kind") == std::optional<std::string_view>(accept ? "allow_once" : "reject_once")) {
        return {{"outcome", {{"outcome", "selected"}, {"optionId", option.value("optionId", Json())}}}};
      }
    }
    return {{"outcome", {{"outcome", "cancelled"}}}};
  }

  void forget_agent_request(const Json& id) override {
    std::lock_guard lock(mutex_);
    pending_.erase(value_to_text(id));
  }

 private:
  static RequestTranslation forward(std::string method, Json params) {
    // Forward takes the params before the method, the reverse of this helper's arguments.
    return {RequestTranslation::Forward{std::nullopt, std::move(params), std::move(method)}};
  }
  std::string display() const { return std::string(provider_display_name(kind_)); }

  const ProviderKind kind_;
  // Guards pending_, the only member that changes after construction.
  std::mutex mutex_;
  std::unordered_map<std::string, Json> pending_;
};

}  // namespace

// acp_factory.cpp defines the same function, so a program can link only one of the two.
std::unique_ptr<ProviderProtocol> make_acp_translator(ProviderKind kind) {
  return std::make_unique<StandInAcpTranslator>(kind);
}

}  // namespace quellmar::agents
