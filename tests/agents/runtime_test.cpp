// Agent runtimes end to end with scripted agents as real child processes:
// the page's commands through the dispatcher, the agent's lines through the
// reader and pump, and the end of a runtime.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent_fixture.hpp"
#include "agents/correlation.hpp"
#include "core/text.hpp"
#include "protocol/acp_translator.hpp"

#include <fstream>
#include <future>
#include <thread>

#include <signal.h>
#include <sys/wait.h>

namespace quellmar::agents {
namespace {

using namespace std::chrono_literals;
using quellmar::testing::AgentTest;
using quellmar::testing::eventually;
using quellmar::testing::process_ended;
using quellmar::testing::read_lines;
using quellmar::testing::run_task;

// A script step is an object with one member, the action's name as key and its argument as value:
// step("exit", 3) gives {"exit":3}. A script is an array of these, run in order by the child
// process that start_agent launches. Steps that need a second member, such as "setsid" beside
// "spawn", are written out as objects or get it added afterwards.
Json step(std::string_view key, Json value) { return Json{{std::string(key), std::move(value)}}; }

/// A method each kind's translator forwards, and the method the agent sees.
struct KindCase {
  AgentKind kind;
  // The name the page uses. For the two ACP kinds it carries the kind as a prefix, which the
  // translator takes off before the agent sees it.
  const char* page_method;
  const char* agent_method;
};
// A row added here runs through each EveryKind test. Codex's row has the same name twice because
// its method names pass unchanged, while "cursor/initialize" has to arrive as plain "initialize".
const KindCase kKinds[] = {
    {AgentKind::codex, "thread/list", "thread/list"},
    {AgentKind::cursor, "cursor/initialize", "initialize"},
    {AgentKind::grok, "grok/initialize", "initialize"},
};

// gtest puts this text at the end of each test's name, so a failure reads ".../grok" rather than
// ".../2". gtest takes only letters, digits and underscores there, and the names must differ from
// each other.
std::string kind_name(const ::testing::TestParamInfo<KindCase>& info) {
  return std::string(agent_kind_id(info.param.kind));
}

// Runs its tests once for each row of kKinds. The row picks both the agent to start and the method
// to ask for, so a test body must not name a kind's methods itself.
class EveryKind : public AgentTest, public ::testing::WithParamInterface<KindCase> {
 protected:
  // The params member is filled in even when a test has none to send, because provider_request
  // refuses a call that lacks the key altogether.
  Json request_args(Json params = Json::object()) {
    return {{"provider", agent_kind_id(GetParam().kind)}, {"method", GetParam().page_method}, {"params", params}};
  }
};

TEST_P(EveryKind, a_request_is_answered_by_the_agent) {
  const auto [kind, page_method, agent_method] = GetParam();
  // "expect" holds the script until a message with that method arrives, and "reply" then answers
  // that same request. The agent therefore needs no knowledge of the id the hub chose.
  start_agent(kind, Json::array({step("expect", agent_method), step("reply", {{"answer", 42}})}));
  auto answer = call("provider_request", request_args({{"x", 1}}));
  ASSERT_TRUE(answer.ok) << answer.payload;
  EXPECT_EQ(Json::parse(answer.payload), (Json{{"answer", 42}}));

  auto sent = received(kind);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["method"], agent_method);
  EXPECT_EQ(sent[0]["params"], (Json{{"x", 1}}));
  // The id is made on this side, not by the page, and names the kind. Only the prefix is compared,
  // since the rest differs from request to request.
  EXPECT_TRUE(
      sent[0]["id"].get<std::string>().starts_with("quellmar-provider:" + std::string(agent_kind_id(kind)) + ":"));
  // Codex is sent its messages without a "jsonrpc" member, while the ACP agents must get one. The
  // same difference shows in the answers to agents' own requests further down.
  EXPECT_EQ(sent[0].contains("jsonrpc"), kind != AgentKind::codex);
  EXPECT_TRUE(messages(kind).empty());  // a consumed response is not an event
}

TEST_P(EveryKind, a_request_the_agent_never_answers_times_out) {
  // Shortened before the request is made, so that the test ends after 200 ms instead of the hub's
  // usual limit.
  h.state.provider_hub->set_request_timeout(200ms);
  // An agent with an empty script stays up and says nothing. Had it exited, the request would fail
  // with the exit text and not with the timeout.
  start_agent(GetParam().kind, Json::array());
  auto answer = call("provider_request", request_args());
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.payload, "Provider 请求超时");
}

TEST_P(EveryKind, an_agent_that_exits_mid_request_fails_it_with_its_exit_text) {
  const auto kind = GetParam().kind;
  // The "expect" before the "exit" makes sure that the request has reached the agent and is
  // waiting when the process ends. An earlier exit could meet the request before it was sent and
  // give a different error.
  start_agent(kind, Json::array({step("expect", GetParam().agent_method), step("exit", 1)}));
  auto answer = call("provider_request", request_args());
  EXPECT_EQ(answer.payload, runtime_exit_text(kind));
  // The failed answer can arrive before the runtime has finished its own end, so the test waits
  // for the exit event before it looks at the status.
  ASSERT_TRUE(wait_events("codex-runtime-exited", 1));
  EXPECT_EQ(events(provider_status_event(kind)), std::vector<Json>{"disconnected"});
  // The status sits behind an asynchronous lock, so it is read inside a coroutine on the runtime.
  // The record is copied out while the lock is held, and the checks below work on the copy.
  auto status = run_task(h.runtime, [&]() -> awaitable<RuntimeStatus> {
    co_return *co_await h.state.provider_runtimes[kind].status->lock();
  }());
  EXPECT_FALSE(status.running);
  EXPECT_TRUE(status.pid.has_value());  // the rest of the record stays
  // A request made after the end is refused as not connected. That differs from the exit text,
  // which goes to requests that were already waiting when the agent ended.
  EXPECT_EQ(call("provider_request", request_args()).payload, "Provider 尚未连接");
}

// Three tests for three kinds give nine cases.
INSTANTIATE_TEST_SUITE_P(Kinds, EveryKind, ::testing::ValuesIn(kKinds), kind_name);

TEST_F(AgentTest, an_agent_request_is_answered_with_its_own_id_for_codex) {
  // One id is a number and the other a string, because the answer has to carry the id back in the
  // type the agent used.
  start_agent(AgentKind::codex,
              Json::array({step("send", {{"id", 7},
                                         {"method", "item/commandExecution/requestApproval"},
                                         {"params", {{"threadId", "t"}, {"startedAtMs", 5}}}}),
                           step("send", {{"id", "s-1"}, {"method", "item/tool/requestUserInput"}, {"params", {}}})}));
  ASSERT_TRUE(wait_events("provider-message-codex", 2));
  // The list is in order of start time, not of arrival: request 7 came first, but its startedAtMs
  // of 5 puts it behind the request that has none.
  auto pending = Json::parse(call("provider_pending_requests", {{"provider", "codex"}}).payload);
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0]["id"], "s-1");  // no startedAtMs sorts first
  EXPECT_EQ(pending[1]["id"], 7);

  EXPECT_TRUE(call("provider_respond", {{"provider", "codex"}, {"id", 7}, {"result", {{"decision", "accept"}}}}).ok);
  EXPECT_TRUE(
      call("provider_respond", {{"provider", "codex"}, {"id", "s-1"}, {"result", {{"answers", Json::object()}}}}).ok);
  ASSERT_TRUE(wait_received(AgentKind::codex, 2));
  auto sent = received(AgentKind::codex);
  // Comparing the whole text shows two things at once: the number 7 goes back without quotes, and
  // no "jsonrpc" member is added for Codex.
  EXPECT_EQ(sent[0].dump(), R"({"id":7,"result":{"decision":"accept"}})");
  EXPECT_EQ(sent[1].dump(), R"({"id":"s-1","result":{"answers":{}}})");
  // An answered request leaves the list, so a page that asks again is not shown an approval that
  // was already given.
  EXPECT_EQ(Json::parse(call("provider_pending_requests", {{"provider", "codex"}}).payload), Json::array());
}

// An ACP agent's permission request, in the shape both ACP agents send.
Json permission_request(Json id) {
  // The options matter to the tests that answer: the page only says "accept", and the translator
  // has to find the option that allows, here the one with the id "yes". The tool call's kind,
  // "execute", is what makes the page see a command approval.
  return {{"jsonrpc", "2.0"},
          {"id", std::move(id)},
          {"method", "session/request_permission"},
          {"params",
           {{"sessionId", "s1"},
            {"toolCall", {{"toolCallId", "tc1"}, {"title", "Run ls"}, {"kind", "execute"}}},
            {"options", Json::array({{{"optionId", "yes"}, {"kind", "allow_once"}, {"name", "Allow"}},
                                     {{"optionId", "no"}, {"kind", "reject_once"}, {"name", "Reject"}}})}}}};
}

