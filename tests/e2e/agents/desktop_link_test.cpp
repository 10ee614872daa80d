// Two desktops of one machine. Desktop A is the application without its
// window in a process of its own, with its own HOME and data folder, its
// gateway on 127.0.0.1 and the ACP SDK agent connected as Cursor Agent.
// Desktop B (this process, its own data folder) pairs with A from A's pairing
// code, links its Cursor kind to A and drives A's agent through the link: a
// streamed prompt, an approval answered from B, A's queue shown on B. A then
// quits and starts again; B sees the link end, cannot connect meanwhile,
// and connects again once A is back. The probe tells the live A from a
// wrong pin and from a listener that never answers.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "core/files.hpp"
#include "gateway/link/pairing_client.hpp"
#include "gateway/link/saved_connections.hpp"
#include "gateway/server/identity.hpp"
#include "peer_test.hpp"

extern char** environ;

namespace quellmar::testing {
namespace {

namespace fs = std::filesystem;

// The other desktop: the host program, one command a line in, answers and
// events a line out.
class DesktopProcess {
 public:
  explicit DesktopProcess(std::map<std::string, std::string> env) : env_(std::move(env)) {}
  ~DesktopProcess() { quit(); }

  void start() {
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string var(*e);
      if (!env_.contains(var.substr(0, var.find('=')))) vars.push_back(var);
    }
    for (const auto& [name, value] : env_) vars.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string program = QUELLMAR_DESKTOP_HOST;
    char* argv[] = {program.data(), nullptr};
    ASSERT_EQ(::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    {
      std::lock_guard lock(mutex_);
      answers_.clear();
      events_.clear();
      ready_ = false;
    }
    reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, 30s, [&] { return ready_; })) << "the desktop did not start";
  }

  /// Ends input and waits for the process to end: its agents and gateway
  /// stop with it.
  void quit() {
    if (pid_ <= 0) return;
    ::close(input_);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + test_support::kPatience;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        ADD_FAILURE() << "the desktop did not quit";
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    pid_ = 0;
    if (reader_.joinable()) reader_.join();
  }

