/*
 * Tests the path from a command name and JSON arguments to exactly one answer. The dispatcher
 * looks the name up in its table and reads the arguments by key, then runs a synchronous or
 * asynchronous body and passes success or an error text to the callback. An unknown name is the
 * exception: invoke returns false and the callback stays untouched. Some tests bind their own
 * coroutine in place of a command's body, to control timing or to throw.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>

#include "support/dispatch_harness.hpp"

using namespace quellmar;
using quellmar::testing::DispatchHarness;

namespace {

// One failing call: the command, the arguments it gets and the exact error text expected back.
struct ArgCase {
  const char* command;
  Json args;
  const char* expected_error;
};

TEST(Dispatcher, argument_failures_are_rejected_with_the_dispatcher_texts) {
  DispatchHarness h;
  // Three kinds of failure appear: a missing key, a value of the wrong type and an unknown enum
  // name. Each has its own wording. In the log_frontend_error row context is missing and errorName
  // has the wrong type, and the text names context because that key is read first.
  const ArgCase cases[] = {
      {"provider_request",
       {{"provider", "codex"}, {"params", Json::object()}},
       "command provider_request missing required key method"},
      {"provider_request",
       {{"provider", "codex"}, {"method", "thread/start"}},
       "command provider_request missing required key params"},
      {"write_clipboard_text",
       {{"text", 5}},
       "invalid args `text` for command `write_clipboard_text`: invalid type: integer `5`, expected a string"},
      {"write_clipboard_text",
       {{"text", nullptr}},
       "invalid args `text` for command `write_clipboard_text`: invalid type: null, expected a string"},
      {"provider_disconnect",
       {{"provider", "Codex"}},
       "invalid args `provider` for command `provider_disconnect`: unknown variant `Codex`, expected one of "
       "`codex`, `cursor`, `grok`"},
      // Keys are read in the table's order and the first failure wins.
      {"log_frontend_error", {{"errorName", 1}}, "command log_frontend_error missing required key context"},
      {"provider_connect",
       {{"config", "x"}},
       "invalid args `config` for command `provider_connect`: invalid type: string \"x\", expected struct "
       "ProviderConnectConfig"},
  };
  // The trace adds the command name to a failure, since all rows share the same checks.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto answer = h.call(c.command, c.args);
    ASSERT_TRUE(answer.answered);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.payload, c.expected_error);
  }
}

TEST(Dispatcher, a_bytes_payload_is_refused_for_the_first_key) {
  DispatchHarness h;
  std::promise<std::string> got;
  // invoke returns true because the command exists and will be answered, although the answer is a
  // failure. Its return value tells whether the name was found, not whether the call worked.
  ASSERT_TRUE(h.dispatcher.invoke(
      "write_clipboard_text", Json(), [&](bool, std::string p) { got.set_value(p); },
      /*bytes_payload=*/true));
  EXPECT_EQ(got.get_future().get(),
            "command write_clipboard_text expected a value for key text but the IPC call used a bytes payload");
}

TEST(Dispatcher, unknown_and_case_different_names_are_not_handled) {
  DispatchHarness h;
  // Names have to match exactly: another letter case, a trailing space and the empty name all
  // count as unknown.
  for (const char* name : {"no_such_command", "Get_Platform_Info", "get_platform_info ", ""}) {
    bool answered = false;
    EXPECT_FALSE(h.dispatcher.invoke(name, Json::object(), [&](bool, std::string) { answered = true; })) << name;
    EXPECT_FALSE(answered);
  }
  // The text for an unknown command is made by a separate function, since the dispatcher gives no
  // answer of its own in that case.
  EXPECT_EQ(shell::command_not_found("nope"), "Command nope not found");
}

TEST(Dispatcher, optional_null_and_absent_keys_and_stray_keys_are_no_error) {
  DispatchHarness h;
  // With no agent running, start_gateway's body refuses with its own text,
  // which shows the arguments passed extraction.
  auto answer = h.call("start_gateway", {{"port", nullptr}, {"stray", true}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.payload, "请先连接 Codex、Cursor 或 Grok");
  auto info = h.call("get_platform_info", {{"unexpected", 1}});
  EXPECT_TRUE(info.ok);
}

TEST(Dispatcher, the_table_holds_every_command_once_and_the_six_shell_commands_run_synchronously) {
  auto table = shell::command_table();
  std::set<std::string_view> names;
  std::set<std::string_view> sync;
  for (const auto& c : table) {
    // insert reports false in second when the name is already in the set, which is how a duplicate
    // entry shows up.
    EXPECT_TRUE(names.insert(c.name).second) << c.name << " is listed twice";
    if (c.sync) sync.insert(c.name);
  }
  const std::set<std::string_view> shell_commands = {"get_platform_info",    "get_provider_catalog",
                                                     "write_clipboard_text", "log_frontend_error",
                                                     "quit_quellmar",        "restart_quellmar"};
  // Comparing whole sets catches both directions: a shell command that lost its sync flag and
  // another command that gained one.
  EXPECT_EQ(sync, shell_commands);
}

TEST(Dispatcher, concurrent_asynchronous_calls_are_each_answered_once_with_their_own_result) {
  DispatchHarness h;
  std::atomic<int> bodies{0};
  // Takes the place of the real provider_request body, so no provider is needed and the delay
  // depends on the method name alone.
  h.dispatcher.bind_async("provider_request", [&](shell::CommandArgs args) -> awaitable<Result<OrderedJson>> {
    std::string method;
    if (!args.required("method", method)) co_return args.failure();
    ++bodies;
    // The first call finishes last, so answers cross.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    std::chrono::milliseconds(method == "slow" ? 200 : 10));
    co_await timer.async_wait(use_awaitable);
    // Returns the method it was given, which lets the caller see whether an answer belongs to its
    // own call.
    co_return OrderedJson{{"method", method}};
  });
  std::atomic<int> answers{0};
  std::promise<std::string> slow, fast;
  auto invoke = [&](const char* method, std::promise<std::string>& out) {
    h.dispatcher.invoke("provider_request", {{"provider", "codex"}, {"method", method}, {"params", nullptr}},
                        [&](bool ok, std::string payload) {
                          // Counted before the promise is set, so both increments have happened
                          // once the two futures below are ready.
                          ++answers;
                          out.set_value(ok ? payload : "error: " + payload);
                        });
  };
  // Slow starts first and waits 200 ms while fast waits 10, so fast answers first. Results handed
  // out in call order would be swapped and fail the checks.
  invoke("slow", slow);
  invoke("fast", fast);
  EXPECT_EQ(fast.get_future().get(), R"({"method":"fast"})");
  EXPECT_EQ(slow.get_future().get(), R"({"method":"slow"})");
  // Leaves time for a wrong second answer to arrive before the counts are read.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(answers.load(), 2);
  EXPECT_EQ(bodies.load(), 2);
}

TEST(Dispatcher, a_body_that_throws_still_answers_once) {
  DispatchHarness h;
  h.dispatcher.bind_async("get_runtime_status", [](shell::CommandArgs) -> awaitable<Result<OrderedJson>> {
    throw std::runtime_error("boom");
    // Never reached, but it makes the lambda a coroutine. Without it the exception would leave the
    // plain call itself and not surface when the awaitable runs.
    co_return OrderedJson();
  });
  auto answer = h.call("get_runtime_status");
  EXPECT_FALSE(answer.ok);
  // The exception's what() text becomes the error payload unchanged.
  EXPECT_EQ(answer.payload, "boom");
}

}  // namespace
