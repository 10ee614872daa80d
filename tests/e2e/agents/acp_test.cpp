// The scripted ACP agent (the real ACP SDK on the agent's side) connected as
// Cursor Agent and as Grok CLI and driven through the application's commands:
// the handshake, a session, a streamed prompt, a permission answered both
// ways, a cancelled prompt and an agent that dies mid-turn.

#include <gmock/gmock.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <iostream>
#include <map>

#include "peer_test.hpp"

namespace quellmar::testing {
namespace {

struct AcpKind {
  AgentKind kind;
  const char* binary_variable;
};

void PrintTo(const AcpKind& value, std::ostream* out) { *out << agent_kind_id(value.kind); }

std::string kind_name(const ::testing::TestParamInfo<AcpKind>& info) {
  return std::string(agent_kind_id(info.param.kind));
}

class AcpTest : public PeerTest, public ::testing::WithParamInterface<AcpKind> {
 protected:
  AgentKind kind() const { return GetParam().kind; }

  agents::ProviderEnv agent_env() {
    // Strict as real agents: a process takes prompts only for the sessions
    // it made or loaded itself.
    agents::ProviderEnv env = {{GetParam().binary_variable, peers::acp_agent_script().string()},
                               {"HOME", scratch.dir("home").string()},
                               {"FAKE_ACP_LOG", log_file().string()},
                               {"FAKE_ACP_STRICT", "1"}};
    if (kind() == AgentKind::grok) {
      env["XAI_API_KEY"] = "xai-test-key";
      env["XAI_API_BASE_URL"] = "http://127.0.0.1:9/v1/";
    }
    return env;
  }
  peers::fs::path log_file() { return scratch.root() / "acp.log"; }
  std::vector<Json> agent_log() {
    std::vector<Json> out;
    std::ifstream in(log_file());
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
  std::optional<Json> logged(const std::string& event) {
    std::optional<Json> found;
    eventually([&] {
      for (auto& entry : agent_log()) {
        if (entry.value("event", "") == event) {
          found = entry;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::string start_turn(const std::string& thread_id, const std::string& text) {
    Json result = request_ok(kind(), "turn/start",
                             {{"threadId", thread_id}, {"input", Json::array({{{"type", "text"}, {"text", text}}})}});
    EXPECT_EQ(result["turn"].value("status", ""), "inProgress");
    return result["turn"].value("id", "");
  }
  /// A store holding the session "stored" in `cwd`, of `turns` turns of a
  /// prompt "问题 n" and an answer "回答 n"; the store's path.
  std::string store_conversation(const std::string& cwd, int turns) {
    Json history = Json::array();
    for (int n = 1; n <= turns; ++n) {
      history.push_back({{"role", "user"}, {"text", "问题 " + std::to_string(n)}});
      history.push_back({{"role", "agent"}, {"text", "回答 " + std::to_string(n)}});
    }
    const auto store = scratch.root() / "acp-sessions.json";
    std::ofstream(store) << Json::array({{{"sessionId", "stored"},
                                          {"cwd", cwd},
                                          {"title", "问题 1"},
                                          {"updatedAt", "2026-01-01T00:00:00Z"},
                                          {"history", history}}})
                                .dump();
    return store.string();
  }
  std::string connect_and_start_session(const agents::ProviderEnv& env) {
    auto connected = connect(kind(), env);
    EXPECT_TRUE(connected.ok) << connected.payload;
    Json thread = request_ok(kind(), "thread/start", {{"cwd", scratch.dir("work").string()}});
    return thread["thread"].value("id", "");
  }
  std::string connect_and_start_session() { return connect_and_start_session(agent_env()); }
  /// Sessions that outlive the agent's process, in a store.
  agents::ProviderEnv stored_env() {
    agents::ProviderEnv env = agent_env();
    env["FAKE_ACP_STORE"] = (scratch.root() / "acp-sessions.json").string();
    return env;
  }
  /// A follow-up in the conversation `thread_id` is answered in full by the
  /// agent's current process, which took the session up first.
  void expect_follow_up_answered(const std::string& thread_id) {
    const std::string turn_id = start_turn(thread_id, "follow-up");
    auto done = wait_message(kind(), turn_completed(turn_id));
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["params"]["turn"]["status"], "completed") << done->dump();
    EXPECT_EQ(deltas(kind(), turn_id), (std::vector<std::string>{"Hello", " from", " ACP"}));
    int loads = 0;
    for (const auto& entry : agent_log()) {
      EXPECT_NE(entry.value("event", ""), "prompt-refused") << entry.dump();
      if (entry.value("event", "") == "load" && entry.value("sessionId", "") == thread_id) ++loads;
    }
    EXPECT_EQ(loads, 1);
    // The turns before the relaunch are still there, the follow-up after them.
    const Json turns = request_ok(kind(), "thread/read", {{"threadId", thread_id}})["thread"]["turns"];
    ASSERT_GE(turns.size(), 2u);
    EXPECT_EQ(turns.back()["id"], turn_id);
    EXPECT_EQ(turns[0]["items"][0]["content"][0]["text"], "hi");
  }
};

TEST_P(AcpTest, connects_with_the_handshake_and_streams_a_prompt) {
  auto connected = connect(kind(), agent_env());
  ASSERT_TRUE(connected.ok) << connected.payload;
  const Json status = Json::parse(connected.payload);
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["executable"], peers::acp_agent_script().string());
  EXPECT_EQ(status["lastError"], nullptr);

  auto start = logged("start");
  ASSERT_TRUE(start);
  auto auth = logged("authenticate");
  ASSERT_TRUE(auth);
  if (kind() == AgentKind::cursor) {
    EXPECT_EQ((*start)["args"], Json::array({"acp"}));
    EXPECT_EQ((*auth)["methodId"], "cursor_login");
  } else {
    EXPECT_EQ((*start)["args"], Json::array({"agent", "--xai-api-base-url", "http://127.0.0.1:9/v1", "stdio"}));
    EXPECT_EQ((*start)["xaiKey"], "xai-test-key");  // in its environment, never an argument
    EXPECT_EQ((*auth)["methodId"], "xai.api_key");
    EXPECT_EQ((*auth)["meta"], (Json{{"headless", true}}));
  }

  Json thread = request_ok(kind(), "thread/start", {{"cwd", scratch.dir("work").string()}});
  const std::string thread_id = thread["thread"].value("id", "");
  EXPECT_EQ(thread_id, "sess-1");
  EXPECT_EQ(thread["thread"]["provider"], agent_kind_id(kind()));

  const std::string turn_id = start_turn(thread_id, "hi");
  auto done = wait_message(kind(), turn_completed(turn_id));
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["params"]["turn"]["status"], "completed");
  EXPECT_EQ(deltas(kind(), turn_id), (std::vector<std::string>{"Hello", " from", " ACP"}));
  // The page only ever sees app-server messages.
  for (const auto& m : messages(kind())) EXPECT_FALSE(m.contains("jsonrpc")) << m.dump();
}

TEST_P(AcpTest, permission_requests_are_answered_through_provider_respond) {
  const std::string thread_id = connect_and_start_session();
  struct Case {
    const char* decision;
    const char* outcome;
  };
  for (const Case& c : {Case{"accept", "allow-once"}, Case{"decline", "reject"}}) {
    SCOPED_TRACE(c.decision);
    const std::string turn_id = start_turn(thread_id, "[permission]");
    auto approval = wait_message(kind(), [&](const Json& m) {
      return m.value("method", "") == "item/commandExecution/requestApproval" &&
             m["params"].value("turnId", "") == turn_id;
    });
    ASSERT_TRUE(approval);
    EXPECT_EQ((*approval)["params"]["command"], "npm test");
    auto pending = Json::parse(h.call("provider_pending_requests", {{"provider", agent_kind_id(kind())}}).payload);
    ASSERT_EQ(pending.size(), 1u);

    auto answered = h.call(
        "provider_respond",
        {{"provider", agent_kind_id(kind())}, {"id", (*approval)["id"]}, {"result", {{"decision", c.decision}}}});
    ASSERT_TRUE(answered.ok) << answered.payload;
    ASSERT_TRUE(wait_message(kind(), turn_completed(turn_id)));
    EXPECT_EQ(deltas(kind(), turn_id), std::vector<std::string>{std::string("permission: ") + c.outcome});
    EXPECT_EQ(Json::parse(h.call("provider_pending_requests", {{"provider", agent_kind_id(kind())}}).payload),
              Json::array());
  }
}

TEST_P(AcpTest, an_interrupt_cancels_the_prompt) {
  const std::string thread_id = connect_and_start_session();
  const std::string turn_id = start_turn(thread_id, "[wait]");
  ASSERT_TRUE(wait_message(kind(), [&](const Json& m) {
    return m.value("method", "") == "item/agentMessage/delta" && m["params"].value("turnId", "") == turn_id;
  }));
  auto interrupted = request(kind(), "turn/interrupt", {{"threadId", thread_id}, {"turnId", turn_id}});
  ASSERT_TRUE(interrupted.ok) << interrupted.payload;
  ASSERT_TRUE(logged("cancel"));
  auto done = wait_message(kind(), turn_completed(turn_id));
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["params"]["turn"]["status"], "interrupted");
}

TEST_P(AcpTest, an_agent_that_dies_mid_turn_ends_its_runtime_and_the_conversation_goes_on_after_a_reconnect) {
  const std::string thread_id = connect_and_start_session(stored_env());
  const std::string first = start_turn(thread_id, "hi");
  ASSERT_TRUE(wait_message(kind(), turn_completed(first)));
  (void)start_turn(thread_id, "[crash]");
  ASSERT_TRUE(wait_message(kind(), [&](const Json& m) {
    return m.value("method", "") == "item/agentMessage/delta" && m["params"].value("delta", "") == "about to crash";
  }));
  const std::string status_event(provider_status_event(kind()));
  ASSERT_TRUE(eventually([&] { return !h.shell.events_named(status_event).empty(); }));
  EXPECT_EQ(event_texts(status_event), std::vector<std::string>{"\"disconnected\""});
  EXPECT_EQ(h.shell.events_named("codex-runtime-exited").size(), 1u);
  EXPECT_FALSE(status(kind()).running);

  // The prompt's request, still waiting for the agent's answer, ended with
  // the runtime: nothing of it is left waiting.
  auto pending = boost::asio::co_spawn(
      h.runtime.executor(),
      [&]() -> awaitable<std::size_t> { co_return (co_await h.state.provider_hub->pending_requests.lock())->size(); },
      boost::asio::use_future);
  EXPECT_EQ(pending.get(), 0u);
  EXPECT_EQ(request(kind(), "thread/list", Json::object()).payload, "Provider 尚未连接");

  auto again = connect(kind(), stored_env());
  ASSERT_TRUE(again.ok) << again.payload;
  expect_follow_up_answered(thread_id);
}

// A stored conversation opened as the page opens it: the agent replays every
// turn as its prompt, its answer and the turn's end, and the page reads the
// thread again after each "turn/completed" it sees while the load runs.
TEST_P(AcpTest, a_long_stored_conversation_loads_whole_while_the_page_reads_it_again) {
  constexpr int kTurns = 400;
  const std::string cwd = scratch.dir("work").string();
  agents::ProviderEnv env = agent_env();
  env["FAKE_ACP_STORE"] = store_conversation(cwd, kTurns);
  env["FAKE_ACP_REPLAY"] = "markers";
  ASSERT_TRUE(connect(kind(), env).ok);
  (void)request_ok(kind(), "thread/list", Json::object());

  const Json read_params = {{"threadId", "stored"}, {"cwd", cwd}};
  auto provider_request = [&](const char* method) {
    return h.start("provider_request",
                   {{"provider", agent_kind_id(kind())}, {"method", method}, {"params", read_params}});
  };
  // The page reads the thread again and again while the agent replays it.
  auto opened = provider_request("thread/resume");
  std::optional<std::future<Answer>> reading;
  int reads = 0;
  const auto deadline = std::chrono::steady_clock::now() + 2 * test_support::kPatience;
  while (opened.wait_for(2ms) != std::future_status::ready) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the load never ended";
    if (reading && reading->wait_for(0s) == std::future_status::ready) reading.reset();
    if (!reading) {
      reading = provider_request("thread/read");
      ++reads;
    }
  }
  if (reading) (void)reading->get();
  EXPECT_GT(reads, 0) << "the page never read during the replay";
  // The replayed turns came with the answer, not one by one besides it.
  for (const auto& m : messages(kind())) {
    const std::string method = m.value("method", "");
    EXPECT_FALSE(method.starts_with("item/") || method.starts_with("turn/")) << m.dump();
  }

  const Answer answer = opened.get();
  ASSERT_TRUE(answer.ok) << answer.payload;
  const Json turns = Json::parse(answer.payload)["thread"]["turns"];
  ASSERT_EQ(turns.size(), static_cast<std::size_t>(kTurns));
  for (int n = 1; n <= kTurns; ++n) {
    const Json& items = turns[n - 1]["items"];
    ASSERT_EQ(items.size(), 2u) << "turn " << n << ": " << turns[n - 1].dump();
    EXPECT_EQ(items[0]["content"][0]["text"], "问题 " + std::to_string(n));
    EXPECT_EQ(items[1]["text"], "回答 " + std::to_string(n));
  }
  // Loaded once: reading again shows the same turns with the same ids.
  EXPECT_EQ(request_ok(kind(), "thread/read", read_params)["thread"]["turns"], turns);
}

// The page opens a conversation without its turns, draws its newest page and
// reads the older ones after that, following the cursor. The agent replays
// the session as the protocol has it, without marking where turns end.
TEST_P(AcpTest, a_long_stored_conversation_opens_on_its_newest_page) {
  constexpr int kTurns = 1000;
  const std::string cwd = scratch.dir("work").string();
  agents::ProviderEnv env = agent_env();
  env["FAKE_ACP_STORE"] = store_conversation(cwd, kTurns);
  env["FAKE_ACP_REPLAY"] = "plain";
  ASSERT_TRUE(connect(kind(), env).ok);
  (void)request_ok(kind(), "thread/list", Json::object());

  const Json opened =
      request_ok(kind(), "thread/resume", {{"threadId", "stored"}, {"cwd", cwd}, {"excludeTurns", true}});
  EXPECT_EQ(opened["thread"]["id"], "stored");
  EXPECT_EQ(opened["thread"]["turns"], Json::array());

  auto listing = [&](int limit, const Json& cursor) {
    Json params = {{"threadId", "stored"}, {"limit", limit}, {"sortDirection", "desc"}, {"itemsView", "full"}};
    if (!cursor.is_null()) params["cursor"] = cursor;
    return request_ok(kind(), "thread/turns/list", params);
  };
  // Each turn as the agent stored it: its prompt, a tool call in every second
  // turn, its answer.
  auto expect_turn = [](const Json& turn, int n) {
    const Json& items = turn["items"];
    ASSERT_EQ(items.size(), n % 2 == 0 ? 3u : 2u) << "turn " << n << ": " << turn.dump();
    EXPECT_EQ(items[0]["content"][0]["text"], "问题 " + std::to_string(n));
    if (n % 2 == 0) {
      EXPECT_EQ(items[1]["type"], "dynamicToolCall");
    }
    EXPECT_EQ(items.back()["text"], "回答 " + std::to_string(n));
    EXPECT_EQ(turn["status"], "completed");
  };
  const Json newest = listing(20, nullptr);
  ASSERT_EQ(newest["data"].size(), 20u);
  for (int k = 0; k < 20; ++k) expect_turn(newest["data"][k], kTurns - k);

  // The older turns, a hundred at a time, each once, down to the first.
  int n = kTurns - 20;
  int pages = 0;
  for (Json cursor = newest["nextCursor"]; !cursor.is_null() && pages < 20; ++pages) {
    ASSERT_TRUE(cursor.is_string()) << cursor.dump();
    const Json page = listing(100, cursor);
    for (const Json& turn : page["data"]) expect_turn(turn, n--);
    cursor = page["nextCursor"];
  }
  EXPECT_EQ(n, 0);
  EXPECT_EQ(pages, 10);
}

// An agent that answers session/load first and replays the history after its
// answer: opened, the replay is history (nothing runs, the queue is free) and
// the follow-up is a turn of its own; after a relaunch the follow-up sets the
// load off, and the late replay is neither glued into it nor shown twice.
TEST_P(AcpTest, an_agent_that_replays_after_answering_the_load_leaves_its_history_ended_and_follow_ups_apart) {
  const std::string cwd = scratch.dir("work").string();
  agents::ProviderEnv env = agent_env();
  env["FAKE_ACP_STORE"] = store_conversation(cwd, 2);
  env["FAKE_ACP_LATE_REPLAY"] = "1";
  ASSERT_TRUE(connect(kind(), env).ok);
  (void)request_ok(kind(), "thread/list", Json::object());
  const Json read_params = {{"threadId", "stored"}, {"cwd", cwd}};
  (void)request_ok(kind(), "thread/resume", read_params);
  // The answer came first; the replayed turns follow, each ended.
  Json thread;
  ASSERT_TRUE(eventually([&] {
    thread = request_ok(kind(), "thread/read", read_params)["thread"];
    return thread["turns"].size() == 2u && thread["turns"][1]["items"].size() == 3u;
  })) << thread.dump();
  EXPECT_EQ(thread["status"]["type"], "idle");
  for (const Json& turn : thread["turns"]) EXPECT_EQ(turn["status"], "completed") << turn.dump();

  auto follow_up = [&](const std::string& text) {
    const std::string turn_id = start_turn("stored", text);
    auto done = wait_message(kind(), turn_completed(turn_id));
    EXPECT_TRUE(done);
    if (done) {
      EXPECT_EQ((*done)["params"]["turn"]["status"], "completed") << done->dump();
    }
    EXPECT_EQ(deltas(kind(), turn_id), (std::vector<std::string>{"Hello", " from", " ACP"}));
    const Json turns = request_ok(kind(), "thread/read", read_params)["thread"]["turns"];
    EXPECT_EQ(turns.back()["id"], turn_id);
    const Json& items = turns.back()["items"];
    EXPECT_EQ(items.size(), 2u) << turns.back().dump();
    EXPECT_EQ(items[0]["content"][0]["text"], text);
    EXPECT_EQ(items.back()["text"], "Hello from ACP");
    return turns;
  };
  Json turns = follow_up("接着说");
  EXPECT_EQ(turns.size(), 3u);

  // A new process of the agent: the follow-up takes the session up first.
  ASSERT_TRUE(h.call("provider_disconnect", {{"provider", agent_kind_id(kind())}}).ok);
  ASSERT_TRUE(connect(kind(), env).ok);
  turns = follow_up("再说一次");
  ASSERT_EQ(turns.size(), 4u) << turns.dump();
  EXPECT_EQ(turns[0]["items"][0]["content"][0]["text"], "问题 1");
  EXPECT_EQ(turns[2]["items"][0]["content"][0]["text"], "接着说");
  for (const auto& entry : agent_log()) EXPECT_NE(entry.value("event", ""), "prompt-refused") << entry.dump();
}

// An agent that replays a loaded session slowly, after answering the load (a
// long history, a slow pipe): a prompt sent meanwhile is written only once
// the replay is over, and is answered in a turn of its own after the replayed
// ones. A Stop before the prompt is written ends its turn and sends the agent
// nothing; the next prompt again waits for the replay, and is answered alone.
TEST_P(AcpTest, a_prompt_after_a_load_waits_for_a_slow_late_replay_and_a_stop_meanwhile_sends_nothing) {
  const std::string cwd = scratch.dir("work").string();
  agents::ProviderEnv env = agent_env();
  env["FAKE_ACP_STORE"] = store_conversation(cwd, 3);
  env["FAKE_ACP_LATE_REPLAY"] = "free";
  env["FAKE_ACP_REPLAY_PACE"] = "100";
  ASSERT_TRUE(connect(kind(), env).ok);
  (void)request_ok(kind(), "thread/list", Json::object());
  const Json read_params = {{"threadId", "stored"}, {"cwd", cwd}};
  (void)request_ok(kind(), "thread/resume", read_params);
  // Sent at once, while the replay (seven updates, 0.1 s apart) arrives.
  const std::string typed = start_turn("stored", "typed");
  auto done = wait_message(kind(), turn_completed(typed));
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["params"]["turn"]["status"], "completed") << done->dump();
  EXPECT_EQ(deltas(kind(), typed), (std::vector<std::string>{"Hello", " from", " ACP"}));
  Json turns = request_ok(kind(), "thread/read", read_params)["thread"]["turns"];
  ASSERT_EQ(turns.size(), 4u) << turns.dump();
  for (int n = 1; n <= 3; ++n) {
    const Json& turn = turns[n - 1];
    EXPECT_EQ(turn["status"], "completed") << turn.dump();
    EXPECT_EQ(turn["items"][0]["content"][0]["text"], "问题 " + std::to_string(n)) << turn.dump();
    EXPECT_EQ(turn["items"].back()["text"], "回答 " + std::to_string(n)) << turn.dump();
  }
  EXPECT_EQ(turns[3]["id"], typed);
  EXPECT_EQ(turns[3]["items"].size(), 2u) << turns[3].dump();
  // The agent had written its whole replay before it got the prompt.
  std::optional<std::uint64_t> answered_at, prompt_at;
  for (const auto& entry : agent_log()) {
    if (entry.value("event", "") == "load-answered") answered_at = entry.value("at", std::uint64_t{0});
    if (entry.value("event", "") == "prompt") prompt_at = entry.value("at", std::uint64_t{0});
  }
  ASSERT_TRUE(answered_at && prompt_at);
  EXPECT_GE(*prompt_at - *answered_at, 700u);

