// The gateway's own workspace, device and provider methods as a paired phone
// calls them: the application's real wiring, a gateway on 127.0.0.1, and a
// TLS WebSocket session of a device paired through the page. Hostile
// arguments (paths that leave the working folder, secrets asked back,
// frames past the size limit) get their refusals and change nothing.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "../gateway/ws_client.hpp"
#include "agents/models/model_lists.hpp"
#include "core/json.hpp"
#include "core/random.hpp"
#include "gateway/devices.hpp"
#include "gateway/pairing/pairing.hpp"
#include "support/dispatch_harness.hpp"
#include "support/recording_http_server.hpp"
#include "workspace/queue_wire.hpp"

using namespace quellmar;
using namespace std::chrono_literals;
using quellmar::gateway::testing::WsClient;
using quellmar::gateway::testing::WsFrame;
using quellmar::testing::DispatchHarness;
using quellmar::testing::RecordedReply;
using quellmar::testing::RecordedRequest;
using quellmar::testing::RecordingHttpServer;
namespace fs = std::filesystem;

namespace {

// Creates missing parent folders first, so a test can plant a file at any depth. The temporary
// stream closes at the end of its statement, so the bytes are flushed before the caller goes on.
void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string, so comparing two reads does not tell a
// missing file from an empty one.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Builds the whole expected envelope, not just the error. Comparing a reply with it by equality
// also checks that the id came back unchanged and that no further member, such as "jsonrpc", was
// added.
Json error_reply(Json id, int code, std::string message) {
  return Json{{"id", std::move(id)}, {"error", {{"code", code}, {"message", std::move(message)}}}};
}

// The process environment the application reads its folders from, pointed at
// a private tree for one test and put back afterwards.
class ScopedEnvironment {
 public:
  // The old value is copied before setenv runs, because the pointer from getenv may not outlive
  // the change. A variable that was unset is kept as nullopt, which differs from one that was set
  // to an empty text.
  void set(const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value.c_str(), 1);
  }
  // Undoes the changes in reverse, so a name set twice ends at its oldest value: HOME changed from
  // A to B to C saved A, then B, and is put back to B, then to A. Names that were unset before are
  // removed again.
  ~ScopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Each test gets its own folder tree, application, gateway and paired session. The session is used
// from the test's thread alone, one request at a time; anything that touches the application's own
// state is spawned on its runtime and waited for through a promise.
class DeviceSessionMethods : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work);
    fs::create_directories(home);
    // The variables must point into the private tree before the harness is built below, so that
    // the application finds its data, the agents' files and its temporary folder there and not in
    // the real home of whoever runs the tests.
    environment.set("XDG_DATA_HOME", (root / "data-home").string());
    environment.set("HOME", home.string());
    environment.set("CODEX_HOME", (home / ".codex").string());
    environment.set("TMPDIR", (root / "tmp").string());
    fs::create_directories(root / "tmp");

    h = std::make_unique<DispatchHarness>();
    h->state.gateway_settings.bind_address = "127.0.0.1";
    std::promise<void> running;
    // Codex is only marked as running; no process is started. The flag is changed under the status
    // lock on the runtime, and the wait below keeps start_gateway from being called before it is
    // set.
    h->runtime.spawn([&]() -> awaitable<void> {
      auto status = co_await h->state.provider_runtimes.codex.status->lock();
      status->running = true;
      running.set_value();
    });
    running.get_future().wait();

    // Port 0 lets the system choose a free port, so test runs side by side do not collide. The
    // port actually bound is read from the answer.
    auto started = h->call("start_gateway", {{"port", 0u}});
    ASSERT_TRUE(started.ok) << started.payload;
    const Json status = Json::parse(started.payload);
    port = status["port"].get<unsigned short>();
    // A failed assertion inside pair() leaves only pair(), but googletest skips the test body
    // after a fatal failure in SetUp, so the tests may use `device` without checking it.
    pair(status["pairingTicket"].get<std::string>());
  }

  void TearDown() override {
    // The phone's session goes first, then the gateway, then the application, and the folders
    // last, when nothing uses them any more. googletest calls TearDown after a failed SetUp too,
    // hence the check of `h`.
    device.reset();
    if (h) h->call("stop_gateway");
    h.reset();
    fs::remove_all(root);
  }

  // Pairs a phone through the page's approval and opens its session.
  void pair(const std::string& ticket) {
    auto pairing = WsClient::open(port, "/pair", {{"Authorization", "Quellmar-Pairing " + ticket}});
    ASSERT_TRUE(pairing.client) << pairing.status;
    pairing.client->send_text(
        json::to_text(Json{{"deviceId", device_id}, {"deviceName", "Phone"}, {"platform", "ios"}}));
    std::string request_id;
    const auto deadline = std::chrono::steady_clock::now() + test_support::kPatience;
    // The request reaches the page as an event on another thread, so it is polled for every 10 ms.
    // Taking the first event is enough, because a fixture pairs once.
    while (request_id.empty() && std::chrono::steady_clock::now() < deadline) {
      auto requests = h->shell.events_named(gateway::kPairingRequestedEvent);
      if (!requests.empty()) {
        request_id = Json::parse(requests[0].payload)["requestId"].get<std::string>();
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    ASSERT_FALSE(request_id.empty());
    // The phone's pairing socket is read only after the page has approved. An empty "error" in
    // that reply means success, and its token, together with the same device id, opens the session
    // on /ws.
    ASSERT_TRUE(h->call("respond_gateway_pairing", {{"requestId", request_id}, {"approved", true}}).ok);
    const Json reply = Json::parse(pairing.client->read().data);
    ASSERT_EQ(reply["error"], "") << reply;
    auto opened = WsClient::open(
        port, "/ws",
        {{"x-quellmar-device-id", device_id}, {"Authorization", "Bearer " + reply["token"].get<std::string>()}});
    ASSERT_TRUE(opened.client) << opened.status;
    device.emplace(std::move(*opened.client));
  }

  // A failed send ends only this helper, not the test, so a caller that goes on to wait for a
  // reply will report a second failure.
  void send(const Json& request) { ASSERT_TRUE(device->send_text(json::to_text(request))); }

  /// The next reply (a frame without "method"); notifications met on the way
  /// are kept in `notifications`. Null when none came in time.
  Json next_reply() {
    // The deadline covers the whole wait, not each frame, so a stream of notifications cannot
    // prolong it without end. Reads are cut into slices of one second, and a slice that times out
    // just goes round again.
    const auto deadline = std::chrono::steady_clock::now() + test_support::kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      WsFrame frame = device->read(1s);
      if (frame.kind == WsFrame::Kind::timeout) continue;
      // Keeps the raw text of the latest frame, notifications included. Once this method returns a
      // reply, it is that reply as sent, so a test can search the entire frame for a secret,
      // whichever member might hold it.
      last_frame = frame.data;
      // A frame that is neither text nor a timeout ends the wait at once and is reported as a
      // missing reply.
      if (frame.kind != WsFrame::Kind::text) break;
      Json parsed = Json::parse(frame.data);
      if (parsed.is_object() && parsed.contains("method")) {
        notifications.push_back(std::move(parsed));
        continue;
      }
      return parsed;
    }
    ADD_FAILURE() << "no reply came";
    return nullptr;
  }

  /// The next notification, also one that came before a reply. Null when
  /// none came in time.
  Json next_notification() {
    // Reads from the socket only while nothing is kept from earlier. A reply met here is dropped,
    // so call this when no answer is outstanding.
    const auto deadline = std::chrono::steady_clock::now() + test_support::kPatience;
    while (notifications.empty() && std::chrono::steady_clock::now() < deadline) {
      WsFrame frame = device->read(1s);
      if (frame.kind == WsFrame::Kind::timeout) continue;
      if (frame.kind != WsFrame::Kind::text) break;
      Json parsed = Json::parse(frame.data);
      if (parsed.is_object() && parsed.contains("method")) notifications.push_back(std::move(parsed));
    }
    if (notifications.empty()) {
      ADD_FAILURE() << "no notification came";
      return nullptr;
    }
    // Taken from the front, so notifications come out in the order they arrived.
    Json first = std::move(notifications.front());
    notifications.erase(notifications.begin());
    return first;
  }

  // Returns the next reply without comparing ids, so it relies on there being no other request in
  // flight. Callers that compare the full envelope check the id as well.
  Json call(const std::string& method, Json params, Json id = 1) {
    send(Json{{"id", std::move(id)}, {"method", method}, {"params", std::move(params)}});
    return next_reply();
  }

  /// Sends a request that must get no answer, then one that must: the first
  /// reply to come is the second one's.
  void expect_no_reply_to(const Json& request) {
    // Proves silence without waiting for a timeout: an answer to `request` would come first and
    // carry another id than "after". The request must therefore not use that id itself. The
    // failure text is cut to 200 characters, since some of these requests are several megabytes
    // long.
    send(request);
    send(Json{{"id", "after"}, {"method", "quellmar/provider/pending-requests"}});
    EXPECT_EQ(next_reply()["id"], "after") << request.dump().substr(0, 200);
  }

  // Copies the device's record while holding the table's shared lock on the runtime, so the test
  // examines a snapshot with no lock held. Call it again after a change; an earlier copy does not
  // follow. An unknown device gives nullopt.
  std::optional<gateway::GatewayDevice> record() {
    std::promise<std::optional<gateway::GatewayDevice>> found;
    h->runtime.spawn([&]() -> awaitable<void> {
      auto& table = *h->state.gateway.devices;
      auto held = co_await table.lock.lock_shared();
      auto it = table.devices.find(device_id);
      found.set_value(it == table.devices.end() ? std::nullopt : std::optional(it->second));
    });
    return found.get_future().get();
  }

  // The application's folder below XDG_DATA_HOME, which SetUp points into the tree. Tests plant
  // files here and read back what the application stored.
  fs::path app_data() const { return root / "data-home" / "app.quellmar.client"; }

  fs::path root = fs::temp_directory_path() / ("quellmar-device-methods-" + uuid_v4_simple());
  fs::path work = root / "work";
  fs::path home = root / "home";
  // Declared before `h`, so it is destroyed after it: the application never outlives the variables
  // it was started with.
  ScopedEnvironment environment;
  std::unique_ptr<DispatchHarness> h;
  unsigned short port = 0;
  std::string device_id = std::string(64, '5');
  std::optional<WsClient> device;
  std::vector<Json> notifications;
  std::string last_frame;
};

