#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "shell/page_calls.hpp"

namespace quellmar::shell {
namespace {

struct Answer {
  bool ok;
  std::string payload;
};

// Collects the answers a call gets; a call must be answered exactly once.
struct Replies {
  std::vector<Answer> answers;
  // The callback holds a pointer to this object, so the object must stay in place until its call
  // is answered.
  CallReply reply() {
    return [this](bool ok, std::string payload) { answers.push_back({ok, std::move(payload)}); };
  }
  const Answer& only() const {
    EXPECT_EQ(answers.size(), 1u);
    return answers.front();
  }
};

struct Router {
  std::vector<std::string> dispatched;
  CommandRouter router{AccessTable::application(),
                       [this](std::string_view name, Json args, CallReply reply, bool bytes, ArgumentRefusals) {
                         // Returning false leaves the reply untouched: the router then answers
                         // "not found" itself, and a reply here as well would make two answers.
                         if (name != "get_platform_info" && name != "echo") return false;
                         dispatched.push_back(std::string(name));
                         // Tested before the name, so an echo sent with bytes answers "bytes" and
                         // shows that the flag arrived.
                         if (bytes) {
                           reply(false, "bytes");
                         } else if (name == "echo") {
                           reply(true, json::to_text(args));
                         } else {
                           reply(true, R"({"os":"linux"})");
                         }
                         return true;
                       }};
  Router() {
    // in-app-browser is left out on purpose: a call to it must fail as an unknown plugin, not at
    // the access check.
    for (const char* addon : {"core", "dialog", "fs", "opener", "updater"}) router.register_addon(addon);
    router.add_operation("core:app:version",
                         [](const Json&, const AccessDecision&, CallReply r) { r(true, R"("1.1.0")"); });
  }
};

// The same window name with false, as in the remote call further down, is refused even for a
// command the dispatcher knows.
const CallSite kOwn{"main", true};

TEST(PageMessage, anything_but_an_object_with_a_command_name_is_refused) {
  using namespace std::string_literals;
  // Held as std::string because two samples contain a NUL: the s suffix keeps the bytes after it,
  // which a plain C string would cut off. The two rows of brackets have no comma between them and
  // form one deeply nested text.
  for (const std::string& text : std::vector<std::string>{
           "", "null", "42", "\"get_platform_info\"", "[]", "{}", R"({"cmd":""})", R"({"cmd":7})", R"({"cmd":null})",
           R"({"command":"x"})", "{\"cmd\":", "{\"cmd\":\"x\"}x", R"({"cmd":"echo","cmd":"get_platform_info"})",
           // The whole text counts: nothing may follow the message, not even after a NUL.
           "{\"cmd\":\"echo\"}\0{\"cmd\":\"x\"}"s, "{\"cmd\":\"echo\"}\0"s,
           "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["
           "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["}) {
    Router r;
    Replies replies;
    r.router.handle_message(text, kOwn, replies.reply());
    EXPECT_FALSE(replies.only().ok) << text;
    EXPECT_NE(replies.only().payload.find("invalid command message"), std::string::npos) << text;
    EXPECT_TRUE(r.dispatched.empty());
  }
}

TEST(PageMessage, a_member_given_twice_inside_an_argument_refuses_that_argument) {
  // The repeated k sits two levels down, yet the refusal names the top-level argument, config. The
  // message still parses, unlike one with cmd given twice.
  auto call = parse_page_message(R"({"cmd":"echo","args":{"text":"a","config":{"x":[{"k":1,"k":2}]}}})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->refused, (ArgumentRefusals{{"config", "duplicate field `k`"}}));
  EXPECT_EQ(call->args["text"], "a");
  auto twice = parse_page_message(R"({"cmd":"echo","args":{"text":"a","text":"b"}})");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->refused, (ArgumentRefusals{{"text", "duplicate field `text`"}}));

  // The error text takes its command name from here, not from the message, which said echo.
  // Reading text first shows that one refused argument leaves the others usable.
  CommandArgs args("provider_connect", call->args, false, call->refused);
  std::string text;
  EXPECT_TRUE(args.required("text", text));
  Json config;
  EXPECT_FALSE(args.required("config", config));
  EXPECT_EQ(args.error(), "invalid args `config` for command `provider_connect`: duplicate field `k`");
}

TEST(PageMessage, arguments_default_to_an_empty_object_and_bytes_are_flagged) {
  auto call = parse_page_message(R"({"cmd":"echo"})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->args, Json::object());
  auto bytes = parse_page_message(R"({"cmd":"echo","bytes":true})");
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(bytes->bytes);
}

TEST(CommandRouter, own_commands_reach_the_dispatcher_and_unknown_names_are_not_found) {
  Router r;
  Replies ok, unknown, cased;
  r.router.handle_message(R"({"cmd":"echo","args":{"text":"a","extra":1}})", kOwn, ok.reply());
  EXPECT_TRUE(ok.only().ok);
  // extra comes before text because echo writes the parsed arguments out again, not the original
  // text.
  EXPECT_EQ(ok.only().payload, R"({"extra":1,"text":"a"})");

  r.router.handle_message(R"({"cmd":"no_such_command"})", kOwn, unknown.reply());
  EXPECT_EQ(unknown.only().payload, "Command no_such_command not found");
  r.router.handle_message(R"({"cmd":"GET_PLATFORM_INFO"})", kOwn, cased.reply());
  EXPECT_EQ(cased.only().payload, "Command GET_PLATFORM_INFO not found");

  Replies bytes;
  r.router.handle_message(R"({"cmd":"echo","bytes":true})", kOwn, bytes.reply());
  EXPECT_EQ(bytes.only().payload, "bytes");
}

TEST(CommandRouter, addon_calls_are_checked_then_routed) {
  Router r;
  struct Case {
    const char* cmd;
    bool ok;
    const char* payload;
  };
  // The rows end at different stages: answered by an operation, refused by the access table, no
  // such plugin, and allowed but without an operation.
  const Case cases[] = {
      {"core:app:version", true, R"("1.1.0")"},
      {"core:window:set_progress_bar", false, "Command core:window:set_progress_bar not allowed by ACL"},
      {"fs:read_file", false, "Command fs:read_file not allowed by ACL"},
      {"in-app-browser:open", false, "plugin in-app-browser not found"},
      {"core:window:title", false, "Command core:window:title not found"},
  };
  for (const auto& c : cases) {
    Replies replies;
    r.router.handle_message(std::string(R"({"cmd":")") + c.cmd + R"("})", kOwn, replies.reply());
    EXPECT_EQ(replies.only().ok, c.ok) << c.cmd;
    EXPECT_EQ(replies.only().payload, c.payload) << c.cmd;
  }
  Replies remote;
  r.router.handle_message(R"({"cmd":"get_platform_info"})", {"main", false}, remote.reply());
  EXPECT_EQ(remote.only().payload, "Command get_platform_info not allowed by ACL");
  // One router served the whole table and the remote call, so this covers them all.
  EXPECT_TRUE(r.dispatched.empty());
}

TEST(ReplyEnvelope, carries_results_and_texts_the_page_can_always_read) {
  EXPECT_EQ(encode_reply(true, "null"), R"({"ok":true,"value":null})");
  EXPECT_EQ(encode_reply(true, R"({"a":[1,"</script>"]})"), R"({"ok":true,"value":{"a":[1,"</script>"]}})");
  // A failure's payload is plain text and gets quoted and escaped, while a success's payload is
  // already JSON and is inserted as it stands.
  EXPECT_EQ(encode_reply(false, "无法写入系统剪贴板: \"x\"\n"),
            "{\"error\":\"无法写入系统剪贴板: \\\"x\\\"\\n\",\"ok\":false}");
  // A command's own JSON text goes through byte for byte.
  const std::string written = R"({"messages":[{"id":"a","text":"x\u003cy"}],"revision":7})";
  EXPECT_EQ(encode_reply(true, written), R"({"ok":true,"value":)" + written + "}");
  // Invalid UTF-8 in an error text is replaced, not thrown on.
  auto replaced = json::parse(encode_reply(false, "bad \xff"));
  ASSERT_TRUE(replaced);
  // The single byte FF comes back as the three bytes of U+FFFD, the replacement character.
  EXPECT_EQ((*replaced)["error"], "bad \xEF\xBF\xBD");
}

}  // namespace
}  // namespace quellmar::shell
