/*
 * Decides whether one agent message deserves a push notification and builds that notification.
 * push_decision first turns away messages by their method, then takes one of three branches: a
 * request for approval, the end of a turn, or an error. For approvals, approval_lines picks the
 * fields worth showing, with summary_text shortening each and push_distinct_text dropping repeats,
 * before the lines are joined into the body. Nothing is remembered between calls, so telling
 * repeated events apart rests on the key placed in each event.
 */
#include "agents/push_decision.hpp"

#include <algorithm>

#include "agents/text_summary.hpp"
#include "core/json.hpp"

namespace quellmar::agents {

namespace {

// Applied to each line of an approval and again to the joined body.
constexpr std::size_t kSummaryChars = 240;
constexpr std::size_t kErrorBodyChars = 180;

std::optional<std::string> string_member(const Json* object, std::string_view key) {
  if (object == nullptr) return std::nullopt;
  auto text = member_str(*object, key);
  return text ? std::optional<std::string>(std::string(*text)) : std::nullopt;
}

// The suffix also admits approval methods that approval_lines has no branch for; those get its
// last, general branch.
bool is_approval_method(std::string_view method) {
  return method.ends_with("/requestApproval") || method == "mcpServer/elicitation/request";
}

// Lines come in the order they are shown. An empty result makes push_decision use its general
// approval text.
std::vector<std::string> approval_lines(std::string_view method, const Json* params) {
  std::vector<std::string> lines;
  if (params == nullptr) return lines;
  auto summary = [&](std::string_view key) { return summary_text(member(*params, key)); };
  if (method == "item/commandExecution/requestApproval") {
    push_distinct_text(lines, summary("reason"));
    push_distinct_text(lines, summary("command"));
  } else if (method == "item/fileChange/requestApproval") {
    push_distinct_text(lines, summary("reason"));
    if (auto root = summary("grantRoot")) push_distinct_text(lines, "修改范围：" + *root);
  } else if (method == "item/permissions/requestApproval") {
    push_distinct_text(lines, summary("reason"));
    const Json* permissions = member(*params, "permissions");
    // Only the names are shown, whatever their values: {"fileSystem": {}, "network": null} gives
    // "请求权限：fileSystem、network".
    if (permissions != nullptr && permissions->is_object() && !permissions->empty()) {
      std::string names;
      for (const auto& [name, value] : permissions->items()) {
        if (!names.empty()) names += "、";
        names += name;
      }
      push_distinct_text(lines, "请求权限：" + names);
    }
  } else if (method == "mcpServer/elicitation/request") {
    push_distinct_text(lines, summary("message"));
    push_distinct_text(lines, summary("reason"));
    if (lines.empty()) push_distinct_text(lines, summary("serverName").value_or("MCP") + " 请求你的确认");
  } else {
    push_distinct_text(lines, summary("reason"));
    push_distinct_text(lines, summary("title"));
    push_distinct_text(lines, summary("command"));
    if (lines.empty()) {
      if (auto tool = summary("toolName")) push_distinct_text(lines, "请求使用 " + *tool);
    }
  }
  return lines;
}

// A "/requestApproval" method is actionable even without params. An elicitation is so only in mode
// "confirmation" with its schema absent or null; even an empty object as schema makes it false.
bool approval_actionable(std::string_view method, const Json* params) {
  if (method.ends_with("/requestApproval")) return true;
  if (params == nullptr) return false;
  const Json* schema = member(*params, "requestedSchema");
  return member_str(*params, "mode") == std::optional<std::string_view>("confirmation") &&
         (schema == nullptr || schema->is_null());
}

// The display name is part of the key, so changing it changes the keys of later events.
std::string key_text(std::string_view prefix, AgentKind kind, std::string_view rest) {
  return std::string(prefix) + std::string(agent_display_name(kind)) + ":" + std::string(rest);
}

}  // namespace

// Strings found in an array are joined with spaces before shortening, so ["git", "status"] reads
// "git status". Numbers, objects and other types give nothing.
std::optional<std::string> summary_text(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) return compact_text(value->get_ref<const std::string&>(), kSummaryChars);
  if (value->is_array()) {
    std::string joined;
    bool first = true;
    for (auto part : collect_string_values(*value)) {
      if (!first) joined.push_back(' ');
      first = false;
      joined.append(part);
    }
    return compact_text(joined, kSummaryChars);
  }
  return std::nullopt;
}