  // A new process: the next prompt takes the session up, and is stopped
  // while the replay that follows the load's answer still arrives.
  ASSERT_TRUE(h.call("provider_disconnect", {{"provider", agent_kind_id(kind())}}).ok);
  ASSERT_TRUE(connect(kind(), env).ok);
  const std::string stopped = start_turn("stored", "[wait] never sent");
  EXPECT_EQ(request_ok(kind(), "turn/interrupt", {{"threadId", "stored"}, {"turnId", stopped}}), Json::object());
  Json thread = request_ok(kind(), "thread/read", read_params)["thread"];
  EXPECT_EQ(thread["status"]["type"], "idle");
  EXPECT_EQ(thread["turns"].back()["id"], stopped);
  EXPECT_EQ(thread["turns"].back()["status"], "interrupted");
  const std::string again = start_turn("stored", "again");
  done = wait_message(kind(), turn_completed(again));
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["params"]["turn"]["status"], "completed") << done->dump();
  EXPECT_EQ(deltas(kind(), again), (std::vector<std::string>{"Hello", " from", " ACP"}));
  turns = request_ok(kind(), "thread/read", read_params)["thread"]["turns"];
  ASSERT_EQ(turns.size(), 6u) << turns.dump();
  EXPECT_EQ(turns[4]["status"], "interrupted");
  EXPECT_EQ(turns[5]["id"], again);
  EXPECT_EQ(turns[5]["items"].size(), 2u) << turns[5].dump();
  for (const auto& entry : agent_log()) {
    EXPECT_NE(entry.value("text", ""), "[wait] never sent") << entry.dump();
    EXPECT_NE(entry.value("event", ""), "cancel") << entry.dump();
    EXPECT_NE(entry.value("event", ""), "prompt-refused") << entry.dump();
  }
}

// An agent that replays before it answers the load (as most do): the first
// prompt after the load waits the quiet time once, the next one not at all.
// Prints the delay from the load's answer to the prompt's arrival.
TEST_P(AcpTest, the_first_prompt_after_a_load_waits_the_quiet_time_once) {
  const std::string cwd = scratch.dir("work").string();
  agents::ProviderEnv env = agent_env();
  env["FAKE_ACP_STORE"] = store_conversation(cwd, 2);
  env["FAKE_ACP_REPLAY"] = "plain";
  std::vector<std::uint64_t> delays;
  for (int run = 0; run < 5; ++run) {
    ASSERT_TRUE(connect(kind(), env).ok);
    if (run == 0) (void)request_ok(kind(), "thread/list", Json::object());
    const auto logged_before = agent_log().size();
    for (const char* text : {"first", "second"}) {
      const std::string turn = start_turn("stored", text);
      auto done = wait_message(kind(), turn_completed(turn));
      ASSERT_TRUE(done);
      EXPECT_EQ((*done)["params"]["turn"]["status"], "completed") << done->dump();
    }
    std::optional<std::uint64_t> answered_at;
    std::vector<std::uint64_t> prompts_at;
    const auto log = agent_log();
    for (std::size_t i = logged_before; i < log.size(); ++i) {
      if (log[i].value("event", "") == "load-answered") answered_at = log[i].value("at", std::uint64_t{0});
      if (log[i].value("event", "") == "prompt") prompts_at.push_back(log[i].value("at", std::uint64_t{0}));
    }
    ASSERT_TRUE(answered_at);
    ASSERT_EQ(prompts_at.size(), 2u);
    delays.push_back(prompts_at[0] - *answered_at);
    EXPECT_GE(delays.back(), 300u);
    ASSERT_TRUE(h.call("provider_disconnect", {{"provider", agent_kind_id(kind())}}).ok);
  }
  std::sort(delays.begin(), delays.end());
  std::cout << "first prompt after a load, " << agent_kind_id(kind()) << ": median " << delays[delays.size() / 2]
            << " ms from the load's answer (" << delays.front() << " to " << delays.back() << " ms)\n";
  EXPECT_LT(delays[delays.size() / 2], 3000u);
}

// An agent that lists no sessions: the conversations made with it are kept by
// the application and listed again after a restart (a new application on the
// same data folder), and one the agent no longer has is dropped.
TEST_P(AcpTest, conversations_of_an_agent_that_lists_none_outlive_a_restart) {
  const std::string cwd = scratch.dir("work").string();
  const auto store = scratch.root() / "agent-store.json";
  agents::ProviderEnv env = agent_env();
  env["FAKE_ACP_MODE"] = "no-list";
  env["FAKE_ACP_STORE"] = store.string();
  ASSERT_TRUE(connect(kind(), env).ok);
  const std::string kept = request_ok(kind(), "thread/start", {{"cwd", cwd}})["thread"].value("id", "");
  const std::string turn = start_turn(kept, "记住这个对话");
  ASSERT_TRUE(wait_message(kind(), turn_completed(turn)));
  const std::string gone = request_ok(kind(), "thread/start", {{"cwd", cwd}})["thread"].value("id", "");
  ASSERT_TRUE(h.call("provider_stop").ok);

  // A later run of the application: its own state, the same data folder.
  const auto listed_after_restart = [&](const std::function<void(DispatchHarness&)>& then = {}) {
    DispatchHarness again;
    again.state.gateway_settings.data_dir = [data = data_dir()]() -> Result<peers::fs::path> { return data; };
    auto connected =
        again.call("provider_connect", {{"config", {{"provider", agent_kind_id(kind())}, {"providerEnv", env}}}}, 30s);
    EXPECT_TRUE(connected.ok) << connected.payload;
    auto list =
        again.call("provider_request",
                   {{"provider", agent_kind_id(kind())}, {"method", "thread/list"}, {"params", Json::object()}}, 30s);
    EXPECT_TRUE(list.ok) << list.payload;
    std::vector<Json> threads;
    if (list.ok) {
      const Json listed = Json::parse(list.payload);
      for (const Json& thread : listed["data"]) threads.push_back(thread);
    }
    if (then) then(again);
    EXPECT_TRUE(again.call("provider_stop").ok);
    return threads;
  };

  std::vector<Json> threads = listed_after_restart([&](DispatchHarness& again) {
    // The agent has lost one of them: its load fails, and it is dropped.
    Json agent_sessions = Json::parse(std::ifstream(store));
    agent_sessions.erase(std::remove_if(agent_sessions.begin(), agent_sessions.end(),
                                        [&](const Json& s) { return s["sessionId"] == gone; }),
                         agent_sessions.end());
    std::ofstream(store) << agent_sessions.dump();
    auto failed = again.call("provider_request",
                             {{"provider", agent_kind_id(kind())},
                              {"method", "thread/read"},
                              {"params", {{"threadId", gone}, {"includeTurns", true}}}},
                             30s);
    EXPECT_FALSE(failed.ok) << failed.payload;
    // The other opens with its history, loaded from the agent.
    auto read = again.call("provider_request",
                           {{"provider", agent_kind_id(kind())},
                            {"method", "thread/read"},
                            {"params", {{"threadId", kept}, {"includeTurns", true}}}},
                           30s);
    ASSERT_TRUE(read.ok) << read.payload;
    const Json turns = Json::parse(read.payload)["thread"]["turns"];
    ASSERT_EQ(turns.size(), 1u);
    EXPECT_EQ(turns[0]["items"][0]["content"][0]["text"], "记住这个对话");
  });
  ASSERT_EQ(threads.size(), 2u);
  // Newest first as the page sorts them; both with their folder.
  std::map<std::string, Json> by_id;
  for (const Json& thread : threads) by_id[thread.value("id", "")] = thread;
  ASSERT_TRUE(by_id.contains(kept) && by_id.contains(gone));
  EXPECT_EQ(by_id[kept]["cwd"], cwd);
  EXPECT_EQ(by_id[kept]["preview"], "记住这个对话");
  EXPECT_EQ(by_id[kept]["status"]["type"], "idle");

  threads = listed_after_restart();
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads[0]["id"], kept);
}