// The parameter is the agent kind itself. The helpers share one session id, "s1", which the page
// uses as its thread id, so a script has to open that session before a test can work with it.
class AcpKind : public AgentTest, public ::testing::WithParamInterface<AgentKind> {
 protected:
  /// An agent that opens session "s1", then asks for permission under `id`,
  /// then `more` steps.
  void start_asking_agent(Json id, Json more = Json::array()) {
    // The session comes before the permission request because a request about a session this side
    // never opened is refused at once and would not reach the page.
    Json steps = Json::array({step("expect", "session/new"), step("reply", {{"sessionId", "s1"}}),
                              step("send", permission_request(std::move(id)))});
    for (auto& s : more) steps.push_back(s);
    start_agent(GetParam(), std::move(steps));
  }
  std::string kind() const { return std::string(agent_kind_id(GetParam())); }
  // The page's "thread/start" arrives at the agent as "session/new", so this works only with a
  // script that expects and answers that. ASSERT_TRUE returns from this helper alone, and the test
  // that called it goes on.
  void open_session() {
    auto session =
        call("provider_request", {{"provider", kind()}, {"method", "thread/start"}, {"params", {{"cwd", "/tmp"}}}});
    ASSERT_TRUE(session.ok) << session.payload;
  }
  /// Asks for a turn of "go" in session "s1".
  auto start_turn() {
    // The call is answered while the prompt is still open: the scripts used with it never reply to
    // "session/prompt", yet the answer already holds the new turn's id.
    return call("provider_request",
                {{"provider", kind()},
                 {"method", "turn/start"},
                 {"params", {{"threadId", "s1"}, {"input", Json::parse(R"([{"type":"text","text":"go"}])")}}}});
  }
  /// Ends the agent with `command` while a turn waits for an approval: the
  /// turn ends failed with `reason`, the approval is resolved, the
  /// conversation is idle.
  void end_mid_turn(const std::string& command, const Json& args, const std::string& reason) {
    // The script stops after the approval request 9 and never replies to the prompt. When
    // `command` runs, both the turn and the approval are therefore still open.
    start_agent(GetParam(), Json::array({step("expect", "session/new"), step("reply", {{"sessionId", "s1"}}),
                                         step("expect", "session/prompt"), step("send", permission_request(9))}));
    open_session();
    auto started = start_turn();
    ASSERT_TRUE(started.ok) << started.payload;
    const std::string turn_id = Json::parse(started.payload)["turn"]["id"];
    // Waiting until the approval is the last message matters for the count taken next: all that
    // the page gets before the end is then below `before`, and the first message from the end is
    // shown[before].
    ASSERT_TRUE(eventually([&] { return !messages(GetParam()).empty() && messages(GetParam()).back()["id"] == 9; }));
    const std::size_t before = messages(GetParam()).size();

    // There is no wait after this call: the command must have sent the page its closing messages
    // by the time it returns.
    ASSERT_TRUE(call(command, args).ok);
    const std::vector<Json> shown = messages(GetParam());
    // The end of the turn has to come first and the resolved approval last. Other messages may
    // stand between them, so this is a lower bound and not an exact count.
    ASSERT_GE(shown.size(), before + 2);
    const Json& ended = shown[before];
    EXPECT_EQ(ended["method"], "turn/completed");
    EXPECT_EQ(ended["params"]["threadId"], "s1");
    EXPECT_EQ(ended["params"]["turn"]["id"], turn_id);
    EXPECT_EQ(ended["params"]["turn"]["status"], "failed");
    EXPECT_EQ(ended["params"]["turn"]["error"]["message"], reason);
    EXPECT_EQ(shown.back(),
              Json::parse(R"({"method":"serverRequest/resolved","params":{"threadId":"s1","requestId":9}})"));
    EXPECT_EQ(Json::parse(call("provider_pending_requests", {{"provider", kind()}}).payload), Json::array());
    // The agent is gone by now, so this read has to be answered from what the translator remembers
    // of the conversation.
    auto read =
        call("provider_request", {{"provider", kind()}, {"method", "thread/read"}, {"params", {{"threadId", "s1"}}}});
    ASSERT_TRUE(read.ok) << read.payload;
    EXPECT_EQ(Json::parse(read.payload)["thread"]["status"]["type"], "idle");
  }
};

TEST_P(AcpKind, a_permission_request_is_answered_through_the_translator_with_its_own_id) {
  // The second pass starts another agent of the same kind in place of the first, and its session
  // is again "s1". Only the type of the request's id differs.
  for (Json id : {Json(7), Json("p-7")}) {
    start_asking_agent(id);
    open_session();
    // Messages from the first pass are still in the record, so the test waits for one with this
    // pass's id and not just for any message.
    ASSERT_TRUE(eventually([&] { return !messages(GetParam()).empty() && messages(GetParam()).back()["id"] == id; }));
    Json shown = messages(GetParam()).back();
    // The page is shown the ACP request under Codex's method name, so it needs no separate
    // handling for each kind of agent.
    EXPECT_EQ(shown["method"], "item/commandExecution/requestApproval");
    // A page that loads later must get the very message that was shown live, so the two are
    // compared as a whole.
    EXPECT_EQ(Json::parse(call("provider_pending_requests", {{"provider", kind()}}).payload), Json::array({shown}));

    ASSERT_TRUE(call("provider_respond", {{"provider", kind()}, {"id", id}, {"result", {{"decision", "accept"}}}}).ok);
    // Two messages reach this agent: "session/new" at index 0, then the answer at index 1.
    ASSERT_TRUE(wait_received(GetParam(), 2));
    Json answer = received(GetParam())[1];
    EXPECT_EQ(answer["id"], id);  // a number stays a number, a string a string
    EXPECT_EQ(answer["jsonrpc"], "2.0");
    // "accept" became the id of the option whose kind is "allow_once". The agent reads option ids
    // and knows nothing of the page's decisions.
    EXPECT_EQ(answer["result"]["outcome"], (Json{{"outcome", "selected"}, {"optionId", "yes"}}));
    EXPECT_EQ(Json::parse(call("provider_pending_requests", {{"provider", kind()}}).payload), Json::array());
  }
}

TEST_P(AcpKind, stop_answers_the_sessions_waiting_permission_requests_as_cancelled) {
  // With "session/cancel" expected after the request, the script covers an agent that is told to
  // stop while it still waits for an answer.
  start_asking_agent("p-11", Json::array({step("expect", "session/cancel")}));
  open_session();
  ASSERT_TRUE(eventually([&] { return !messages(GetParam()).empty(); }));
  ASSERT_TRUE(
      call("provider_request", {{"provider", kind()}, {"method", "turn/interrupt"}, {"params", {{"threadId", "s1"}}}})
          .ok);
  // The three messages are "session/new", the cancel and the answer to the permission request. The
  // cancel goes out first, and the answer follows with the string id intact.
  ASSERT_TRUE(wait_received(GetParam(), 3));
  const auto sent = received(GetParam());
  EXPECT_EQ(sent[1]["method"], "session/cancel");
  EXPECT_EQ(sent[2], Json::parse(R"({"jsonrpc":"2.0","id":"p-11","result":{"outcome":{"outcome":"cancelled"}}})"));
  EXPECT_EQ(Json::parse(call("provider_pending_requests", {{"provider", kind()}}).payload), Json::array());
}

TEST_P(AcpKind, an_agent_that_crashes_with_a_tool_call_running_ends_the_turn_failed_with_its_exit_text) {
  // The prompt gets no reply and the tool call is left in progress, so the exit finds both a
  // running tool and a running turn that have to be ended on the page.
  start_agent(GetParam(), Json::array({step("expect", "session/new"), step("reply", {{"sessionId", "s1"}}),
                                       step("expect", "session/prompt"),
                                       step("send", {{"jsonrpc", "2.0"},
                                                     {"method", "session/update"},
                                                     {"params",
                                                      {{"sessionId", "s1"},
                                                       {"update",
                                                        {{"sessionUpdate", "tool_call"},
                                                         {"toolCallId", "tc1"},
                                                         {"title", "Run tests"},
                                                         {"status", "in_progress"}}}}}}),
                                       step("sleep_ms", 100), step("exit", 3)}));
  open_session();
  auto started = start_turn();
  ASSERT_TRUE(started.ok) << started.payload;
  const std::string turn_id = Json::parse(started.payload)["turn"]["id"];
  ASSERT_TRUE(wait_events("codex-runtime-exited", 1));
  std::optional<Json> ended;
  std::optional<Json> tool_ended;
  // `ended` is still empty while the loop is before the turn's end. An item that completes only
  // after that is not stored, and the check on tool_ended below then fails.
  for (const Json& m : messages(GetParam())) {
    if (m["method"] == "turn/completed") ended = m;
    // The running tool ends before its turn does.
    if (m["method"] == "item/completed" && !ended) tool_ended = m;
  }
  ASSERT_TRUE(tool_ended.has_value());
  // The agent sent no kind for this tool call. It is shown as a dynamic tool call that takes its
  // name from the call's title.
  EXPECT_EQ((*tool_ended)["params"]["item"]["type"], "dynamicToolCall");
  EXPECT_EQ((*tool_ended)["params"]["item"]["tool"], "Run tests");
  EXPECT_EQ((*tool_ended)["params"]["item"]["status"], "failed");
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ((*ended)["params"]["threadId"], "s1");
  EXPECT_EQ((*ended)["params"]["turn"]["id"], turn_id);
  EXPECT_EQ((*ended)["params"]["turn"]["status"], "failed");
  // The turn's error names the exit status as well. Requests that fail because of the exit get the
  // bare exit text, as the other tests check.
  EXPECT_EQ((*ended)["params"]["turn"]["error"]["message"],
            std::string(runtime_exit_text(GetParam())) + " (exit status: 3)");
}