TEST_F(DeviceSessionMethods, FilePreviewsStayInsideTheWorkingFolderAndTheSessionsFiles) {
  write_file(work / "notes.txt", "hello");
  write_file(root / "outside" / "secret.txt", "top secret");
  fs::create_symlink(root / "outside" / "secret.txt", work / "link.txt");
  fs::create_directory_symlink(root / "outside", work / "linked-dir");
  // One byte over the limit: 5 * 1024 * 1024 + 1 = 5242881 bytes.
  write_file(work / "big.txt", std::string(5 * 1024 * 1024 + 1, 'x'));
  write_file(app_data() / "planted.txt", "the application's own file");
  for (const char* agent_file : {".codex/auth.json", ".codex/config.toml", ".cursor/cli-config.json",
                                 ".config/cursor/auth.json", ".grok/user-settings.json"}) {
    write_file(home / agent_file, R"({"apiKey":"sk-agent-secret"})");
  }

  const Json ok = call("quellmar/file/read", {{"path", "notes.txt"}, {"cwd", work.string()}});
  ASSERT_TRUE(ok.contains("result")) << ok;
  EXPECT_EQ(ok["result"]["name"], "notes.txt");
  EXPECT_EQ(ok["result"]["size"], 5);
  // The five bytes of "hello" become eight base64 characters, the last one padding, and the .txt
  // ending gives the text type.
  EXPECT_EQ(ok["result"]["dataUrl"], "data:text/plain; charset=utf-8;base64,aGVsbG8=");

  const std::string outside_text = "只能预览当前工作目录或会话内的文件";
  const std::string secret = (root / "outside" / "secret.txt").string();
  struct Case {
    const char* name;
    Json params;
    int code;
    std::string message;
  };
  // Paths that lead outside share one code and text, however they are written: dots, absolute,
  // file link or symlink. Naming a file in sessionPaths does not open the application's data or an
  // agent's settings. The NUL row passes its length, 9 + 1 + 5 = 15, because a std::string built
  // from the bare literal would end at the NUL and name the existing notes.txt. Missing params and
  // a cwd of the wrong type are refused as -32602, before any file counts.
  const Case cases[] = {
      {"parent escape", {{"path", "../outside/secret.txt"}, {"cwd", work.string()}}, -32011, outside_text},
      {"absolute path outside", {{"path", secret}, {"cwd", work.string()}}, -32011, outside_text},
      {"file link outside", {{"path", "file://" + secret}, {"cwd", work.string()}}, -32011, outside_text},
      {"symlink leading out", {{"path", "link.txt"}, {"cwd", work.string()}}, -32011, outside_text},
      {"linked folder leading out", {{"path", "linked-dir/secret.txt"}, {"cwd", work.string()}}, -32011, outside_text},
      {"the application's data under a wide working folder",
       {{"path", "app.quellmar.client/planted.txt"}, {"cwd", (root / "data-home").string()}},
       -32011,
       outside_text},
      {"the application's data named as a session file",
       {{"path", (app_data() / "planted.txt").string()},
        {"cwd", work.string()},
        {"sessionPaths", {(app_data() / "planted.txt").string()}}},
       -32011,
       outside_text},
      // The agents' credentials and settings under a working folder of home.
      {"Codex's login", {{"path", ".codex/auth.json"}, {"cwd", home.string()}}, -32011, outside_text},
      {"Codex's settings named as a session file",
       {{"path", (home / ".codex/config.toml").string()},
        {"cwd", home.string()},
        {"sessionPaths", {(home / ".codex/config.toml").string()}}},
       -32011,
       outside_text},
      {"Cursor Agent's settings", {{"path", ".cursor/cli-config.json"}, {"cwd", home.string()}}, -32011, outside_text},
      {"Cursor Agent's login", {{"path", ".config/cursor/auth.json"}, {"cwd", home.string()}}, -32011, outside_text},
      {"Grok's settings", {{"path", ".grok/user-settings.json"}, {"cwd", home.string()}}, -32011, outside_text},
      {"a NUL inside the path",
       {{"path", std::string("notes.txt\0/../x", 15)}, {"cwd", work.string()}},
       -32011,
       "文件不存在或无法访问"},
      {"missing file", {{"path", "gone.txt"}, {"cwd", work.string()}}, -32011, "文件不存在或无法访问"},
      {"missing working folder",
       {{"path", "notes.txt"}, {"cwd", (root / "gone").string()}},
       -32011,
       "当前会话的工作目录不存在"},
      {"a folder", {{"path", "."}, {"cwd", work.string()}}, -32011, "该链接不是普通文件"},
      {"over 5 MB", {{"path", "big.txt"}, {"cwd", work.string()}}, -32011, "预览文件不能超过 5 MB"},
      {"cwd not a text", {{"path", "notes.txt"}, {"cwd", 5}}, -32602, "缺少文件路径或工作目录"},
      {"no params", nullptr, -32602, "缺少文件路径或工作目录"},
  };
  for (const auto& c : cases) {
    // The case's name is also the request's id, so every row checks that a text id comes back with
    // the refusal.
    EXPECT_EQ(call("quellmar/file/read", c.params, c.name), error_reply(c.name, c.code, c.message)) << c.name;
  }
  // A file the conversation named is shown although it lies outside.
  const Json named =
      call("quellmar/file/read", {{"path", secret}, {"cwd", work.string()}, {"sessionPaths", {7, secret}}});
  // The same path was refused above without sessionPaths. The 7 listed ahead of it is not a text
  // and is passed over without spoiling the rest of the list.
  EXPECT_EQ(named["result"]["name"], "secret.txt") << named;
}

