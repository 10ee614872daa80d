#pragma once
// The page's calls as they arrive from the web view: one JSON message
// {"cmd": name, "args": object} (or {"cmd": name, "bytes": true} for a raw
// byte payload), checked against the access list and handed to the
// application's dispatcher or to an add-on operation of the shell. Every call
// is answered exactly once.

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "shell/access.hpp"
#include "shell/command_args.hpp"

namespace quellmar::shell {

/// How a call is answered: ok with the result as JSON text, or not ok with
/// the error text. The same shape as the dispatcher's Reply.
using CallReply = std::function<void(bool ok, std::string payload)>;

struct PageCall {
  std::string cmd;
  Json args = Json::object();
  bool bytes = false;
  /// An argument holding a member given twice: the command refuses it when
  /// it reads it, like any argument of the wrong shape.
  ArgumentRefusals refused;
};

/// Reads one message of the page, all of it. Anything but an object with a
/// non-empty text "cmd" is refused with a text naming what is wrong, and so
/// is a member given twice outside the arguments.
[[nodiscard]] Result<PageCall> parse_page_message(std::string_view json_text);

/// The one text the web view receives as the answer of a call:
/// {"ok":true,"value":<result>} or {"ok":false,"error":"<text>"}.
/// `payload` of a success must be JSON text (the dispatcher's serialisers
/// make it); it is copied in without being parsed again.
[[nodiscard]] std::string encode_reply(bool ok, std::string_view payload);

class CommandRouter {
 public:
  /// The application's dispatcher: false, without answering, for an unknown name.
  using OwnCommands =
      std::function<bool(std::string_view name, Json args, CallReply reply, bool bytes, ArgumentRefusals refused)>;
  /// An add-on operation: its arguments and the command scopes of the grants
  /// that allowed the call.
  using Operation = std::function<void(const Json& args, const AccessDecision& access, CallReply reply)>;

  CommandRouter(const AccessTable& access, OwnCommands own);

  /// Add-ons the shell has (the others are granted but absent, and calls to
  /// them fail with "plugin {name} not found").
  void register_addon(std::string name);
  /// An operation of a registered add-on, by its full identifier.
  void add_operation(std::string identifier, Operation operation);

  /// Handles one raw message of the page.
  void handle_message(std::string_view json_text, const CallSite& site, CallReply reply) const;
  void handle(PageCall call, const CallSite& site, CallReply reply) const;

 private:
  const AccessTable& access_;
  OwnCommands own_;
  std::set<std::string, std::less<>> addons_;
  std::map<std::string, Operation, std::less<>> operations_;
};

}  // namespace quellmar::shell