TEST_P(AcpKind, an_answer_that_could_not_be_sent_is_translated_again_after_a_reconnect) {
  // "close_stdin" leaves the agent running but unable to take input. The failure therefore shows
  // up in the writer, not as the end of the runtime.
  start_asking_agent(9, Json::array({step("close_stdin", true)}));
  open_session();
  ASSERT_TRUE(eventually([&] { return !messages(GetParam()).empty(); }));
  // Only the request that is never answered waits for the short limit; the
  // session's own request above has a slow machine's time.
  h.state.provider_hub->set_request_timeout(300ms);
  // The first text meets the closed pipe and ends the writer.
  EXPECT_EQ(
      call("provider_request", {{"provider", kind()}, {"method", kind() + "/initialize"}, {"params", Json::object()}})
          .payload,
      "Provider 请求超时");

  // The writer ended on the text before this one, so the answer fails at once with "connection
  // lost" instead of waiting for a timeout.
  auto failed = call("provider_respond", {{"provider", kind()}, {"id", 9}, {"result", {{"decision", "accept"}}}});
  EXPECT_EQ(failed.payload, "Provider 连接已断开");
  // An answer that was not sent must not use up the request. It stays in the list so that the user
  // can answer it again.
  EXPECT_EQ(Json::parse(call("provider_pending_requests", {{"provider", kind()}}).payload).size(), 1u);

  // The new agent gets a working queue but never asks anything. Request 9 is known only from the
  // time before the reconnect.
  start_agent(GetParam(), Json::array());
  ASSERT_TRUE(call("provider_respond", {{"provider", kind()}, {"id", 9}, {"result", {{"decision", "accept"}}}}).ok);
  ASSERT_TRUE(wait_received(GetParam(), 1));
  // The option id "yes" was in the old agent's request, so the translator must have kept the
  // request's options through both the failed send and the reconnect.
  EXPECT_EQ(received(GetParam())[0]["result"]["outcome"]["optionId"], "yes");
}

TEST_P(AcpKind, a_disconnect_mid_turn_ends_the_turn_and_its_approval_as_a_crash_does) {
  end_mid_turn("provider_disconnect", {{"provider", kind()}}, "Provider 已断开");
  // A disconnect is announced exactly once, although the command and the end of the process could
  // each report it.
  EXPECT_EQ(events(provider_status_event(GetParam())), std::vector<Json>{"disconnected"});
}

TEST_P(AcpKind, a_stop_mid_turn_ends_the_turn_and_its_approval_as_a_crash_does) {
  // The same checks as for a disconnect, with another reason in the turn's error.
  end_mid_turn("provider_stop", Json::object(), "Provider 已停止");
  // A stop announces nothing: the page connects again after it.
  EXPECT_TRUE(events(provider_status_event(GetParam())).empty());
}

TEST_P(AcpKind, a_permission_request_for_a_session_never_opened_is_refused_at_once) {
  // No session is opened here, so the request names an "s1" that the translator does not know.
  start_agent(GetParam(), Json::array({step("send", permission_request(5))}));
  ASSERT_TRUE(wait_received(GetParam(), 1));
  Json answer = received(GetParam())[0];
  EXPECT_EQ(answer["id"], 5);
  EXPECT_EQ(answer["jsonrpc"], "2.0");
  // The JSON-RPC code for invalid params. The agent gets a proper error under its own id, so it is
  // not left waiting for an answer that nobody could give.
  EXPECT_EQ(answer["error"]["code"], -32602);
  EXPECT_EQ(answer["error"]["message"], "找不到 " + std::string(agent_display_name(GetParam())) + " 会话: s1");
  // Nothing reached the page and nothing waits for the user.
  EXPECT_TRUE(messages(GetParam()).empty());
  EXPECT_EQ(Json::parse(call("provider_pending_requests", {{"provider", kind()}}).payload), Json::array());
}

// Only the two ACP kinds: Codex speaks its own protocol and has no session/request_permission.
INSTANTIATE_TEST_SUITE_P(Kinds, AcpKind, ::testing::Values(AgentKind::cursor, AgentKind::grok),
                         [](const auto& info) { return std::string(agent_kind_id(info.param)); });

TEST_F(AgentTest, a_newer_runtime_of_the_same_kind_survives_the_end_of_the_old_one) {
  start_agent(AgentKind::grok, Json::array());
  // Installing the new one drops (and so kills) the old child; its reader
  // sees the end of output with a generation that is no longer current.
  start_agent(AgentKind::grok, Json::array({step("expect", "initialize"), step("reply", "second")}));
  // This request has to reach the new agent even though the old one's end may be noticed at about
  // the same time.
  auto answer = call("provider_request", {{"provider", "grok"}, {"method", "grok/initialize"}, {"params", {}}});
  // The payload is JSON text, so a string result comes with its quotes.
  EXPECT_EQ(answer.payload, "\"second\"");
  EXPECT_TRUE(h.shell.events_named("provider-status-grok").empty());
  EXPECT_TRUE(h.shell.events_named("codex-runtime-exited").empty());
  // The late end of the old reader must not write into the record that now belongs to the new
  // runtime, so this still has to say running.
  auto status = run_task(h.runtime, [&]() -> awaitable<RuntimeStatus> {
    co_return *co_await h.state.provider_runtimes.grok.status->lock();
  }());
  EXPECT_TRUE(status.running);
}

TEST_F(AgentTest, one_agent_exiting_leaves_the_requests_of_another_kind_waiting) {
  // The 300 ms pause keeps the Codex request open while the Grok agent exits. Without it the
  // answer could be in before there was anything to disturb.
  start_agent(AgentKind::codex,
              Json::array({step("expect", "thread/list"), step("sleep_ms", 300), step("reply", "late")}));
  start_agent(AgentKind::grok, Json::array({step("expect", "initialize"), step("exit", 0)}));
  // h.start returns a future and does not wait, so the second request can be made while this one
  // is still open.
  auto codex =
      h.start("provider_request", {{"provider", "codex"}, {"method", "thread/list"}, {"params", Json::object()}});
  auto grok =
      call("provider_request", {{"provider", "grok"}, {"method", "grok/initialize"}, {"params", Json::object()}});
  // An exit with status 0 fails the waiting request just the same: a clean exit is still no
  // answer.
  EXPECT_EQ(grok.payload, "Grok 运行时已退出");
  auto codex_answer = codex.get();
  EXPECT_TRUE(codex_answer.ok);
  EXPECT_EQ(codex_answer.payload, "\"late\"");
}

TEST_F(AgentTest, lines_reach_devices_raw_first_and_the_page_in_order) {
  // Subscribed before the agent starts, because the devices' texts are checked from the very first
  // one.
  auto device = h.state.device_events.subscribe();
  start_agent(AgentKind::codex, Json::array({step("raw", "   "), step("raw", "not json"),
                                             step("raw", R"(  {"method":"a","params":{}}  )"), step("sequence", 300),
                                             step("raw", "\t")}));
  // 301 is the message "a" plus the 300 numbered ones. The blank lines and the line that is not
  // JSON give the page nothing.
  ASSERT_TRUE(wait_events("provider-message-codex", 301));
  auto shown = messages(AgentKind::codex);
  EXPECT_EQ(shown[0]["method"], "a");
  for (int i = 0; i < 300; ++i) ASSERT_EQ(shown[i + 1]["params"]["n"], i);

  std::vector<std::string> published;
  for (int i = 0; i < 3; ++i) {
    auto item = run_task(h.runtime, device.receive());
    ASSERT_EQ(item.kind, core::BroadcastItem::Kind::text);
    published.push_back(item.text.str());
  }
  // Blank lines are skipped; a line that is not JSON goes out unchanged.
  EXPECT_EQ(published[0], "not json");
  // The packet stands inside the wrapper without the two spaces that surrounded it in the agent's
  // line.
  EXPECT_EQ(published[1], R"({"__quellmarProvider":"codex","packet":{"method":"a","params":{}}})");
  EXPECT_EQ(published[2], R"({"__quellmarProvider":"codex","packet":{"method":"item/progress","params":{"n":0}}})");
}

TEST_F(AgentTest, lines_written_apart_reach_the_page_in_the_order_written) {
  // Writes apart come as blocks of their own, which are parsed by several
  // tasks in turn before the relay.
  Json script = Json::array();
  // Twelve blocks of 20 lines give 240 messages. Message 45, for example, must be "w2" (45 / 20)
  // with n = 5 (45 % 20), so both a swapped block and a swapped line would show.
  for (int i = 0; i < 12; ++i) {
    Json lines = step("sequence", 20);
    // A "method" member beside "sequence" sets the method of the lines it writes, which marks them
    // with the number of their block.
    lines["method"] = "w" + std::to_string(i);
    script.push_back(lines);
    script.push_back(step("sleep_ms", 2));
  }
  start_agent(AgentKind::codex, script);
  ASSERT_TRUE(wait_events("provider-message-codex", 240));
  const auto shown = messages(AgentKind::codex);
  for (int i = 0; i < 240; ++i) {
    ASSERT_EQ(shown[i]["method"], "w" + std::to_string(i / 20)) << i;
    ASSERT_EQ(shown[i]["params"]["n"], i % 20) << i;
  }
}

