// The real Codex app server as the application's own child (its daemon
// refused), connected and driven through the application's
// commands: a thread, a streamed turn against the fake model service, command
// approvals answered both ways, an interrupted turn, disconnect and stop.

#include <gmock/gmock.h>

#include "peer_test.hpp"

namespace quellmar::testing {
namespace {

// Each test drives Codex in one fixed order: connect, start a thread, start a turn with the
// thread's id, then wait for messages until the one that ends that turn. Requests answer with ids,
// while the progress of a turn arrives separately as messages, so the tests match those messages
// by turn id. The fixture builds the model service and the sandbox before a test body runs, and
// the helpers dereference them unchecked. Prompt text picks the scenario: plain text gets a fixed
// answer, while the prefixes "[command]" and "[slow]" lead to a command approval and to a turn
// that can be interrupted.
constexpr AgentKind kCodex = AgentKind::codex;

class CodexTest : public PeerTest {
 protected:
  void SetUp() override {
    PeerTest::SetUp();
    // A skip in the base SetUp only returns from that function, so it has to be checked again here
    // before anything is built.
    if (IsSkipped()) return;
    binary_ = peers::codex_binary();
    ASSERT_TRUE(binary_) << "the Codex package has no native binary for this machine";
    model_.emplace(h.runtime, scratch.root() / "model-requests.log");
    ASSERT_NE(model_->port(), 0) << "the fake model service did not start";
    // The sandbox is built from the running model service, so it comes after the port check.
    sandbox_.emplace(scratch, *model_);
    // These tests drive Codex as our own child; the daemon has its own.
    binary_ = peers::codex_without_daemon(*binary_, scratch.root());
  }

  Answer connect_codex() { return connect(kCodex, sandbox_->env(), {{"codexBinary", binary_->string()}}); }

  // The policy decides whether commands raise approval requests: the default "never" suits turns
  // that run none, and the approval test passes "untrusted".
  std::string start_thread(const char* approval_policy = "never") {
    Json result = request_ok(
        kCodex, "thread/start",
        {{"cwd", sandbox_->work.string()}, {"approvalPolicy", approval_policy}, {"sandbox", "workspace-write"}});
    return result["thread"].value("id", "");
  }
  std::string start_turn(const std::string& thread_id, const std::string& text) {
    Json result = request_ok(kCodex, "turn/start",
                             {{"threadId", thread_id}, {"input", Json::array({{{"type", "text"}, {"text", text}}})}});
    return result["turn"].value("id", "");
  }
  /// Index of the first message that satisfies `match`, or -1.
  int index_of(const std::function<bool(const Json&)>& match) {
    // The index refers to the list as fetched by this call, so comparing results of separate calls
    // relies on messages only being appended.
    auto all = messages(kCodex);
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (match(all[i])) return static_cast<int>(i);
    }
    return -1;
  }