TEST_P(AcpTest, disconnect_stops_the_agent_and_a_new_connect_starts_a_new_one_that_goes_on_with_the_conversation) {
  auto first = connect(kind(), stored_env());
  ASSERT_TRUE(first.ok);
  const int pid = Json::parse(first.payload)["pid"].get<int>();
  const std::string thread_id =
      request_ok(kind(), "thread/start", {{"cwd", scratch.dir("work").string()}})["thread"].value("id", "");
  const std::string turn_id = start_turn(thread_id, "hi");
  ASSERT_TRUE(wait_message(kind(), turn_completed(turn_id)));
  auto disconnected = h.call("provider_disconnect", {{"provider", agent_kind_id(kind())}});
  ASSERT_TRUE(disconnected.ok);
  EXPECT_FALSE(peers::process_exists(pid));
  EXPECT_EQ(event_texts(provider_status_event(kind())), std::vector<std::string>{"\"disconnected\""});

  auto second = connect(kind(), stored_env());
  ASSERT_TRUE(second.ok) << second.payload;
  EXPECT_NE(Json::parse(second.payload)["pid"], pid);
  expect_follow_up_answered(thread_id);
}

INSTANTIATE_TEST_SUITE_P(Agents, AcpTest,
                         ::testing::Values(AcpKind{AgentKind::cursor, "CURSOR_AGENT_BINARY"},
                                           AcpKind{AgentKind::grok, "GROK_BINARY"}),
                         kind_name);

}  // namespace
}  // namespace quellmar::testing