TEST_F(AgentTest, codex_lines_of_every_shape_take_the_right_road) {
  // Each line, what the devices get (nothing when blank), and whether the
  // page gets a message. Notifications pass on as written, without their
  // surrounding white space; the rest is read and handled as a value.
  struct Case {
    const char* line;
    const char* device;  // the text the devices get
    const char* page;    // the page's message as a value, or nullptr
  };
  // 200 nested arrays are valid JSON but deeper than the reader accepts. The devices get such a
  // line bare, without the wrapper, as they do text that is not JSON. The table keeps pointers
  // into this string, so it has to outlive `cases`.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // A null page value means that the page gets nothing. That holds for lines that cannot be
  // parsed, for values that are not objects, and for the application's own
  // "quellmar/queue/changed" coming from an agent, which the devices still receive as written.
  const Case cases[] = {
      {R"({"method":"item/agentMessage/delta","params":{"delta":"hi"}})",
       R"({"__quellmarProvider":"codex","packet":{"method":"item/agentMessage/delta","params":{"delta":"hi"}}})",
       R"({"method":"item/agentMessage/delta","params":{"delta":"hi"}})"},
      {R"( {"params":{"b":1,"a":2},"method":"x"} )",
       R"({"__quellmarProvider":"codex","packet":{"params":{"b":1,"a":2},"method":"x"}})",
       R"({"method":"x","params":{"a":2,"b":1}})"},
      {R"(  {"method":"item/started","params":{"threadId":"t","turnId":"u","item":{"id":"i","status":"completed"}}} )",
       R"({"__quellmarProvider":"codex","packet":{"method":"item/started","params":{"threadId":"t","turnId":"u","item":{"id":"i","status":"completed"}}}})",
       R"({"method":"item/started","params":{"threadId":"t","turnId":"u","item":{"id":"i","status":"completed"}}})"},
      {R"({"method":"x"} trailing)", R"({"method":"x"} trailing)", nullptr},
      {R"([1,2])", R"({"__quellmarProvider":"codex","packet":[1,2]})", nullptr},
      {deep.c_str(), deep.c_str(), nullptr},
      {R"({"method":"quellmar/queue/changed","params":{"snapshot":{}}})",
       R"({"__quellmarProvider":"codex","packet":{"method":"quellmar/queue/changed","params":{"snapshot":{}}}})",
       nullptr},
      {R"({"method":7})", R"({"__quellmarProvider":"codex","packet":{"method":7}})", R"({"method":7})"},
      {R"({"method":"x","method":"turn/completed","params":{"threadId":"t","turn":{"status":"completed"}}})",
       R"({"__quellmarProvider":"codex","packet":{"method":"x","method":"turn/completed","params":{"threadId":"t","turn":{"status":"completed"}}}})",
       R"({"method":"turn/completed","params":{"threadId":"t","turn":{"status":"completed"}}})"},
  };
  std::vector<std::string> unread;
  // Records each thread that is marked unread. Of all the cases only the last one completes a
  // turn, so the list must hold just "t" at the end.
  h.state.agent_hooks->mark_thread_unread = [&unread](std::string thread) -> awaitable<void> {
    unread.push_back(std::move(thread));
    co_return;
  };
  for (const auto& c : cases) {
    auto device = h.state.device_events.subscribe();
    // The shell's record grows over all cases, so each pass counts from what was there before it.
    const std::size_t shown_before = messages(AgentKind::codex).size();
    // The closing "end" line makes a missing message visible. When the case's line gives the page
    // nothing, "end" is the only new message, and a message sent by mistake would be caught before
    // it.
    start_agent(AgentKind::codex, Json::array({step("raw", c.line), step("raw", R"({"method":"end"})")}));
    ASSERT_TRUE(wait_events("provider-message-codex", shown_before + (c.page ? 2 : 1))) << c.line;
    auto shown = messages(AgentKind::codex);
    if (c.page) {
      EXPECT_EQ(shown[shown_before], Json::parse(c.page)) << c.line;
    }
    EXPECT_EQ(shown.back(), Json::parse(R"({"method":"end"})")) << c.line;
    // Each pass has a new subscription, so the first text on it belongs to this case and not to
    // the one before.
    auto first = run_task(h.runtime, device.receive());
    ASSERT_EQ(first.kind, core::BroadcastItem::Kind::text);
    EXPECT_EQ(first.text.str(), c.device) << c.line;
  }
  // The last member named "method" counts, as in every reader downstream.
  EXPECT_EQ(unread, std::vector<std::string>{"t"});
}

TEST_F(AgentTest, acp_lines_of_every_shape_reach_the_page_as_the_general_road_writes_them) {
  // Streamed text and tool calls are translated straight from the parsed
  // line; everything else is read as a value. Either way the page must get
  // byte for byte what the translator gives for the line read as a value,
  // and the turns must hold the same items.
  auto line = [](std::string_view params) {
    // Wraps the params in a session/update notification as text. Building the line from a Json
    // value would lose what these cases are about: the order of keys, keys given twice and the way
    // numbers are written.
    return R"({"jsonrpc":"2.0","method":"session/update","params":)" + std::string(params) + "}";
  };
  // The order matters, because both translators build up state from line to line: an update for
  // "c3" comes before its call, later lines merge into it, and "turn_completed" puts the lines
  // after it into a second turn.
  const std::vector<std::string> lines = {
      line(
          R"({"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","messageId":"m1","content":{"type":"text","text":"Hello \"world\"\n\ttab \u0001 \u00e9 😀 \\ /"}}})"),
      line(
          R"({"update":{"content":{"text":" more","type":"text"},"messageId":"m1","sessionUpdate":"agent_message_chunk"},"sessionId":"s1"})"),
      line(
          R"({"sessionId":"s1","update":{"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"thinking"}}})"),
      line(
          R"({"sessionId":"s1","update":{"sessionUpdate":"agent_thought_chunk","messageId":"t1","content":{"type":"text","text":"named"}}})"),
      line(
          R"({"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"unnamed"}}})"),
      line(
          R"({"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","messageId":7,"content":{"type":"text","text":"numeric id"}}})"),
      line(
          R"({"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","messageId":"  ","content":{"type":"text","text":"blank id"}}})"),
      line(
          R"({"sessionId":"s1","update":{"sessionUpdate":"tool_call","toolCallId":"c1"},"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"last update counts"}}})"),
      line(
          R"({"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"x"}}})"),
      line(
          R"({"sessionId":"s1","update":{"sessionUpdate":"tool_call","toolCallId":"c2","title":"Run","kind":"execute","status":"pending"}})"),
      line(
          R"({"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"after the tool"}}})"),
      line(
          R"({"sessionId":"s1","update":{"sessionUpdate":"agent_thought_chunk","messageId":"m1","content":{"type":"text","text":"thought under an answer's id"}}})"),
      line(
          R"({"sessionId":"nope","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"unknown session"}}})"),
      line(
          R"({"sessionId":"nope","sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"a","text":"b"}}})"),
      R"({"jsonrpc":"2.0","id":5,"method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"with an id"}}}})",
      R"({"jsonrpc":"2.0","method":"_x.ai/session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"other method"}}}})",
      line(R"({"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","content":"not an object"}})"),
      // Tool calls: an update before its call, merged members, content
      // lists, locations, keys given twice, every type of raw input and
      // output, numbers at the edges (one that the relay's parser refuses).
      line(
          R"({"sessionId":"s1","update":{"sessionUpdate":"tool_call_update","toolCallId":"c3","status":"in_progress","rawOutput":{"exitCode":2}}})"),
      line(
          R"({"sessionId":"s1","update":{"sessionUpdate":"tool_call","toolCallId":"c3","kind":"execute","title":"Run \"it\" é","rawInput":{"command":["npm","test"],"cwd":"/w/ü"}}})"),
      line(
          R"({"sessionId":"s1","update":{"sessionUpdate":"tool_call_update","toolCallId":"c3","status":"completed","status":null,"content":[{"type":"content","content":{"type":"text","text":"ok\n\u0001😀"}},{"type":"content","content":{"type":"text","text":"2"}}]}})"),
      line(
          R"({"sessionId":"s1","update":{"sessionUpdate":"tool_call_update","toolCallId":"c3","status":"completed","rawOutput":{"exitCode":-0,"exit_code":9223372036854775808}}})"),
      line(
          R"({"sessionId":"s1","update":{"sessionUpdate":"tool_call","toolCallId":"c4","title":"a","title":"Fetch","rawInput":[0,-0,-0.0,1e2,1E-2,-1.5e-310,9223372036854775808,18446744073709551615,-9223372036854775808,0.1,true,null,"\u00e9",{},[{"k":1,"k":2}]],"rawOutput":{"a":null}}})"),
      line(
          R"({"sessionId":"s1","update":{"sessionUpdate":"tool_call_update","toolCallId":"c4","rawInput":"text","rawOutput":-7,"content":{"type":"content"},"status":"failed"}})"),
      line(
          R"({"sessionId":"s1","update":{"sessionUpdate":"tool_call_update","toolCallId":"c4","rawInput":18446744073709551616}})"),
      line(
          R"({"sessionId":"s1","update":{"sessionUpdate":"tool_call","toolCallId":"c5","kind":"edit","title":"Edit","locations":[{"path":"/w/a","line":1}],"content":[{"type":"diff","path":"/w/a","oldText":"x\ny","newText":"z"}]}})"),
      line(
          R"({"sessionId":"s1","update":{"sessionUpdate":"tool_call","toolCallId":"c6","title":"Write todos","rawInput":{"todos":[{"content":"one","status":"completed"},{"content":"two"}]}}})"),
      line(
          R"({"sessionId":"nope","update":{"sessionUpdate":"tool_call","toolCallId":"c7","title":"unknown session"}})"),
      line(R"({"sessionId":"s1","update":{"sessionUpdate":"tool_call","toolCallId":7,"title":"numeric id"}})"),
      R"({"jsonrpc":"2.0","id":6,"method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"tool_call","toolCallId":"c8","title":"with an id"}}})",
      line(R"({"sessionId":"s1","update":{"sessionUpdate":"turn_completed","stopReason":"end_turn"}})"),
      line(
          R"({"sessionId":"s1","update":{"sessionUpdate":"tool_call_update","toolCallId":"c3","status":"completed","title":"next turn"}})"),
      line(
          R"({"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"end"}}})"),
  };
  // A completed turn's times are the translators' own clocks: left out.
  auto without_times = [](std::string text) {
    // Messages other than a completed turn are returned untouched, so they are still compared byte
    // for byte. Only a completed turn is parsed and written again without its times.
    Json value = Json::parse(text);
    if (value["method"] != "turn/completed") return text;
    for (const char* key : {"startedAt", "completedAt", "durationMs"}) value["params"]["turn"].erase(key);
    return value.dump();
  };
  // Handed straight to both translators as the answer to a "thread/start", so each knows session
  // "s1" without any exchange with the agent.
  const Json session_new = {{"sessionId", "s1"}};
  (void)h.state.provider_hub->translator(AgentKind::cursor)
      .translate_response("thread/start", Json{{"cwd", "/w"}}, protocol::ResponseOutcome{session_new});
  // A second translator of the same kind, fed each line as a parsed value. It shares nothing with
  // the hub's translator, so what it produces can serve as the expected result.
  protocol::AcpTranslator reference(AgentKind::cursor);
  (void)reference.translate_response("thread/start", Json{{"cwd", "/w"}}, protocol::ResponseOutcome{session_new});
  std::vector<std::string> expected;
  Json steps = Json::array();
  for (const auto& text : lines) {
    steps.push_back(step("raw", text));
    // A line without a page message adds nothing to `expected`, so its size is also the number of
    // events to wait for.
    auto page = reference.translate_incoming_message(Json::parse(text)).page;
    if (page) expected.push_back(without_times(json::to_text(*page)));
  }
  start_agent(AgentKind::cursor, steps);
  ASSERT_TRUE(wait_events("provider-message-cursor", expected.size()));
  std::vector<std::string> shown;
  for (const auto& e : h.shell.events_named("provider-message-cursor")) shown.push_back(without_times(e.payload));
  EXPECT_EQ(shown, expected);
  // What a later thread read shows: the same turns and items.
  auto turns = [](protocol::ProviderProtocol& translator) {
    // The translator answers a thread read by itself, which is why the action is a Respond and no
    // agent is involved.
    auto read = translator.translate_request("thread/read", Json{{"threadId", "s1"}});
    auto* respond = std::get_if<protocol::RequestTranslation::Respond>(&read.action);
    Json out = Json::array();
    // Any other action gives an empty list, which then fails the size check below instead of
    // following a null pointer.
    if (respond == nullptr) return out;
    for (const Json& turn : respond->result["thread"]["turns"]) {
      // The times are left out here as well, since the two translators read the clock at different
      // moments.
      out.push_back(Json{{"id", turn["id"]}, {"status", turn["status"]}, {"items", turn["items"]}});
    }
    return out;
  };
  const Json relayed = turns(h.state.provider_hub->translator(AgentKind::cursor));
  // Two turns, one on each side of the "turn_completed" line. The count also keeps two empty lists
  // from passing as equal.
  EXPECT_EQ(relayed.size(), 2u);
  EXPECT_EQ(json::to_text(relayed), json::to_text(turns(reference)));
}