  // These are optional because SetUp fills them after the skip check. Members are destroyed in
  // reverse order, so the sandbox goes before the model service it was built from.
  std::optional<peers::fs::path> binary_;
  std::optional<peers::FakeResponses> model_;
  std::optional<peers::CodexSandbox> sandbox_;
};

TEST_F(CodexTest, a_turn_streams_the_models_answer_in_order) {
  auto connected = connect_codex();
  ASSERT_TRUE(connected.ok) << connected.payload;
  const Json status = Json::parse(connected.payload);
  EXPECT_EQ(status["running"], true);
  // SetUp replaced binary_ with the daemonless variant, so that is the path expected here.
  EXPECT_EQ(status["executable"], binary_->string());
  EXPECT_TRUE(status["pid"].is_number());
  EXPECT_EQ(status["lastError"], nullptr);

  const std::string thread_id = start_thread();
  ASSERT_FALSE(thread_id.empty());
  const std::string turn_id = start_turn(thread_id, "hi");
  ASSERT_FALSE(turn_id.empty());
  // The deltas are compared as a complete list, so the turn has to be over before they are read.
  ASSERT_TRUE(wait_message(kCodex, turn_completed(turn_id)));

  EXPECT_EQ(deltas(kCodex, turn_id), (std::vector<std::string>{"Hello", " from", " the fake model"}));
  const int started = index_of([&](const Json& m) { return m.value("method", "") == "turn/started"; });
  const int first_delta = index_of(method_is("item/agentMessage/delta"));
  const int completed = index_of(turn_completed(turn_id));
  EXPECT_LT(started, first_delta);
  EXPECT_LT(first_delta, completed);
  auto done = wait_message(kCodex, turn_completed(turn_id));
  EXPECT_EQ((*done)["params"]["turn"]["status"], "completed");
  // The handshake's answer waits for nobody: it is dropped, not shown.
  EXPECT_EQ(index_of([](const Json& m) { return m.contains("id") && !m.contains("method"); }), -1);
}

TEST_F(CodexTest, command_approvals_are_answered_through_provider_respond) {
  ASSERT_TRUE(connect_codex().ok);
  const std::string thread_id = start_thread("untrusted");

  struct Case {
    const char* decision;
    const char* file;
    bool created;
  };
  // Both cases share one thread and one message list, so the second round still sees the first
  // round's messages.
  for (const Case& c : {Case{"accept", "accepted.txt", true}, Case{"decline", "declined.txt", false}}) {
    SCOPED_TRACE(c.decision);
    const std::string turn_id = start_turn(thread_id, std::string("[command] touch ") + c.file);
    // Matching on the turn id keeps the "decline" round from picking up the approval already
    // answered in the "accept" round.
    auto approval = wait_message(kCodex, [&](const Json& m) {
      return m.value("method", "") == "item/commandExecution/requestApproval" &&
             m["params"].value("turnId", "") == turn_id;
    });
    ASSERT_TRUE(approval);
    EXPECT_THAT((*approval)["params"].value("command", ""), ::testing::HasSubstr(c.file));

    // Listed as waiting until answered.
    auto pending = h.call("provider_pending_requests", {{"provider", "codex"}});
    ASSERT_TRUE(pending.ok);
    // Exactly one is waiting even in the second round, because the first round's request was
    // answered.
    ASSERT_EQ(Json::parse(pending.payload).size(), 1u);
    EXPECT_EQ(Json::parse(pending.payload)[0]["id"], (*approval)["id"]);

    auto answered = h.call("provider_respond",
                           {{"provider", "codex"}, {"id", (*approval)["id"]}, {"result", {{"decision", c.decision}}}});
    ASSERT_TRUE(answered.ok) << answered.payload;
    EXPECT_EQ(answered.payload, "null");
    auto done = wait_message(kCodex, turn_completed(turn_id));
    ASSERT_TRUE(done);
    // The file is checked only once the turn has completed, as the command runs after the answer.
    // The relative name resolves against the thread's cwd, the sandbox's work folder.
    EXPECT_EQ(peers::fs::exists(sandbox_->work / c.file), c.created);
    // The text is the same for both decisions, so only the file shows whether the command ran.
    EXPECT_EQ(deltas(kCodex, turn_id), (std::vector<std::string>{"command", " finished"}));
    EXPECT_EQ(Json::parse(h.call("provider_pending_requests", {{"provider", "codex"}}).payload), Json::array());
  }
}

TEST_F(CodexTest, an_interrupted_turn_ends_as_interrupted_and_disconnect_then_stop_end_codex) {
  auto connected = connect_codex();
  ASSERT_TRUE(connected.ok);
  // The pid is kept now because the status after the stop no longer carries it.
  const int pid = Json::parse(connected.payload)["pid"].get<int>();
  const std::string thread_id = start_thread();
  const std::string turn_id = start_turn(thread_id, "[slow]");
  // Waiting for a first delta of this turn makes sure it is streaming when the interrupt is sent.
  ASSERT_TRUE(wait_message(kCodex, [&](const Json& m) {
    return m.value("method", "") == "item/agentMessage/delta" && m["params"].value("turnId", "") == turn_id;
  }));

  auto interrupted = request(kCodex, "turn/interrupt", {{"threadId", thread_id}, {"turnId", turn_id}});
  ASSERT_TRUE(interrupted.ok) << interrupted.payload;
  // An interrupted turn also ends with the completed message; only its status tells the two apart.
  auto done = wait_message(kCodex, turn_completed(turn_id));
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["params"]["turn"]["status"], "interrupted");

  // Disconnecting Codex leaves it as it is (it may be the shared daemon);
  // stop ends it and waits for it.
  auto disconnected = h.call("provider_disconnect", {{"provider", "codex"}});
  ASSERT_TRUE(disconnected.ok);
  EXPECT_EQ(disconnected.payload, "null");
  EXPECT_TRUE(status(kCodex).running);
  EXPECT_TRUE(peers::process_exists(pid));

  auto stopped = h.call("provider_stop");
  ASSERT_TRUE(stopped.ok) << stopped.payload;
  // No polling is needed, since the stop returns after the process has ended.
  EXPECT_FALSE(peers::process_exists(pid));
  EXPECT_EQ(status(kCodex), agents::RuntimeStatus{});
  EXPECT_EQ(request(kCodex, "thread/list", Json::object()).payload, "Provider 尚未连接");
}

TEST_F(CodexTest, a_second_connect_reuses_the_running_app_server) {
  auto first = connect_codex();
  ASSERT_TRUE(first.ok);
  // This path cannot be launched, so success means that the binary setting was not used to start
  // anything.
  auto second = connect(kCodex, sandbox_->env(), {{"codexBinary", "/no/such/codex"}});
  ASSERT_TRUE(second.ok) << second.payload;
  // The payload includes the pid, so equal text also means the same process.
  EXPECT_EQ(second.payload, first.payload);
}

}  // namespace
}  // namespace quellmar::testing