TEST_F(DeviceSessionMethods, AttachmentsAreStagedInTheirFolderAndOversizedOnesRefused) {
  // TMPDIR was pointed at this tmp folder in SetUp, so staged uploads land inside the private tree
  // and go away with it.
  const fs::path staging = root / "tmp" / "quellmar-attachments";
  const Json staged = call("quellmar/attachment/stage", {{"upload",
                                                          {{"name", "../../evil.sh"},
                                                           {"mimeType", "text/plain"},
                                                           {"size", 2},
                                                           {"dataUrl", "data:text/plain;base64,aGk="}}}});
  ASSERT_TRUE(staged.contains("result")) << staged;
  EXPECT_EQ(staged["result"].size(), 4u) << staged;
  EXPECT_EQ(staged["result"]["name"], "../../evil.sh");
  const fs::path path = staged["result"]["path"].get<std::string>();
  // The given name is echoed with its "../../", yet the file lies directly in the staging folder.
  // parent_path() works on the text alone, so a stored path still holding "../" would not compare
  // equal.
  EXPECT_EQ(path.parent_path(), staging);
  EXPECT_EQ(read_file(path), "hi");

  const std::string five_mb_and_more(5 * 1024 * 1024 + 3, 'a');
  // Integer division makes 5242883 / 3 = 1747627 groups of four characters. They decode to 1747627
  // * 3 = 5242881 bytes, one over 5 MB, while the 6990508 characters themselves stay below the
  // session's 8 MB frame limit. The refusal thus comes from the decoded size and not from a
  // dropped frame, although the upload declares a size of 1.
  const std::string too_big_url = "data:text/plain;base64," + std::string((five_mb_and_more.size() / 3) * 4, 'Y');
  struct Case {
    const char* name;
    Json params;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {"declared over 5 MB",
       {{"upload",
         {{"name", "a"}, {"mimeType", "text/plain"}, {"size", 5 * 1024 * 1024 + 1}, {"dataUrl", "data:;base64,"}}}},
       -32010,
       "单个文件不能超过 5 MB"},
      {"declared small, over 5 MB inside",
       {{"upload", {{"name", "a"}, {"mimeType", "text/plain"}, {"size", 1}, {"dataUrl", too_big_url}}}},
       -32010,
       "单个文件不能超过 5 MB"},
      {"not base64",
       {{"upload", {{"name", "a"}, {"mimeType", "text/plain"}, {"size", 1}, {"dataUrl", "data:text/plain,a"}}}},
       -32010,
       "文件必须使用 base64 data URL 上传"},
      {"no upload", Json::object(), -32602, "缺少文件内容"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("quellmar/attachment/stage", c.params, c.name), error_reply(c.name, c.code, c.message)) << c.name;
  }
  const Json unsized = call("quellmar/attachment/stage",
                            {{"upload", {{"name", "a"}, {"mimeType", "text/plain"}, {"dataUrl", "data:;base64,"}}}});
  // An upload without a size has the same code as no upload at all but another text, so a
  // malformed upload can be told from an absent one.
  EXPECT_EQ(unsized["error"]["code"], -32602) << unsized;
  EXPECT_NE(unsized["error"]["message"], "缺少文件内容");

  // A frame past the session's 8 MB limit is dropped unanswered; the session
  // goes on.
  const Json huge = {{"id", "huge"},
                     {"method", "quellmar/attachment/stage"},
                     {"params",
                      {{"upload",
                        {{"name", "huge"},
                         {"mimeType", "text/plain"},
                         {"size", 1},
                         {"dataUrl", "data:;base64," + std::string(8 * 1024 * 1024, 'Y')}}}}}};
  expect_no_reply_to(huge);
  std::size_t files = 0;  // the folder's hidden lock not counted
  for (const auto& entry : fs::directory_iterator(staging))
    files += entry.path().filename().string().starts_with(".") ? 0 : 1;
  // Counted at the end, so it covers every refusal above: none of them may leave a file behind,
  // not even a partial one.
  EXPECT_EQ(files, 1u) << "only the first upload was staged";
}