TEST_F(AgentTest, the_next_line_waits_until_the_previous_one_was_handled) {
  // A slow unread mark must not let the following message overtake it.
  h.state.agent_hooks->mark_thread_unread = [this](std::string thread) -> awaitable<void> {
    // The 100 ms give the next line time to overtake if the relay did not wait for the hook.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 100ms);
    co_await timer.async_wait(use_awaitable);
    h.shell.emit_text("queue-changed", Json{{"unread", thread}}.dump());
  };
  start_agent(
      AgentKind::codex,
      Json::array({step("send", {{"method", "turn/completed"},
                                 {"params", {{"threadId", "t1"}, {"turn", {{"id", "u"}, {"status", "completed"}}}}}}),
                   step("send", {{"method", "after"}})}));
  ASSERT_TRUE(wait_events("provider-message-codex", 2));
  std::vector<std::string> names;
  for (const auto& e : h.shell.events()) names.push_back(e.name);
  // The queue change comes first: the hook has to finish before even the completed turn's own
  // message goes to the page, and "after" follows both.
  EXPECT_THAT(names, ::testing::ElementsAre("queue-changed", "provider-message-codex", "provider-message-codex"));
}

TEST_F(AgentTest, devices_get_every_line_in_order_around_what_handling_publishes_and_nothing_after_a_bad_line) {
  // Lines written together reach the devices together; the queue change a
  // completed turn causes still comes between the lines around it, and a
  // bad line in the middle of a write ends the runtime after the lines
  // before it were relayed and before any after it.
  auto device = h.state.device_events.subscribe();
  // The lines are built as text because the devices' texts are compared exactly, with the members
  // in the order written here.
  auto codex_line = [](int n) { return R"({"method":"item/progress","params":{"n":)" + std::to_string(n) + "}}"; };
  std::string first, second;
  for (int i = 0; i < 150; ++i) first += codex_line(i) + "\n";
  // No line end follows this last line: the "raw" step ends what it writes with one of its own.
  // `second` is joined with that in mind, with line ends only between its lines.
  first += R"({"method":"turn/completed","params":{"threadId":"t7","turn":{"id":"u","status":"completed"}}})";
  for (int i = 150; i < 300; ++i) second += (i > 150 ? "\n" : "") + codex_line(i);
  const std::string after = R"({"method":"after the bad line"})";
  // A bad byte, its line end, and then a good line, all in one write. The reader has the good line
  // at hand when it meets the bad one and still must not pass it on.
  std::string bad_then_after = "ff 0a";
  for (unsigned char c : after) {
    // A space, two hex digits and the closing zero fill the four bytes exactly.
    char hex[4];
    std::snprintf(hex, sizeof hex, " %02x", c);
    bad_then_after += hex;
  }
  // The agent would sleep for a minute after its last write, so its prompt end, checked below,
  // comes from the runtime and not from the script.
  auto status = start_agent(AgentKind::codex, Json::array({step("raw", first), step("raw", second),
                                                           step("hex", bad_then_after), step("sleep_ms", 60000)}));
  ASSERT_TRUE(wait_events("provider-status-codex", 1));
  EXPECT_TRUE(process_ended(static_cast<int>(*status.pid)));

  std::vector<std::string> expected;
  for (int i = 0; i < 150; ++i) expected.push_back(wrap_valid_packet(AgentKind::codex, codex_line(i)));
  expected.push_back(wrap_valid_packet(
      AgentKind::codex,
      R"({"method":"turn/completed","params":{"threadId":"t7","turn":{"id":"u","status":"completed"}}})"));
  expected.push_back("queue change");
  for (int i = 150; i < 300; ++i) expected.push_back(wrap_valid_packet(AgentKind::codex, codex_line(i)));
  // Sent after the runtime has ended, so it has to be the last text. An extra text from the
  // runtime would come before it and shift the lists apart.
  h.state.device_events.send("marker");
  expected.push_back("marker");
  std::vector<std::string> published;
  while (published.size() < expected.size()) {
    auto item = run_task(h.runtime, device.receive());
    ASSERT_EQ(item.kind, core::BroadcastItem::Kind::text);
    const std::string text = item.text.str();
    const bool queue_change = text.find("quellmar/queue/changed") != std::string::npos;
    if (queue_change) {
      EXPECT_NE(text.find("t7"), std::string::npos) << text;
    }
    published.push_back(queue_change ? "queue change" : text);
  }
  EXPECT_EQ(published, expected);
  // The 300 numbered lines and the completed turn. The line behind the bad one is not among them.
  EXPECT_EQ(messages(AgentKind::codex).size(), 301u);
}

// What the kernel says process `pid` waits in ("anon_pipe_write", ...).
std::string waits_in(int pid) {
  // Linux gives here the name of the kernel function the process sleeps in. If the file cannot be
  // read, the string stays empty, and a caller that searches it simply finds nothing and tries
  // again.
  std::ifstream wchan("/proc/" + std::to_string(pid) + "/wchan");
  std::string where;
  std::getline(wchan, where);
  return where;
}

