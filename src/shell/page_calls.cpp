#include "shell/page_calls.hpp"

#include <utility>

namespace quellmar::shell {

Result<PageCall> parse_page_message(std::string_view json_text) {
  json::ParseOptions strict;
  strict.refuse_duplicates = true;
  json::DuplicateMember duplicate;
  auto parsed = json::parse(json_text, strict, &duplicate);
  // A member given twice inside an argument is that argument's fault, which
  // the command reports when it reads it; the rest of the call stands.
  ArgumentRefusals refused;
  const bool in_argument = !parsed && !duplicate.key.empty() && !duplicate.path.empty() && duplicate.path[0] == "args";
  if (in_argument) {
    refused.emplace(duplicate.path.size() > 1 ? duplicate.path[1] : duplicate.key,
                    "duplicate field `" + duplicate.key + "`");
    parsed = json::parse(json_text);
  }
  if (!parsed) return Error{"invalid command message: " + parsed.error()};
  const Json& message = *parsed;
  if (!message.is_object()) return Error{"invalid command message: expected an object with a `cmd` text"};
  const auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) {
    return Error{"invalid command message: expected an object with a `cmd` text"};
  }
  PageCall call;
  call.cmd = cmd->get<std::string>();
  const auto bytes = message.find("bytes");
  call.bytes = bytes != message.end() && bytes->is_boolean() && bytes->get<bool>();
  if (const auto args = message.find("args"); args != message.end() && !call.bytes) call.args = *args;
  if (call.bytes) call.args = nullptr;
  if (!call.bytes) call.refused = std::move(refused);
  return call;
}

std::string encode_reply(bool ok, std::string_view payload) {
  if (ok) {
    // Results are JSON text from our own serialisers (or a body's own
    // writer): they go through as they are, never parsed again.
    std::string out = R"({"ok":true,"value":)";
    out += payload;
    out += '}';
    return out;
  }
  return json::to_text(Json{{"ok", false}, {"error", std::string(payload)}});
}

CommandRouter::CommandRouter(const AccessTable& access, OwnCommands own) : access_(access), own_(std::move(own)) {}

void CommandRouter::register_addon(std::string name) { addons_.insert(std::move(name)); }

void CommandRouter::add_operation(std::string identifier, Operation operation) {
  operations_.insert_or_assign(std::move(identifier), std::move(operation));
}

void CommandRouter::handle_message(std::string_view json_text, const CallSite& site, CallReply reply) const {
  auto call = parse_page_message(json_text);
  if (!call) {
    reply(false, call.error());
    return;
  }
  handle(std::move(call).value(), site, std::move(reply));
}

void CommandRouter::handle(PageCall call, const CallSite& site, CallReply reply) const {
  const auto decision = access_.decide(call.cmd, site);
  switch (decision.kind) {
    case AccessDecision::Kind::refused:
      reply(false, decision.error);
      return;
    case AccessDecision::Kind::own_command: {
      // The dispatcher takes the reply only when it knows the name; keep a
      // copy to answer the unknown name ourselves.
      auto copy = reply;
      if (!own_ || !own_(call.cmd, std::move(call.args), std::move(reply), call.bytes, std::move(call.refused))) {
        copy(false, command_not_found_text(call.cmd));
      }
      return;
    }
    case AccessDecision::Kind::addon_operation:
      break;
  }
  if (!addons_.contains(decision.addon)) {
    reply(false, plugin_not_found_text(decision.addon));
    return;
  }
  const auto op = operations_.find(call.cmd);
  if (op == operations_.end()) {
    reply(false, command_not_found_text(call.cmd));
    return;
  }
  op->second(call.args, decision, std::move(reply));
}

}  // namespace quellmar::shell