  Answer call(const std::string& cmd, Json args = Json::object(), std::chrono::milliseconds limit = 30s) {
    const int id = next_id_++;
    const std::string line = Json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump() + "\n";
    EXPECT_EQ(::write(input_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return answers_.contains(id); })) return Answer{};
    return answers_[id];
  }
  Json call_ok(const std::string& cmd, Json args = Json::object()) {
    auto answer = call(cmd, std::move(args));
    EXPECT_TRUE(answer.ok) << cmd << ": " << answer.payload;
    return answer.ok ? Json::parse(answer.payload) : Json();
  }

  /// The payload of the first event `name` after the first `seen`, waiting for it.
  std::optional<Json> wait_event(const std::string& name, std::size_t seen = 0) {
    std::unique_lock lock(mutex_);
    std::optional<Json> found;
    changed_.wait_for(lock, 30s, [&] {
      std::size_t n = 0;
      for (const auto& [event, payload] : events_) {
        if (event == name && n++ == seen) {
          found = Json::parse(payload);
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  void read_lines(int fd) {
    std::string pending;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        const Json line = Json::parse(pending.substr(0, end));
        pending.erase(0, end + 1);
        std::lock_guard lock(mutex_);
        if (line.contains("ready")) {
          ready_ = true;
        } else if (line.contains("event")) {
          events_.emplace_back(line["event"].get<std::string>(), line["payload"].get<std::string>());
        } else {
          answers_[line["id"].get<int>()] = Answer{line["ok"].get<bool>(), line["payload"].get<std::string>(), true};
        }
        changed_.notify_all();
      }
    }
    ::close(fd);
  }

  std::map<std::string, std::string> env_;
  pid_t pid_ = 0;
  int input_ = -1;
  int next_id_ = 1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
  std::map<int, Answer> answers_;
  std::vector<std::pair<std::string, std::string>> events_;
};

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class DesktopLinkTest : public PeerTest {
 protected:
  void SetUp() override {
    PeerTest::SetUp();
    if (IsSkipped()) return;
    b_data = scratch.dir("b-data");
    h.state.gateway_settings.data_dir = [dir = b_data] { return Result<fs::path>(dir); };
    const fs::path home = scratch.dir("a-home");
    a = std::make_unique<DesktopProcess>(
        std::map<std::string, std::string>{{"HOME", home.string()},
                                           {"XDG_DATA_HOME", (home / ".local/share").string()},
                                           {"XDG_CONFIG_HOME", (home / ".config").string()},
                                           {"QUELLMAR_GATEWAY_BIND_ADDRESS", "127.0.0.1"}});
  }
  void TearDown() override {
    if (a) a->quit();
    PeerTest::TearDown();
  }

  /// A's agent and gateway, as A's user starts them.
  Json start_desktop_a() {
    a->start();
    Json env = {{"CURSOR_AGENT_BINARY", peers::acp_agent_script().string()},
                {"FAKE_ACP_LOG", (scratch.root() / "acp.log").string()}};
    a->call_ok("provider_connect", {{"config", {{"provider", "cursor"}, {"providerEnv", env}}}});
    return a->call_ok("start_gateway", {{"provider", "cursor"}});
  }

  Answer link(const std::string& connection_id) {
    return h.call("provider_connect", {{"config", {{"provider", "cursor"}, {"remoteConnectionId", connection_id}}}},
                  30s);
  }

  std::vector<gateway::StoredConnection> saved() {
    return gateway::parse_saved_connections(read_text(b_data / "saved-connections.json")).value();
  }

  std::string start_turn(const std::string& thread_id, const std::string& text) {
    Json result = request_ok(AgentKind::cursor, "turn/start",
                             {{"threadId", thread_id}, {"input", Json::array({{{"type", "text"}, {"text", text}}})}});
    return result["turn"].value("id", "");
  }

  /// B pairs with A from A's pairing code, A's user approving; the saved
  /// connection's id.
  std::string pair_with_a() {
    const Json code = a->call_ok("create_pairing_code");
    auto exchange = h.start("exchange_pairing_code", {{"value", code}});
    auto asked = a->wait_event("gateway-pairing-requested");
    EXPECT_TRUE(asked);
    if (!asked) return {};
    a->call_ok("respond_gateway_pairing", {{"requestId", (*asked)["requestId"]}, {"approved", true}});
    EXPECT_EQ(exchange.wait_for(test_support::kPatience), std::future_status::ready);
    const Answer paired = exchange.get();
    EXPECT_TRUE(paired.ok) << paired.payload;
    return Json::parse(paired.payload).value("id", "");
  }

  fs::path b_data;
  std::unique_ptr<DesktopProcess> a;
};

// A runs the ACP agent as Cursor Agent and as Grok, each a process of its
// own; B links only its Grok kind to A. Both of B's kinds then work through
// that one link: each conversation is made by A's agent of its own kind, and
// each prompt streams back to the kind that sent it.
TEST_F(DesktopLinkTest, each_kind_the_other_desktop_runs_answers_through_the_one_link) {
  a->start();
  std::map<AgentKind, std::string> pid_of;
  for (const auto& [kind, variable] :
       {std::pair{AgentKind::cursor, "CURSOR_AGENT_BINARY"}, std::pair{AgentKind::grok, "GROK_BINARY"}}) {
    const std::string name(agent_kind_id(kind));
    Json env = {{variable, peers::acp_agent_script().string()},
                {"FAKE_ACP_STORE", (scratch.root() / (name + "-sessions.json")).string()},
                {"XAI_API_KEY", "xai-test-key"},
                {"XAI_API_BASE_URL", "http://127.0.0.1:9/v1/"}};
    const Json status = a->call_ok("provider_connect", {{"config", {{"provider", name}, {"providerEnv", env}}}});
    ASSERT_TRUE(status["pid"].is_number()) << status.dump();
    pid_of[kind] = std::to_string(status["pid"].get<std::uint32_t>());
  }
  ASSERT_NE(pid_of[AgentKind::cursor], pid_of[AgentKind::grok]);
  a->call_ok("start_gateway", {{"provider", "cursor"}});
  const std::string connection = pair_with_a();
  ASSERT_FALSE(connection.empty());

  const Answer linked =
      h.call("provider_connect", {{"config", {{"provider", "grok"}, {"remoteConnectionId", connection}}}}, 30s);
  ASSERT_TRUE(linked.ok) << linked.payload;
  for (AgentKind kind : {AgentKind::cursor, AgentKind::grok}) {
    const std::string name(agent_kind_id(kind));
    SCOPED_TRACE(name);
    EXPECT_TRUE(status(kind).running);
    Json thread =
        request_ok(kind, "thread/start", {{"cwd", scratch.dir("work-" + name).string()}, {"__quellmarProvider", name}});
    const std::string thread_id = thread["thread"].value("id", "");
    // The session ids of the agent's store carry its process id.
    EXPECT_TRUE(thread_id.starts_with("sess-" + pid_of[kind] + "-")) << thread.dump();
    Json turn = request_ok(kind, "turn/start",
                           {{"threadId", thread_id},
                            {"input", Json::array({{{"type", "text"}, {"text", "hi"}}})},
                            {"__quellmarProvider", name}});
    const std::string turn_id = turn["turn"].value("id", "");
    ASSERT_TRUE(wait_message(kind, turn_completed(turn_id)));
    EXPECT_EQ(deltas(kind, turn_id), (std::vector<std::string>{"Hello", " from", " ACP"}));
  }
}

TEST_F(DesktopLinkTest, pairs_drives_the_other_desktops_agent_and_outlives_its_restart) {
  const Json gateway_status = start_desktop_a();
  const std::string address = gateway_status.value("address", "");
  ASSERT_TRUE(address.starts_with("wss://127.0.0.1:")) << gateway_status.dump();

  // Pairing: A's user approves the request that B's exchange raises.
  const Json code = a->call_ok("create_pairing_code");
  auto exchange = h.start("exchange_pairing_code", {{"value", code}, {"pushToken", "not a push token"}});
  auto asked = a->wait_event("gateway-pairing-requested");
  ASSERT_TRUE(asked);
  EXPECT_EQ((*asked)["deviceName"], "移动设备");
  EXPECT_EQ((*asked)["platform"], "macos");
  const std::string own_id = read_text(b_data / "mobile-device-id");
  EXPECT_EQ((*asked)["deviceId"], own_id);
  a->call_ok("respond_gateway_pairing", {{"requestId", (*asked)["requestId"]}, {"approved", true}});
  ASSERT_EQ(exchange.wait_for(test_support::kPatience), std::future_status::ready);
  const Answer paired = exchange.get();
  ASSERT_TRUE(paired.ok) << paired.payload;
  const Json summary = Json::parse(paired.payload);
  EXPECT_EQ(summary["id"], address);
  EXPECT_EQ(summary["provider"], "cursor");
  EXPECT_EQ(summary["customName"], nullptr);
  std::vector<std::string> keys;
  for (auto it = summary.begin(); it != summary.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ::testing::UnorderedElementsAre("id", "provider", "name", "customName", "lastUsedAt"));

  // The saved connection: owner-only, with the pin of A's certificate.
  struct stat info {};
  ASSERT_EQ(::stat((b_data / "saved-connections.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
  auto list = saved();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].device_id, own_id);
  EXPECT_EQ(list[0].certificate_sha256, gateway_status.value("certificateSha256", ""));
  const std::uint64_t paired_at = list[0].last_used_at;

  // The link: Cursor of B is A's gateway now.
  const Answer linked = link(address);
  ASSERT_TRUE(linked.ok) << linked.payload;
  EXPECT_EQ(Json::parse(linked.payload),
            (Json{{"running", true}, {"executable", nullptr}, {"pid", nullptr}, {"lastError", nullptr}}));
  EXPECT_EQ(event_texts("provider-status-cursor"), (std::vector<std::string>{"\"connecting\"", "\"connected\""}));
  EXPECT_GE(saved()[0].last_used_at, paired_at);

  // A prompt through the link, streamed back and translated on B.
  Json thread = request_ok(AgentKind::cursor, "thread/start", {{"cwd", scratch.dir("work").string()}});
  const std::string thread_id = thread["thread"].value("id", "");
  ASSERT_FALSE(thread_id.empty()) << thread.dump();
  const std::string turn = start_turn(thread_id, "hi");
  ASSERT_TRUE(wait_message(AgentKind::cursor, turn_completed(turn)));
  EXPECT_EQ(deltas(AgentKind::cursor, turn), (std::vector<std::string>{"Hello", " from", " ACP"}));

  // An approval that A's agent asks for, answered on B.
  const std::string asking = start_turn(thread_id, "[permission]");
  auto approval = wait_message(AgentKind::cursor, [&](const Json& m) {
    return m.value("method", "") == "item/commandExecution/requestApproval" &&
           m["params"].value("turnId", "") == asking;
  });
  ASSERT_TRUE(approval);
  auto answered = h.call("provider_respond",
                         {{"provider", "cursor"}, {"id", (*approval)["id"]}, {"result", {{"decision", "accept"}}}});
  ASSERT_TRUE(answered.ok) << answered.payload;
  ASSERT_TRUE(wait_message(AgentKind::cursor, turn_completed(asking)));
  EXPECT_EQ(deltas(AgentKind::cursor, asking), std::vector<std::string>{"permission: allow-once"});

  // A's queue changes reach B's page.
  a->call_ok("provider_sync_queue", {{"operation",
                                      {{"type", "enqueue"},
                                       {"message",
                                        {{"id", "q1"},
                                         {"threadId", thread_id},
                                         {"text", "next"},
                                         {"createdAt", 1700000000000},
                                         {"attachments", Json::array()},
                                         {"provider", "cursor"}}}}}});
  // (B's own queue changes too: its finished turns mark their conversation unread.)
  EXPECT_TRUE(eventually([&] {
    for (const auto& e : h.shell.events_named("queue-changed")) {
      const Json queue = Json::parse(e.payload);
      const Json messages = queue.value("messages", Json::array());
      if (!messages.empty() && messages[0].value("id", "") == "q1") return true;
    }
    return false;
  })) << "A's queue did not reach B";

  // A quits: the link ends with its text, and B's Cursor is down.
  a->quit();
  ASSERT_TRUE(eventually([&] { return event_texts("provider-status-cursor").size() == 3; }));
  EXPECT_EQ(event_texts("provider-status-cursor").back(), "\"disconnected\"");
  EXPECT_FALSE(status(AgentKind::cursor).running);
  EXPECT_EQ(status(AgentKind::cursor).last_error, "桌面端连接已结束");
  EXPECT_EQ(request(AgentKind::cursor, "thread/list", Json::object()).payload, "Provider 尚未连接");
  const Answer refused = link(address);
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.payload.starts_with("无法连接桌面端: ")) << refused.payload;
  auto probed = h.call("probe_saved_connections");
  ASSERT_TRUE(probed.ok) << probed.payload;
  EXPECT_EQ(Json::parse(probed.payload), (Json::array({{{"id", address}, {"available", false}}})));

  // A is back, on the port and with the token it keeps: B links again.
  const Json restarted = start_desktop_a();
  ASSERT_EQ(restarted.value("address", ""), address);
  const Answer relinked = link(address);
  ASSERT_TRUE(relinked.ok) << relinked.payload;
  Json again = request_ok(AgentKind::cursor, "thread/start", {{"cwd", scratch.dir("work").string()}});
  const std::string second = start_turn(again["thread"].value("id", ""), "hi");
  ASSERT_TRUE(wait_message(AgentKind::cursor, turn_completed(second)));
  EXPECT_EQ(deltas(AgentKind::cursor, second), (std::vector<std::string>{"Hello", " from", " ACP"}));

  // The probe: the live A, A's address with another pin, and a listener that
  // accepts and never answers.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string silent_address = "wss://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/ws";
  list = saved();
  ASSERT_EQ(list.size(), 1u);
  gateway::StoredConnection wrong_pin = list[0];
  wrong_pin.id = "wrong-pin";
  wrong_pin.certificate_sha256 = gateway::certificate_sha256("another certificate");
  wrong_pin.last_used_at = list[0].last_used_at - 1;
  gateway::StoredConnection quiet = list[0];
  quiet.id = "silent";
  quiet.address = silent_address;
  quiet.last_used_at = list[0].last_used_at - 2;
  list.push_back(wrong_pin);
  list.push_back(quiet);
  ASSERT_TRUE(write_file_atomic(b_data / "saved-connections.json", gateway::saved_connections_text(list), 0600));
  probed = h.call("probe_saved_connections", Json::object(), 20s);
  ASSERT_TRUE(probed.ok) << probed.payload;
  EXPECT_EQ(Json::parse(probed.payload), (Json::array({{{"id", address}, {"available", true}},
                                                       {{"id", "wrong-pin"}, {"available", false}},
                                                       {{"id", "silent"}, {"available", false}}})));
}

}  // namespace
}  // namespace quellmar::testing