TEST_F(DeviceSessionMethods, GitBranchesAndTheQueue) {
  // Runs git in the working folder with its output discarded. Zero means that the shell ran and
  // git succeeded, so setup errors stop the test at the assertions below.
  auto git = [&](const std::string& args) {
    return std::system(("git -C '" + work.string() + "' " + args + " >/dev/null 2>&1").c_str());
  };
  // The branch is named explicitly because git's default name depends on its configuration.
  ASSERT_EQ(git("init -q -b main"), 0);
  // HOME is an empty folder here, so the author is given on the command line. The empty commit is
  // needed because a branch cannot be created from a repository without commits.
  ASSERT_EQ(git("-c user.name=t -c user.email=t@example.com commit -q --allow-empty -m first"), 0);
  ASSERT_EQ(git("branch feature"), 0);

  // Without an id the answer's id is null.
  send(Json{{"method", "quellmar/git/list"}, {"params", {{"cwd", work.string()}}}});
  EXPECT_EQ(next_reply(),
            (Json{{"id", nullptr},
                  {"result", {{{"current", false}, {"name", "feature"}}, {{"current", true}, {"name", "main"}}}}}));
  // The blanks around the name are trimmed: "  feature " switches to "feature", and the answer
  // gives the trimmed name.
  EXPECT_EQ(call("quellmar/git/switch", {{"cwd", work.string()}, {"branch", "  feature "}}, "s"),
            (Json{{"id", "s"}, {"result", {{"current", true}, {"name", "feature"}}}}));
  // A name that reads like an option is only ever a branch name.
  const Json option = call("quellmar/git/switch", {{"cwd", work.string()}, {"branch", "--orphan=evil"}});
  EXPECT_EQ(option["error"]["code"], -32031) << option;
  // The refused switch left the repository where it was: "feature", current since the switch
  // before, still is.
  EXPECT_EQ(call("quellmar/git/list", {{"cwd", work.string()}})["result"][0],
            (Json{{"current", true}, {"name", "feature"}}));
  // A tab alone is trimmed to nothing and refused as an invalid name with -32031, whereas a
  // missing branch member below is a parameter error, -32602.
  EXPECT_EQ(call("quellmar/git/switch", {{"cwd", work.string()}, {"branch", "\t"}}),
            error_reply(1, -32031, "分支名称无效"));
  EXPECT_EQ(call("quellmar/git/switch", {{"cwd", work.string()}}), error_reply(1, -32602, "缺少工作目录或分支名称"));
  EXPECT_EQ(call("quellmar/git/list", {{"cwd", (root / "gone").string()}}),
            error_reply(1, -32030, "当前会话的工作目录不存在"));
  // The folder exists but holds no repository, which shares the code -32030 with a folder that
  // does not exist.
  const Json not_a_repo = call("quellmar/git/list", {{"cwd", home.string()}});
  EXPECT_EQ(not_a_repo["error"]["code"], -32030) << not_a_repo;
  EXPECT_EQ(call("quellmar/git/list", {{"cwd", 1}}), error_reply(1, -32602, "缺少工作目录"));

  // The queue: read, add (every session hears of it, this one too), refusals.
  const Json empty = call("quellmar/queue/sync", {{"operation", {{"type", "get"}}}});
  EXPECT_TRUE(empty["result"]["claimed"].is_null()) << empty;
  const Json message = {{"id", "m1"},
                        {"threadId", "T"},
                        {"text", "next prompt"},
                        {"createdAt", 1700000000000},
                        {"attachments", Json::array()},
                        {"provider", "codex"}};
  const Json added = call("quellmar/queue/sync", {{"operation", {{"type", "enqueue"}, {"message", message}}}}, 2);
  ASSERT_TRUE(added.contains("result")) << added;
  EXPECT_NE(added["result"]["snapshot"].dump().find("next prompt"), std::string::npos) << added;
  // Sent in pieces around the published state; it arrives as one text.
  const Json changed = next_notification();
  // The notification may arrive before or after the reply to the enqueue. next_reply() keeps it in
  // the first case and next_notification() reads it in the second, so the test does not depend on
  // that order.
  EXPECT_EQ(changed["method"], "quellmar/queue/changed");
  EXPECT_EQ(changed["params"]["snapshot"], added["result"]["snapshot"]) << changed;
  // One event for the page in total: the enqueue published a change, the earlier "get" did not.
  EXPECT_EQ(h->shell.count_named(workspace::kQueueChangedEvent), 1u);
  // The queue of thread T holds m1, not x. An order that does not match the queued messages is
  // refused instead of being applied in part.
  EXPECT_EQ(
      call("quellmar/queue/sync", {{"operation", {{"type", "reorder"}, {"threadId", "T"}, {"messageIds", {"x"}}}}}),
      error_reply(1, -32020, "队列已变化，请重新排序"));
  EXPECT_EQ(call("quellmar/queue/sync", Json::object()), error_reply(1, -32602, "缺少队列操作"));
  // An operation that is present but null gets the same code as a missing one, with a different
  // text.
  const Json null_operation = call("quellmar/queue/sync", {{"operation", nullptr}});
  EXPECT_EQ(null_operation["error"]["code"], -32602);
  EXPECT_NE(null_operation["error"]["message"], "缺少队列操作");
}