TEST_F(AgentTest, a_relay_that_waits_holds_the_agent_on_its_pipe_and_ends_cleanly_while_it_does) {
  // The first line's unread mark is held; the agent goes on writing about
  // 9 MB. The reading ahead must stop after a few blocks, leaving the agent
  // blocked on its pipe rather than its output in our memory. Then either
  // the mark is released (every line follows, in order) or the runtime
  // stops while both the relay and the reading wait.
  constexpr int kLines = 200'000;
  // The pass that releases the mark has to come first, because the other one stops the whole test
  // runtime and leaves the loop.
  for (const bool release : {true, false}) {
    // The mark is held by a channel that carries one value, so each pass needs a new one. The hook
    // waits on it until open_mark sends.
    auto [open_mark, mark_opened] = core::make_oneshot<bool>();
    auto opened = std::make_shared<core::OneshotReceiver<bool>>(std::move(mark_opened));
    h.state.agent_hooks->mark_thread_unread = [opened](std::string) -> awaitable<void> {
      (void)co_await opened->receive();
    };
    // The agent's last step writes this file, so it exists only once the whole flood has left the
    // agent. It tells a blocked agent from one that has finished.
    const auto pid_file = dir.path() / ("after-the-flood-" + std::to_string(release));
    const std::size_t shown_before = h.shell.count_named("provider-message-codex");
    auto status = start_agent(
        AgentKind::codex,
        Json::array({step("send", {{"method", "turn/completed"},
                                   {"params", {{"threadId", "t1"}, {"turn", {{"id", "u"}, {"status", "completed"}}}}}}),
                     Json{{"sequence", kLines}, {"method", "m"}}, step("spawn", pid_file.string())}));
    const int pid = static_cast<int>(*status.pid);
    // Blocked in a pipe write means that the pipe is full and that nobody is reading it: the
    // reading ahead has stopped.
    ASSERT_TRUE(eventually([&] { return waits_in(pid).find("pipe_write") != std::string::npos; })) << waits_in(pid);
    EXPECT_FALSE(std::filesystem::exists(pid_file));
    // Not even the first line has been shown, because its message goes to the page only after its
    // unread mark is done.
    EXPECT_EQ(h.shell.count_named("provider-message-codex"), shown_before);
    if (!release) {
      // Stopped here, before the break leaves the block: leaving it destroys open_mark, and the
      // mark must still be held while the runtime stops.
      h.runtime.stop();
      break;
    }
    open_mark.send(true);
    // The numbered lines and the completed turn before them, 200001 messages in all.
    ASSERT_TRUE(wait_events("provider-message-codex", kLines + 1));
    auto shown = messages(AgentKind::codex);
    EXPECT_EQ(shown[0]["method"], "turn/completed");
    for (int i = 0; i < kLines; ++i) ASSERT_EQ(shown[i + 1]["params"]["n"], i);
    // With the pipe drained, the agent gets past its writes and runs its last step.
    EXPECT_TRUE(eventually([&] { return !read_lines(pid_file).empty(); }));
  }
}

TEST_F(AgentTest, a_line_that_is_not_utf8_ends_the_runtime_and_the_agent_and_says_so) {
  // Subscribed before the start, so a text published for the bad line could not be missed.
  auto device = h.state.device_events.subscribe();
  // The agent goes on living after the bad line: ending the runtime ends it.
  auto status =
      start_agent(AgentKind::cursor,
                  Json::array({step("expect", "initialize"), step("hex", "7b 22 ff 22 7d"), step("sleep_ms", 60000)}));
  // This request is waiting when the bad line arrives, so it shows which reason waiting requests
  // are given.
  auto answer =
      call("provider_request", {{"provider", "cursor"}, {"method", "cursor/initialize"}, {"params", Json::object()}});
  // The usual exit text with the cause added, here that the output is not valid UTF-8. The agent
  // itself had not exited.
  EXPECT_EQ(answer.payload, "Cursor Agent 运行时已退出: 输出不是有效的 UTF-8 文本");
  EXPECT_TRUE(wait_events("provider-status-cursor", 1));
  EXPECT_TRUE(process_ended(static_cast<int>(*status.pid)));
  // Nothing of the runtime was published: the next text is our marker.
  h.state.device_events.send("marker");
  EXPECT_EQ(run_task(h.runtime, device.receive()).text.str(), "marker");
}

TEST_F(AgentTest, long_lines_pass_whole_up_to_the_limit_and_end_the_runtime_past_it) {
  // The first line, with 4 MiB of text, is under the limit and must arrive whole. The "expect"
  // holds back the line that is too long until the request is waiting, so there is a request for
  // the error to reach.
  start_agent(AgentKind::codex, Json::array({step("long_line", 4 << 20), step("expect", "thread/list"),
                                             step("long_line", kMaxAgentLine + 1)}));
  ASSERT_TRUE(wait_events("provider-message-codex", 1));
  // 4 << 20 is 4194304 characters of text. The line around it is a little longer still.
  EXPECT_EQ(messages(AgentKind::codex)[0]["params"]["text"].get<std::string>().size(), std::size_t{4} << 20);

  // The answer comes once 64 MiB went through the pipe, which a machine busy
  // with other tests can take longer than the usual patience (and than the
  // hub's own limit for an answer) to copy: the request waits as the call does.
  constexpr auto kLimit = 4 * test_support::kPatience;
  // The hub's limit and the call's own limit are raised together. With only one of them raised,
  // the other would still end the wait too early.
  h.state.provider_hub->set_request_timeout(kLimit);
  auto answer = h.call("provider_request",
                       {{"provider", "codex"}, {"method", "thread/list"}, {"params", Json::object()}}, kLimit);
  EXPECT_EQ(answer.payload, "Codex 运行时已退出: 输出的一行超过 67108864 字节");
  EXPECT_TRUE(wait_events("provider-status-codex", 1));
}

TEST_F(AgentTest, what_an_agent_started_ends_with_its_runtime_however_it_ends) {
  // The ways a runtime can end: by its agent, by either of the two commands, or by the reader when
  // the output is bad.
  enum class End { agent_exits, disconnect, stop, bad_output };
  // A helper in the agent's process group, and one that left it.
  for (bool own_session : {false, true})
    for (End how : {End::agent_exits, End::disconnect, End::stop, End::bad_output}) {
      SCOPED_TRACE(own_session ? "own session" : "agent's group");
      // Each of the eight combinations has its own file, so a process id left by an earlier pass
      // cannot be taken for this one's.
      const auto pid_file =
          dir.path() / ("spawned-" + std::to_string(static_cast<int>(how)) + (own_session ? "-s" : "-g"));
      // With "setsid" the helper starts a session of its own and so leaves the agent's process
      // group. A signal to that group would no longer reach it.
      Json steps = Json::array({Json{{"spawn", pid_file.string()}, {"setsid", own_session}}});
      if (how == End::agent_exits) steps.push_back(step("exit", 0));
      if (how == End::bad_output) steps.push_back(step("hex", "ff"));
      auto status = start_agent(AgentKind::grok, steps);
      // The helper must be running before the runtime is ended, or the test would prove nothing
      // about it.
      ASSERT_TRUE(eventually([&] { return !read_lines(pid_file).empty(); }));
      const int spawned = std::stoi(read_lines(pid_file).at(0));
      if (how == End::disconnect) {
        ASSERT_TRUE(call("provider_disconnect", {{"provider", "grok"}}).ok);
      } else if (how == End::stop) {
        ASSERT_TRUE(call("provider_stop", {}).ok);
      }
      // Checked for both processes in each combination: the helper must not outlive the runtime,
      // even where the agent ended by itself.
      EXPECT_TRUE(process_ended(spawned)) << static_cast<int>(how);
      EXPECT_TRUE(process_ended(static_cast<int>(*status.pid))) << static_cast<int>(how);
    }
}

TEST_F(AgentTest, an_agent_that_exits_ends_its_runtime_though_what_it_started_keeps_its_output) {
  // As an agent that relaunched itself: the first process ends, the second
  // still holds the pipes. It may also have left the process group.
  for (bool own_session : {false, true}) {
    SCOPED_TRACE(own_session ? "own session" : "agent's group");
    const auto pid_file = dir.path() / (own_session ? "kept-s" : "kept-g");
    // The second pass adds to the same record, so it waits for one exit event more than there was
    // before.
    const std::size_t ended_before = h.shell.count_named("codex-runtime-exited");
    // "keep_output" leaves the helper holding the agent's output pipe, so the reader sees no end
    // of output when the agent exits. The runtime has to notice the end of the process itself.
    start_agent(AgentKind::cursor,
                Json::array({Json{{"spawn", pid_file.string()}, {"keep_output", true}, {"setsid", own_session}},
                             step("expect", "initialize"), step("exit", 3)}));
    ASSERT_TRUE(eventually([&] { return !read_lines(pid_file).empty(); }));
    const int helper = std::stoi(read_lines(pid_file).at(0));
    auto answer =
        call("provider_request", {{"provider", "cursor"}, {"method", "cursor/initialize"}, {"params", Json::object()}});
    // The waiting request fails with the plain exit text, although the output is still open at
    // that moment.
    EXPECT_EQ(answer.payload, runtime_exit_text(AgentKind::cursor));
    EXPECT_TRUE(wait_events("codex-runtime-exited", ended_before + 1));
    // Ending the runtime also ends the helper, and with it the last holder of the pipe.
    EXPECT_TRUE(process_ended(helper));
    EXPECT_EQ(
        call("provider_request", {{"provider", "cursor"}, {"method", "cursor/initialize"}, {"params", Json::object()}})
            .payload,
        "Provider 尚未连接");
  }
}