void push_distinct_text(std::vector<std::string>& lines, std::optional<std::string> text) {
  if (!text) return;
  if (std::find(lines.begin(), lines.end(), *text) != lines.end()) return;
  lines.push_back(std::move(*text));
}

std::optional<PushEvent> push_decision(AgentKind kind, const Json& message) {
  const auto method_view = member_str(message, "method");
  if (!method_view) return std::nullopt;
  // Most messages are none of these: they cost no more than this look.
  const bool approval = is_approval_method(*method_view) && member(message, "id") != nullptr;
  // A method needs both a place in this test and a branch below to produce a push. An approval
  // method without an id stops here.
  if (!approval && *method_view != "turn/completed" && *method_view != "error") return std::nullopt;
  const std::string method(*method_view);
  const Json* params = member(message, "params");
  // Params of another type count as absent, so the code below can look up members without checking
  // again.
  if (params != nullptr && !params->is_object()) params = nullptr;
  const std::string display(agent_display_name(kind));

  PushEvent event;
  event.kind = kind;
  event.thread_id = string_member(params, "threadId");
  event.turn_id = string_member(params, "turnId");

  const Json* id = member(message, "id");
  if (id != nullptr && is_approval_method(method)) {
    std::string body;
    const auto lines = approval_lines(method, params);
    if (!lines.empty()) {
      std::string joined;
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) joined.push_back('\n');
        joined += lines[i];
      }
      body = compact_text(joined, kSummaryChars).value_or("");
    }
    event.category = "approval";
    event.key = key_text("approval:", kind, json::to_text(*id));
    event.title = "新任务";
    event.body = body.empty() ? "需要你的确认" : body;
    event.request_id = *id;
    event.actionable = approval_actionable(method, params);
    return event;
  }

  if (method == "turn/completed") {
    if (params == nullptr) return std::nullopt;
    const Json* turn = member(*params, "turn");
    std::optional<std::string> turn_id = event.turn_id;
    // With threadId "t1" and turn.id "u9" but no turnId, the key ends in "u9"; "t1" would serve
    // only if the turn had no id either.
    if (!turn_id && turn != nullptr) turn_id = string_member(turn, "id");
    const std::optional<std::string> key_id = turn_id ? turn_id : event.thread_id;
    if (!key_id) return std::nullopt;
    // A missing status counts as completed, as does any value other than "interrupted" and
    // "failed".
    const std::string status(turn != nullptr ? member_str(*turn, "status").value_or("completed") : "completed");
    if (status == "interrupted") return std::nullopt;
    if (status == "failed") {
      event.category = "error";
      // The same prefix as in the error branch: an error naming turn "u9" and the failure of that
      // turn share one key.
      event.key = key_text("error:", kind, *key_id);
      event.title = "任务执行出错";
      event.body = display + " 任务执行失败";
    } else {
      event.category = "completed";
      event.key = key_text("completed:", kind, *key_id);
      event.title = "任务已完成";
      event.body = display + " 已完成当前任务";
    }
    return event;
  }

  if (method == "error") {
    std::string source = "任务执行失败";
    if (params != nullptr) {
      const Json* retry = member(*params, "willRetry");
      // Only a boolean true suppresses the push; the string "true" does not.
      if (retry != nullptr && retry->is_boolean() && retry->get<bool>()) return std::nullopt;
      const Json* error = member(*params, "error");
      if (auto text = error != nullptr ? member_str(*error, "message") : std::nullopt; text && !is_blank(*text)) {
        source = std::string(*text);
      }
    }
    // The message text is the last resort and enters the key uncut, so texts that differ only
    // beyond the body's limit still get different keys.
    const std::string key_id = event.turn_id ? *event.turn_id : event.thread_id ? *event.thread_id : source;
    event.category = "error";
    event.key = key_text("error:", kind, key_id);
    event.title = "任务执行出错";
    event.body = first_chars(source, kErrorBodyChars);
    return event;
  }
  return std::nullopt;
}

}  // namespace quellmar::agents