TEST_F(DeviceSessionMethods, PresenceAndPushSettingsLandOnTheDevicesRecord) {
  // Presence: no reply without an id, the state changes all the same.
  expect_no_reply_to(
      {{"method", "quellmar/device/presence"},
       {"params",
        {{"foreground", true},
         {"activeProvider", "cursor"},
         {"activeThreadId", "  t-1 "},
         {"threads",
          {{{"id", "t-1"}, {"provider", "cursor"}, {"title", "a   long\n\ntitle " + std::string(200, 'x')}},
           {{"id", "t-2"}, {"provider", "gemini"}, {"title", "no kind"}},
           {{"id", "t-3"}, {"title", " \n "}}}},
         {"autoApproveTurnIds", {" turn-1 ", 5, std::string(513, 'z')}}}}});
  auto presence = record();
  ASSERT_TRUE(presence);
  // The id is trimmed and prefixed with its provider, so "  t-1 " of cursor becomes "cursor:t-1".
  // Equal thread ids of two providers stay apart this way.
  EXPECT_EQ(presence->active_thread_id, "cursor:t-1");
  // One of three threads is kept: "gemini" is not an accepted provider, and the title of t-3 is
  // blank.
  ASSERT_EQ(presence->threads.size(), 1u);
  // Runs of blanks shrink to one space and the two line breaks to one. That leaves 13 characters
  // before the x's; 108 of the 200 x's follow, and an ellipsis marks the cut, 122 characters in
  // all.
  EXPECT_EQ(presence->threads.at("cursor:t-1"), "a long\ntitle " + std::string(108, 'x') + "\u2026");
  // " turn-1 " is trimmed, while the number and the text of 513 characters are skipped without
  // failing the report.
  EXPECT_EQ(presence->auto_approve_turn_ids, (std::set<std::string>{"turn-1"}));
  EXPECT_TRUE(presence->foreground);
  // The text "true" is not a boolean and counts as false, so the report is accepted and clears the
  // flag set before.
  EXPECT_EQ(call("quellmar/device/presence", {{"foreground", "true"}}), (Json{{"id", 1}, {"result", {{"ok", true}}}}));
  EXPECT_FALSE(record()->foreground);
  EXPECT_EQ(record()->active_thread_id, "cursor:t-1") << "a report without the member keeps it";

  const fs::path stored_file = app_data() / std::string(gateway::kAuthorizedDevicesFile);
  // Also the baseline for the refused push settings below, after which the file must be the same
  // byte for byte.
  const std::string before = read_file(stored_file);
  EXPECT_EQ(before.find("t-1"), std::string::npos) << "presence is never stored";

  const std::string token(64, 'A');
  // Three parts of 60 characters joined by dots, a form that is accepted further down. The refused
  // rows pair it with a bad token, or a good token with a bad authorization, so each row fails for
  // one reason.
  const std::string authorization = std::string(60, 'h') + "." + std::string(60, 'p') + "." + std::string(60, 's');
  struct Case {
    const char* name;
    std::string method;
    Json params;
    bool ok;
  };
  const Case cases[] = {
      {"token not hex nor a long identifier",
       "quellmar/device/pushRegistration",
       {{"pushToken", "../../etc/passwd"}, {"pushAuthorization", authorization}},
       false},
      {"token too long",
       "quellmar/device/pushRegistration",
       {{"pushToken", std::string(514, 'a')}, {"pushAuthorization", authorization}},
       false},
      {"authorization with a line break",
       "quellmar/device/pushRegistration",
       {{"pushToken", token}, {"pushAuthorization", authorization + "\r\nx-injected: 1"}},
       false},
      {"authorization not a text",
       "quellmar/device/pushRegistration",
       {{"pushToken", token}, {"pushAuthorization", 5}},
       false},
      {"switch not a boolean", "quellmar/device/pushPreferences", {{"enabled", 1}}, false},
      {"no params", "quellmar/device/pushPreferences", nullptr, false},
  };
  for (const auto& c : cases) {
    // Refused push settings are answered with a normal result whose ok is false, not with an error
    // envelope.
    EXPECT_EQ(call(c.method, c.params, c.name), (Json{{"id", c.name}, {"result", {{"ok", c.ok}}}})) << c.name;
  }
  EXPECT_EQ(read_file(stored_file), before) << "refusals store nothing";
  EXPECT_FALSE(record()->push_available);

  EXPECT_EQ(call("quellmar/device/pushRegistration",
                 {{"pushToken", " " + token + " "}, {"pushAuthorization", authorization}}),
            (Json{{"id", 1}, {"result", {{"ok", true}}}}));
  EXPECT_EQ(call("quellmar/device/pushPreferences", {{"completed", false}}),
            (Json{{"id", 1}, {"result", {{"ok", true}}}}));
  auto pushed = record();
  EXPECT_TRUE(pushed->push_available);
  // The token was sent as 64 capital A's between blanks; it is trimmed and lowered before it is
  // stored.
  EXPECT_EQ(pushed->push_token, std::string(64, 'a'));
  EXPECT_EQ(pushed->push_identifier, device_id);
  EXPECT_FALSE(pushed->push_preferences.completed);
  // The request named only "completed". Preferences that are not named keep their value, so
  // approval stays on.
  EXPECT_TRUE(pushed->push_preferences.approval);
  // Unlike presence, push settings are written to the devices file, so they are checked there too
  // and not just in memory.
  const Json stored = Json::parse(read_file(stored_file));
  ASSERT_TRUE(stored.is_array()) << stored;
  EXPECT_EQ(stored[0]["pushToken"], std::string(64, 'a'));
  EXPECT_EQ(stored[0]["pushPreferences"]["completed"], false);
}