TEST_F(AgentTest, an_agent_that_ends_mid_turn_ends_its_running_turns_and_approvals_on_the_page) {
  auto started = [](const char* thread, const char* turn) {
    return step("send", {{"method", "turn/started"},
                         {"params", {{"threadId", thread}, {"turn", {{"id", turn}, {"status", "inProgress"}}}}}});
  };
  // The "success" of null stands for an outcome not known yet. The end of the runtime has to turn
  // it into false for an item that was still running.
  auto item = [](const char* method, const char* id, const char* status) {
    return step("send",
                {{"method", method},
                 {"params",
                  {{"threadId", "t1"},
                   {"turnId", "u1"},
                   {"item", {{"type", "mcpToolCall"}, {"id", id}, {"status", status}, {"success", nullptr}}}}}});
  };
  // The script leaves three things open: turn "u1", its item "i1" and approval 5. Turn "u2" and
  // item "i2" are finished, so they show that only open ones are ended.
  start_agent(
      AgentKind::codex,
      Json::array({started("t1", "u1"), started("t2", "u2"),
                   step("send", {{"method", "turn/completed"},
                                 {"params", {{"threadId", "t2"}, {"turn", {{"id", "u2"}, {"status", "completed"}}}}}}),
                   item("item/started", "i1", "inProgress"), item("item/started", "i2", "inProgress"),
                   item("item/completed", "i2", "completed"),
                   step("send", {{"id", 5},
                                 {"method", "item/commandExecution/requestApproval"},
                                 {"params", {{"threadId", "t1"}, {"turnId", "u1"}, {"itemId", "i1"}}}}),
                   step("sleep_ms", 100), step("exit", 3)}));
  ASSERT_TRUE(wait_events("codex-runtime-exited", 1));
  const std::vector<Json> shown = messages(AgentKind::codex);
  // The agent's seven messages come first, at 0 to 6. The four after them are made by the
  // runtime's end: the item, the turn, the thread's status and the approval.
  ASSERT_EQ(shown.size(), 11u);
  // The item still running ends failed before its turn; the finished one is
  // left as it was.
  EXPECT_EQ(shown[7], Json::parse(R"({"method":"item/completed","params":{"threadId":"t1","turnId":"u1",
      "item":{"type":"mcpToolCall","id":"i1","status":"failed","success":false}}})"));
  // The raw string has the delimiter "js" because the text itself contains a bracket followed by a
  // quote, which would end a plain one.
  const Json ended = Json::parse(R"js({"method":"turn/completed","params":{"threadId":"t1","turn":{"id":"u1",
      "items":[],"status":"failed","error":{"message":"Codex 运行时已退出 (exit status: 3)"}}}})js");
  EXPECT_EQ(shown[8], ended);
  // Only "t1" gets a status change, since "t2" had no turn running any more.
  EXPECT_EQ(shown[9], Json::parse(R"({"method":"thread/status/changed","params":{"threadId":"t1",
      "status":{"type":"idle"}}})"));
  EXPECT_EQ(shown[10], Json::parse(R"({"method":"serverRequest/resolved","params":{"threadId":"t1","requestId":5}})"));
  EXPECT_EQ(Json::parse(call("provider_pending_requests", {{"provider", "codex"}}).payload), Json::array());
  EXPECT_EQ(events(provider_status_event(AgentKind::codex)), std::vector<Json>{"disconnected"});
}

TEST_F(AgentTest, a_stop_ends_the_running_turns_and_approvals_of_codex_as_its_own_child) {
  start_agent(
      AgentKind::codex,
      Json::array({step("send", {{"method", "turn/started"},
                                 {"params", {{"threadId", "t1"}, {"turn", {{"id", "u1"}, {"status", "inProgress"}}}}}}),
                   step("send", {{"id", 5},
                                 {"method", "item/commandExecution/requestApproval"},
                                 {"params", {{"threadId", "t1"}, {"turnId", "u1"}, {"itemId", "i1"}}}}),
                   step("sleep_ms", 60000)}));
  // The turn and the approval must both be known before the stop, or there would be nothing to
  // end.
  ASSERT_TRUE(wait_events("provider-message-codex", 2));
  ASSERT_TRUE(call("provider_stop", {}).ok);
  const std::vector<Json> shown = messages(AgentKind::codex);
  // The agent's two messages and three from the stop. No item was started, so none is ended here,
  // unlike in the crash above.
  ASSERT_EQ(shown.size(), 5u);
  // The reason is the stop's own text, without an exit status, because the agent did not end by
  // itself.
  EXPECT_EQ(shown[2], Json::parse(R"js({"method":"turn/completed","params":{"threadId":"t1","turn":{"id":"u1",
      "items":[],"status":"failed","error":{"message":"Provider 已停止"}}}})js"));
  EXPECT_EQ(shown[3], Json::parse(R"({"method":"thread/status/changed","params":{"threadId":"t1",
      "status":{"type":"idle"}}})"));
  EXPECT_EQ(shown[4], Json::parse(R"({"method":"serverRequest/resolved","params":{"threadId":"t1","requestId":5}})"));
  EXPECT_EQ(Json::parse(call("provider_pending_requests", {{"provider", "codex"}}).payload), Json::array());
}

TEST_F(AgentTest, stop_reports_an_agent_that_cannot_be_waited_for_and_goes_no_further) {
  // Cursor's request is left without an answer, so that the test can see whether the failing stop
  // touches it.
  start_agent(AgentKind::cursor, Json::array({step("expect", "initialize")}));
  auto grok = start_agent(AgentKind::grok, Json::array({step("sleep_ms", 60000)}));
  auto waiting = h.start("provider_request",
                         {{"provider", "cursor"}, {"method", "cursor/initialize"}, {"params", Json::object()}});
  ASSERT_TRUE(wait_received(AgentKind::cursor, 1));
  // Someone else reaps the Grok agent: its end can no longer be observed.
  const int pid = static_cast<int>(*grok.pid);
  ::kill(pid, SIGKILL);
  int raw = 0;
  // The agents are children of the test's own process, so it can collect this one's exit status
  // before the runtime does. The check makes sure that it did; after that the runtime's own wait
  // finds no such child.
  ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
  // The runtime notices the end of the agent's output even so and reports the disconnect. The stop
  // comes only after that.
  ASSERT_TRUE(wait_events("provider-status-grok", 1));

  auto stopped = call("provider_stop", {});
  EXPECT_FALSE(stopped.ok);
  // Error 10 is ECHILD on Linux: the process is no longer there to wait for.
  EXPECT_EQ(stopped.payload, "No child processes (os error 10)");
  // Cursor, before it, was stopped; Grok keeps its record and nothing that
  // waits was failed by the stop.
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  auto kept = run_task(h.runtime, [&]() -> awaitable<RuntimeStatus> {
    co_return *co_await h.state.provider_runtimes[AgentKind::grok].status->lock();
  }());
  // A stop that succeeds resets the record. The old process id shows that this one did not get
  // that far.
  EXPECT_EQ(kept.pid, grok.pid);
}

TEST_F(AgentTest, standard_error_with_bad_bytes_is_shown_replaced_and_reading_goes_on) {
  start_agent(AgentKind::codex, Json::array({step("stderr_hex", "41 ff 42"), step("stderr", "after"),
                                             step("send", {{"method", "still/alive"}})}));
  ASSERT_TRUE(wait_events("codex-stderr", 2));
  // Each bad byte becomes one U+FFFD and the reading goes on. The same byte on standard output
  // ends the runtime, because messages are read from there.
  EXPECT_EQ(events("codex-stderr")[0], "A\uFFFDB");
  EXPECT_EQ(events("codex-stderr")[1], "after");
  EXPECT_TRUE(wait_events("provider-message-codex", 1));
}

TEST_F(AgentTest, standard_error_lines_become_events_and_grok_keeps_the_last_32) {
  Json steps = Json::array();
  for (int i = 0; i < 40; ++i) steps.push_back(step("stderr", "line " + std::to_string(i)));
  // An empty line on standard error is an event like the others, while blank lines on standard
  // output are skipped.
  steps.push_back(step("stderr", ""));
  auto tail = std::make_shared<StderrTail>();
  start_agent(AgentKind::grok, steps, tail);
  ASSERT_TRUE(wait_events("codex-stderr", 41));
  EXPECT_EQ(events("codex-stderr")[0], "line 0");
  EXPECT_EQ(events("codex-stderr")[40], "");
  // The deque is copied under its lock, since the runtime writes to the same tail.
  auto kept = run_task(h.runtime, [&]() -> awaitable<std::deque<std::string>> { co_return *co_await tail->lock(); }());
  ASSERT_EQ(kept.size(), 32u);
  EXPECT_EQ(kept.front(), "line 9");
  EXPECT_EQ(kept.back(), "");
}

TEST_F(AgentTest, disconnect_fails_that_kinds_requests_only_and_reports_once) {
  start_agent(AgentKind::cursor, Json::array({step("expect", "initialize")}));
  // The pause keeps Grok's request open beyond the disconnect of Cursor, so its later answer shows
  // that it was left alone.
  start_agent(AgentKind::grok, Json::array({step("expect", "initialize"), step("sleep_ms", 300), step("reply", 1)}));
  auto cursor = h.start("provider_request",
                        {{"provider", "cursor"}, {"method", "cursor/initialize"}, {"params", Json::object()}});
  auto grok =
      h.start("provider_request", {{"provider", "grok"}, {"method", "grok/initialize"}, {"params", Json::object()}});
  // Cursor's request has reached its agent, so the disconnect meets a request that is really
  // waiting.
  ASSERT_TRUE(wait_received(AgentKind::cursor, 1));
  ASSERT_TRUE(call("provider_disconnect", {{"provider", "cursor"}}).ok);
  EXPECT_EQ(cursor.get().payload, "Provider 已断开");
  EXPECT_EQ(grok.get().payload, "1");
  // The killed agent's end of output is not a second "disconnected".
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(events("provider-status-cursor"), std::vector<Json>{"disconnected"});
  // No Codex agent was started here, and the status says not running even though Grok has just
  // answered.
  EXPECT_EQ(Json::parse(call("get_runtime_status", {}).payload)["running"], false);
}

TEST_F(AgentTest, codex_disconnect_changes_nothing) {
  start_agent(AgentKind::codex, Json::array({step("expect", "thread/list"), step("reply", "still here")}));
  // The command succeeds for Codex but leaves its agent connected, as the request after it shows.
  ASSERT_TRUE(call("provider_disconnect", {{"provider", "codex"}}).ok);
  EXPECT_EQ(
      call("provider_request", {{"provider", "codex"}, {"method", "thread/list"}, {"params", Json::object()}}).payload,
      "\"still here\"");
  EXPECT_TRUE(h.shell.events_named("provider-status-codex").empty());
}