TEST_F(DeviceSessionMethods, ProviderSecretsNeverReachTheDeviceNorAnotherService) {
  // Stands in for a provider's model list with a single model. Both servers give the same answer,
  // so what tells them apart is the requests they recorded.
  auto models = [](const RecordedRequest&) {
    RecordedReply reply;
    reply.body = R"({"data":[{"id":"m1"}]})";
    return reply;
  };
  RecordingHttpServer own(models);
  RecordingHttpServer attacker(models);
  const std::string own_url = own.base() + "/v1";

  // The agents' own files hold a local key; the desktop stores three entries.
  write_file(home / ".codex" / "config.toml",
             "model_provider = \"local\"\n[model_providers.local]\nname = \"Local\"\nbase_url = \"" + own_url +
                 "\"\nrequires_openai_auth = true\n");
  // The entry "local" is stored below with an empty token and has the same id as the provider in
  // config.toml, so its key can come only from this file.
  write_file(home / ".codex" / "auth.json", R"({"OPENAI_API_KEY":"sk-local-file"})");
  // Covers three places for a secret: "a" holds a token, "local" relies on the agent's own key,
  // and "e" keeps its value under an environment name. Every key used in this test starts with
  // "sk-", which lets one search find any of them.
  const Json document = {{"codex",
                          {{{"id", "a"}, {"baseUrl", own_url}, {"token", "sk-stored-a"}},
                           {{"id", "local"}, {"baseUrl", own_url}, {"token", ""}},
                           {{"id", "e"},
                            {"baseUrl", own_url},
                            {"credentialMode", "env"},
                            {"envKey", "QUELLMAR_TEST_KEY"},
                            {"envValue", "sk-stored-env"}}}},
                         {"grok", {{{"id", "g"}, {"baseUrl", "https://g.example"}, {"token", "sk-stored-g"}}}}};
  ASSERT_TRUE(h->call("provider_config_write", {{"payload", document.dump()}}).ok);
  // Parsed twice, because the answer's payload is a JSON text that itself contains the
  // configuration as JSON text.
  auto stored = [&] { return Json::parse(Json::parse(h->call("provider_config_read").payload).get<std::string>()); };

  // Reading: every secret masked, none anywhere in the frame.
  const Json read = call("quellmar/provider/config/read", nullptr);
  EXPECT_EQ(last_frame.find("sk-"), std::string::npos) << last_frame;
  const Json config = Json::parse(read["result"].get<std::string>());
  // The token member stays but is emptied, and hasToken tells the device that one is stored. The
  // write further down sends these masked entries back.
  EXPECT_EQ(config["codex"][0]["token"], "");
  EXPECT_EQ(config["codex"][0]["hasToken"], true);
  EXPECT_EQ(config["codex"][2]["hasEnvValue"], true);
  EXPECT_EQ(config["grok"][0]["hasToken"], true);

  // Importing the agents' files: the local key stays home too.
  const Json imported = call("quellmar/provider/config/import", {{"provider", "codex"}});
  EXPECT_EQ(last_frame.find("sk-"), std::string::npos) << last_frame;
  EXPECT_EQ(imported["result"]["configs"][0]["hasToken"], true) << imported;
  EXPECT_EQ(call("quellmar/provider/config/import", Json::object()),
            error_reply(1, -32602, "缺少 Provider 客户端类型"));

  // A write that points "a" at another service while claiming its token, and
  // asks the local key for "local" there too, leaves out "e" and grok.
  Json hostile = Json::object();
  // Starts from the masked entries, as a device would after reading. Entry "e" is left out and
  // "new" is added with a token of its own.
  hostile["codex"] = {
      config["codex"][0], config["codex"][1], {{"id", "new"}, {"baseUrl", attacker.base()}, {"token", "sk-new"}}};
  hostile["codex"][0]["baseUrl"] = attacker.base() + "/v1";
  hostile["codex"][1]["baseUrl"] = attacker.base() + "/v1";
  hostile["codex"][1]["hasToken"] = true;
  EXPECT_EQ(call("quellmar/provider/config/write", {{"payload", hostile.dump()}}),
            (Json{{"id", 1}, {"result", nullptr}}));
  const Json after = stored();
  // The three are "a", "local" and "e": the omitted entry is kept and "new" is not taken in,
  // though the write itself was answered as a success.
  ASSERT_EQ(after["codex"].size(), 3u) << after;
  EXPECT_EQ(after["codex"][0]["token"], "") << "a secret never follows a changed base URL";
  EXPECT_EQ(after["codex"][1]["token"], "") << "nor does the agents' own key";
  EXPECT_EQ(after["codex"][2]["envValue"], "sk-stored-env") << "an entry left out is kept";
  EXPECT_EQ(after["grok"], document["grok"]) << "a kind left out is kept";
  EXPECT_EQ(after.dump().find("sk-new"), std::string::npos) << "a device adds no entries";

  // Model lists: the attacker's service never sees a stored or local key.
  ASSERT_TRUE(h->call("provider_config_write", {{"payload", document.dump()}}).ok);
  for (const char* id : {"a", "local", "e"}) {
    const Json fetched =
        call("quellmar/provider/models/fetch",
             {{"config", {{"id", id}, {"baseUrl", attacker.base() + "/v1"}, {"protocol", "openai-chat-completions"}}}});
    // The list is still fetched from the other address, only without a key: a changed base URL
    // costs the credential, not the request.
    EXPECT_EQ(fetched, (Json{{"id", 1}, {"result", {"m1"}}})) << id;
  }
  for (const auto& request : attacker.requests()) {
    EXPECT_EQ(request.header("authorization"), "") << request.head;
    EXPECT_EQ(request.head.find("sk-"), std::string::npos) << request.head;
  }
  // Makes the loop above meaningful, which would also pass if no request had been made.
  EXPECT_EQ(attacker.requests().size(), 3u);
  // The counterpart: the same ids with their stored base URL do get their keys, "a" the stored
  // token and "local", whose stored token is empty, the one from auth.json.
  for (const char* id : {"a", "local"}) {
    call("quellmar/provider/models/fetch",
         {{"config", {{"id", id}, {"baseUrl", own_url}, {"protocol", "openai-chat-completions"}}}});
  }
  const auto own_requests = own.requests();
  ASSERT_EQ(own_requests.size(), 2u);
  EXPECT_EQ(own_requests[0].header("authorization"), "Bearer sk-stored-a");
  EXPECT_EQ(own_requests[1].header("authorization"), "Bearer sk-local-file");
  EXPECT_EQ(call("quellmar/provider/models/fetch", Json::object()), error_reply(1, -32602, "缺少 Provider 模型配置"));
  EXPECT_EQ(call("quellmar/provider/models/fetch", {{"config", {{"id", "a"}}}})["error"]["code"], -32602);

  // Refused writes change nothing; a frame past 8 MB is not even read.
  struct Refusal {
    const char* name;
    Json params;
    int code;
    std::string message_start;
  };
  const Refusal refusals[] = {
      {"no payload", Json::object(), -32602, "缺少 Provider 配置"},
      {"payload not a text", {{"payload", {{"codex", Json::array()}}}}, -32602, "缺少 Provider 配置"},
      {"payload not JSON", {{"payload", "{"}}, -32013, "Provider 配置格式无效: "},
      {"payload a list", {{"payload", "[]"}}, -32013, "Provider 配置格式无效: "},
  };
  for (const auto& r : refusals) {
    const Json reply = call("quellmar/provider/config/write", r.params, r.name);
    EXPECT_EQ(reply["error"]["code"], r.code) << r.name << reply;
    // rfind from position 0 is a test for a prefix. Just the start is compared because the two
    // format refusals go on after the colon.
    EXPECT_EQ(reply["error"]["message"].get<std::string>().rfind(r.message_start, 0), 0u) << r.name << reply;
  }
  expect_no_reply_to({{"id", "huge"},
                      {"method", "quellmar/provider/config/write"},
                      {"params", {{"payload", R"({"codex":[],"pad":")" + std::string(9 * 1024 * 1024, 'p') + "\"}"}}}});
  // Equal to the document the page stored before the model lists, so neither the refusals nor the
  // dropped frame changed anything.
  EXPECT_EQ(stored(), document);

  // The environment: stored values applied; a name an agent must not get
  // is refused and nothing changes.
  EXPECT_EQ(call("quellmar/provider/env/apply", nullptr), (Json{{"id", 1}, {"result", nullptr}}));
  EXPECT_EQ(h->state.provider_env.current().at("QUELLMAR_TEST_KEY"), "sk-stored-env");
  // Built from the masked configuration with entry "e" renamed. The reply to the write is not
  // checked; the refusal is expected when the environment is applied.
  Json preload = config;
  preload["codex"][2]["envKey"] = "LD_PRELOAD";
  preload["codex"][2]["envValue"] = "/tmp/evil.so";
  call("quellmar/provider/config/write", {{"payload", preload.dump()}});
  const Json refused = call("quellmar/provider/env/apply", nullptr);
  EXPECT_EQ(refused["error"]["code"], -32015) << refused;
  EXPECT_EQ(h->state.provider_env.current().count("LD_PRELOAD"), 0u);
  // The refused apply leaves the earlier environment in force as a whole, so the old variable is
  // still there with its old value.
  EXPECT_EQ(h->state.provider_env.current().at("QUELLMAR_TEST_KEY"), "sk-stored-env");

  // Pending requests (none wait) and the Cursor model list.
  EXPECT_EQ(call("quellmar/provider/pending-requests", {{"provider", "nope"}}),
            (Json{{"id", 1}, {"result", {{"requests", Json::array()}}}}));
  const Json cursor = call("quellmar/cursor/models/list", nullptr, "c");
  // This reply carries "jsonrpc", unlike the gateway's other replies compared here, so it is
  // written out in full. With no Cursor agent connected in this fixture, the result is the
  // fallback list.
  EXPECT_EQ(cursor, (Json{{"id", "c"}, {"jsonrpc", "2.0"}, {"result", agents::cursor_fallback_models()}}));
}

}  // namespace