TEST_F(AgentTest, stop_ends_every_runtime_after_the_gateway) {
  std::vector<std::string> order;
  // The hook stands in for the gateway and only notes that it was called.
  h.state.agent_hooks->stop_gateway = [&]() -> awaitable<void> {
    order.push_back("gateway");
    co_return;
  };
  auto codex_status = start_agent(AgentKind::codex, Json::array({step("expect", "thread/list")}));
  // The status command gives the same record that starting the Codex agent returned.
  EXPECT_EQ(Json::parse(call("get_runtime_status", {}).payload), Json::parse(json::to_text(to_json(codex_status))));
  EXPECT_TRUE(codex_status.running);
  start_agent(AgentKind::grok, Json::array());
  auto waiting =
      h.start("provider_request", {{"provider", "codex"}, {"method", "thread/list"}, {"params", Json::object()}});
  ASSERT_TRUE(wait_received(AgentKind::codex, 1));

  ASSERT_TRUE(call("provider_stop", {}).ok);
  EXPECT_EQ(order, std::vector<std::string>{"gateway"});
  EXPECT_EQ(waiting.get().payload, "Provider 已停止");
  // Compared as text, so that the members without a value are shown to be sent as null and not
  // left out.
  EXPECT_EQ(call("get_runtime_status", {}).payload,
            R"({"running":false,"executable":null,"pid":null,"lastError":null})");
  // Cursor was never started and has to read the same as the two that were stopped: a stopped
  // runtime leaves nothing of its record behind.
  for (auto kind : kAllAgentKinds) {
    EXPECT_EQ(run_task(h.runtime,
                       [&]() -> awaitable<RuntimeStatus> {
                         co_return *co_await h.state.provider_runtimes[kind].status->lock();
                       }()),
              RuntimeStatus{});
  }
  EXPECT_EQ(call("provider_request", {{"provider", "grok"}, {"method", "grok/initialize"}, {"params", Json::object()}})
                .payload,
            "Provider 尚未连接");
}

// Far more texts than the pipe and the queue hold together.
constexpr int kTexts = 800;

// Sends kTexts large messages, numbered in params.n, to an agent, counting
// in `queued` each one its queue took; ends early when the sender is gone.
awaitable<void> flood(SenderSlot& sender, std::atomic<int>& queued) {
  // 800 texts of a little over 8 KiB are more than 6 MiB, which is why the sender must come to a
  // halt when the agent does not read.
  const std::string pad(8 * 1024, 'x');
  for (int i = 0; i < kTexts; ++i) {
    Json message = Json::object();
    message["method"] = "m";
    message["params"]["n"] = i;
    message["params"]["pad"] = pad;
    // Waits while the queue is full. False means that the text was not taken, and the texts after
    // it would fare no better, so the flood ends.
    if (!co_await send_to_provider(sender, message)) co_return;
    // Counted only after the queue has taken the text, so a number that stands still shows a
    // sender that waits.
    ++queued;
  }
}

TEST_F(AgentTest, an_agent_that_stops_reading_holds_its_senders_back_and_loses_nothing) {
  const auto go = dir.path() / "go";
  // The agent reads nothing until the file appears, which lets the test decide when the pressure
  // ends.
  start_agent(AgentKind::codex, Json::array({step("wait_file", go.string())}));
  std::atomic<int> queued{0};
  // The coroutine keeps references to the sender's slot and to the counter, so both have to
  // outlive it.
  h.runtime.spawn(flood(*h.state.provider_runtimes.codex.sender, queued));
  ASSERT_TRUE(eventually([&] { return queued >= static_cast<int>(kOutgoingTexts); }));
  // Time in which a sender that is not held back would go on to send the rest.
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(queued, kTexts) << "the sender waits for room";

  // The temporary stream closes the file at the end of this statement.
  std::ofstream(go) << "go";
  ASSERT_TRUE(eventually([&] { return queued == kTexts; }, test_support::kPatience));
  ASSERT_TRUE(wait_received(AgentKind::codex, kTexts));
  const std::vector<Json> got = received(AgentKind::codex);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kTexts));
  // In order and without gaps: the sender was slowed down, and no text was dropped or overtaken.
  for (int i = 0; i < kTexts; ++i) ASSERT_EQ(got[i]["params"]["n"], i);
}

TEST_F(AgentTest, the_reader_answers_the_agent_without_waiting_for_room_in_a_full_queue) {
  const auto full = dir.path() / "full";
  const auto go = dir.path() / "go";
  Json elsewhere = permission_request(5);
  // The same request under a session that was never opened, so this side has to refuse it by
  // itself while the queue to the agent is full.
  elsewhere["params"]["sessionId"] = "never-opened";
  // Once the queue to it is full, the agent (reading nothing) asks about a
  // session this side never opened, which is refused at once, then asks
  // about its own.
  start_agent(AgentKind::cursor, Json::array({step("expect", "session/new"), step("reply", {{"sessionId", "s1"}}),
                                              step("wait_file", full.string()), step("send", elsewhere),
                                              step("send", permission_request(6)), step("wait_file", go.string())}));
  ASSERT_TRUE(
      call("provider_request", {{"provider", "cursor"}, {"method", "thread/start"}, {"params", {{"cwd", "/tmp"}}}}).ok);
  std::atomic<int> queued{0};
  h.runtime.spawn(flood(*h.state.provider_runtimes.cursor.sender, queued));
  // The sender waits: the pipe and the queue are full.
  ASSERT_TRUE(eventually([&] {
    // Two readings 100 ms apart must be equal and at least as large as the queue. The size alone
    // could be met by a sender that is still moving.
    const int before = queued;
    std::this_thread::sleep_for(100ms);
    return before >= static_cast<int>(kOutgoingTexts) && queued == before;
  }));
  // The agent now goes on to ask its two questions. It still does not take in anything it is sent.
  std::ofstream(full) << "full";
  // The refusal did not hold the reader: the next request reaches the page
  // while the agent still reads nothing.
  EXPECT_TRUE(eventually([&] {
    const auto shown = messages(AgentKind::cursor);
    // value() gives null for a message without an id, so those compare as different instead of
    // failing.
    return std::any_of(shown.begin(), shown.end(), [](const Json& m) { return m.value("id", Json()) == 6; });
  }));
  // The queue is still full, so request 6 reached the page without any room having been made.
  EXPECT_LT(queued, kTexts);

  std::ofstream(go) << "go";
  ASSERT_TRUE(eventually([&] { return queued == kTexts; }, test_support::kPatience));
  // Beside the flood there are "session/new" and the refusal of request 5, which makes 802.
  // Request 6 gets no answer in this test.
  ASSERT_TRUE(wait_received(AgentKind::cursor, kTexts + 2));
  const std::vector<Json> got = received(AgentKind::cursor);
  // Where the refusal stands among the texts is left open. It only must not be lost.
  EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const Json& m) { return m.value("id", Json()) == 5; }));
}

TEST_F(AgentTest, a_writer_that_cannot_write_makes_later_sends_fail) {
  h.state.provider_hub->set_request_timeout(300ms);
  // The "closed" message comes after the input was shut, so once the page has it, the pipe is
  // certain to be closed.
  start_agent(AgentKind::codex, Json::array({step("close_stdin", true), step("send", {{"method", "closed"}})}));
  ASSERT_TRUE(wait_events("provider-message-codex", 1));
  // The first text meets the closed pipe; the writer ends and says so to
  // every later sender, while the runtime itself is still up.
  auto first = call("provider_request", {{"provider", "codex"}, {"method", "a"}, {"params", Json::object()}});
  // The queue had already taken this text when the write failed. Its sender is not told and waits
  // until the limit.
  EXPECT_EQ(first.payload, "Provider 请求超时");
  EXPECT_EQ(call("provider_request", {{"provider", "codex"}, {"method", "b"}, {"params", Json::object()}}).payload,
            "Provider 连接已断开");
  // Losing the writer does not end the runtime: the process lives and its output can still be
  // read.
  EXPECT_EQ(Json::parse(call("get_runtime_status", {}).payload)["running"], true);
}

TEST_F(AgentTest, a_request_needs_params_and_sends_null_params_as_an_empty_object) {
  start_agent(AgentKind::codex, Json::array({step("expect", "b"), step("reply", 2)}));
  // Refused before it is sent: the agent expects "b" as its first message and receives exactly
  // one.
  EXPECT_EQ(call("provider_request", {{"provider", "codex"}, {"method", "a"}}).payload,
            "command provider_request missing required key params");
  // A null is accepted where a missing key is not. The agent is still sent an object, as the last
  // check shows.
  EXPECT_TRUE(call("provider_request", {{"provider", "codex"}, {"method", "b"}, {"params", nullptr}}).ok);
  auto sent = received(AgentKind::codex);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["method"], "b");
  EXPECT_EQ(sent[0]["params"], Json::object());
}

TEST_F(AgentTest, commands_refuse_bad_arguments_before_doing_anything) {
  // No agent is running, so "not connected" would be the answer if the arguments were not checked
  // first. The names of the kinds are compared with their case.
  EXPECT_EQ(call("provider_request", {{"provider", "Codex"}, {"method", "x"}, {"params", Json::object()}}).payload,
            "invalid args `provider` for command `provider_request`: unknown variant `Codex`, expected one of "
            "`codex`, `cursor`, `grok`");
  // The id is not known either, but the missing key is reported first.
  EXPECT_EQ(call("provider_respond", {{"provider", "codex"}, {"id", 1}}).payload,
            "command provider_respond missing required key result");
}

}  // namespace
}  // namespace quellmar::agents
