// The gateway over HTTP/2 as other programs speak it: curl's HTTP/2 client
// and Node's `http2` module (with `ws` for the WebSocket in an extended
// CONNECT), each run as a child process against a running gateway.
#include <gtest/gtest.h>

#include <cstdio>

#include "core/json.hpp"
#include "gateway/shares/share_commands.hpp"
#include "pairing_harness.hpp"

namespace quellmar::gateway::testing {
namespace {

// Runs a command line and gives its standard output.
std::string run(const std::string& command) {
  std::string out;
  // The command goes through a shell, so callers quote their arguments. Only standard output is
  // read and the exit status is dropped: a child that fails to start or prints nothing gives an
  // empty string, which callers must handle.
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// Wraps text as one shell word. Nothing can be escaped inside single quotes, so an embedded one
// closes the word, adds an escaped quote and reopens it: `it's` becomes `'it'\''s'`.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

const std::string kPeer = std::string(QUELLMAR_TEST_DIR) + "/h2_peer.mjs";

// All three stay empty when curl's output holds no complete head, so a failed fetch shows up as a
// status mismatch in the caller.
struct CurlAnswer {
  std::string status_line;
  std::string head;
  std::string body;
};

CurlAnswer curl_get(unsigned short port, const std::string& path) {
  // `-i` prints the head before the body, which the split below relies on; `-k` accepts a
  // certificate no authority vouches for, and `--max-time` keeps a stuck server from hanging the
  // test.
  const std::string out = run(std::string(QUELLMAR_CURL) + " --http2 -sk -i --max-time 10 " +
                              quoted("https://127.0.0.1:" + std::to_string(port) + path));
  CurlAnswer answer;
  const auto head_end = out.find("\r\n\r\n");
  if (head_end == std::string::npos) return answer;
  answer.head = out.substr(0, head_end);
  // HTTP/2 has no reason phrase, and curl may print "HTTP/2 200 " with a trailing space. Trimming
  // it lets callers compare with "HTTP/2 200" exactly.
  answer.status_line = answer.head.substr(0, answer.head.find("\r\n"));
  while (!answer.status_line.empty() && answer.status_line.back() == ' ') answer.status_line.pop_back();
  answer.body = out.substr(head_end + 4);
  return answer;
}

Json node(const std::vector<std::string>& args) {
  std::string command = std::string(QUELLMAR_NODE) + " " + quoted(kPeer);
  for (const auto& arg : args) command += " " + quoted(arg);
  const std::string out = run(command);
  auto parsed = json::parse(out);
  // Output that is not JSON is reported here with its text, but does not stop the test: the caller
  // goes on with a null value.
  EXPECT_TRUE(parsed.ok()) << out;
  return parsed.ok() ? *parsed : Json();
}

class Http2Peers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(QUELLMAR_NODE).empty() || std::string(QUELLMAR_CURL).empty()) {
      GTEST_SKIP() << "node or curl is not installed";
    }
  }
};

}  // namespace

TEST_F(Http2Peers, CurlAndNodeGetPagesAndRefusalsOverHttp2) {
  PairingHarness h;
  // At HTTP/2's defaults, a 16,384-byte frame and a 65,535-byte window, a page this long needs
  // several DATA frames and a window update.
  const std::string page = "<!doctype html><html><body>" + std::string(100000, 'p') + "</body></html>";
  auto share = block_on(h.runtime, [&]() -> awaitable<Result<OrderedJson>> {
    // These live in the coroutine's own frame, so they outlast any suspension inside the awaited
    // call.
    const std::string thread = "t-1";
    std::string document = page;
    const std::optional<std::string> title;
    co_return co_await create_thread_share(h.slots, thread, document, title);
  });
  ASSERT_TRUE(share.ok()) << share.error();
  const std::string share_path = "/share/" + (*share)["id"].get<std::string>();

  struct Case {
    std::string path;
    std::string status;
    std::string body;  // expected whole, or empty: not checked
  };
  const std::vector<Case> cases = {
      {"/health", "200", R"({"name":"quellmar","status":"ready"})"},
      {share_path, "200", page},
      {"/share/unknown", "404", ""},
      {"/nothing", "404", "Not Found"},
  };
  for (const auto& c : cases) {
    const CurlAnswer curl = curl_get(h.port, c.path);
    EXPECT_EQ(curl.status_line, "HTTP/2 " + c.status) << c.path << "\n" << curl.head;
    if (!c.body.empty()) {
      EXPECT_EQ(curl.body, c.body) << c.path;
    }

    const Json answer = node({"get", std::to_string(h.port), c.path});
    EXPECT_EQ(answer["alpn"], "h2") << answer;
    // The expected status is text for curl's status line and a number in the peer's JSON. The dump
    // is cut to 300 characters so a failure on the large page stays readable.
    EXPECT_EQ(answer["status"], std::stoi(c.status)) << c.path << " " << answer.dump().substr(0, 300);
    if (!c.body.empty()) {
      EXPECT_EQ(answer["body"], c.body) << c.path;
    }
  }
  // The share page keeps its policy headers over HTTP/2.
  const Json shared = node({"get", std::to_string(h.port), share_path});
  EXPECT_TRUE(shared["headers"].contains("content-security-policy")) << shared["headers"];
  // Methods and bodies the router refuses.
  const Json posted = node({"get", std::to_string(h.port), "/health", "POST", "10"});
  EXPECT_EQ(posted["status"], 405);
  EXPECT_EQ(posted["headers"]["allow"], "GET");
  // Only the last argument differs from the call before, yet the expected refusal changes from 405
  // to 413: the size limit must win over the method check.
  const Json too_large = node({"get", std::to_string(h.port), "/health", "POST", "200000"});
  EXPECT_EQ(too_large["status"], 413) << too_large;
}

TEST_F(Http2Peers, NodeRunsADeviceSessionInAnExtendedConnect) {
  const std::string peers = QUELLMAR_PEERS_DIR;
  if (!std::filesystem::exists(std::filesystem::path(peers) / "node_modules" / "ws")) {
    GTEST_SKIP() << "the peers are not installed (npm ci in tests/peers)";
  }
  PairingHarness h(PairingHarness::short_timings(), false);
  h.begin();
  const std::string id = device_id_of('a');
  const std::string token = h.pair_approved(id)["token"].get<std::string>();
  const Json credentials = {{"x-quellmar-device-id", id}, {"authorization", "Bearer " + token}};

  const Json texts = Json::array({
      R"({"id":8,"method":"quellmar/share/create","params":{"threadId":"t-1","document":"<!doctype html><html><body>x</body></html>","title":"T"}})",
      R"({"id":9,"method":"quellmar/share/list"})",
  });
  // The credentials and messages travel as JSON text on the command line; the quoting in `node`
  // keeps their double quotes and angle brackets from the shell.
  const Json session =
      node({"websocket", std::to_string(h.port), "/ws", QUELLMAR_PEERS_DIR, credentials.dump(), texts.dump(), "2"});
  ASSERT_EQ(session["status"], 200) << session;
  // This must stop the test on a mismatch, because both replies are indexed below.
  ASSERT_EQ(session["replies"].size(), 2u) << session;
  // Each reply is a string holding JSON of its own, so it is parsed a second time.
  const Json created = *json::parse(session["replies"][0].get<std::string>());
  EXPECT_EQ(created["id"], 8);
  ASSERT_TRUE(created.contains("result")) << created;
  const Json listed = *json::parse(session["replies"][1].get<std::string>());
  EXPECT_EQ(listed["id"], 9);
  EXPECT_NE(listed["result"].dump().find("t-1"), std::string::npos) << listed;
  EXPECT_EQ(session["closeCode"], 1005) << session;  // our close without a code, answered
  // The device was counted while its session lasted, and is no more.
  EXPECT_TRUE(h.eventually([&] { return h.connected_clients() == 0; }));

  // The page the session shared is served over HTTP/2 as well.
  const std::string share_url = created["result"]["url"].get<std::string>();
  // Dropping everything before "/share/" lets the page be fetched from the harness's port whatever
  // host the URL names.
  const std::string share_path = share_url.substr(share_url.find("/share/"));
  EXPECT_EQ(curl_get(h.port, share_path).body, "<!doctype html><html><body>x</body></html>");

  // Refusals keep their status over HTTP/2.
  const Json wrong = {{"x-quellmar-device-id", id}, {"authorization", "Bearer " + std::string(64, '0')}};
  // The device id is the paired one, so the bearer token alone causes the refusal.
  EXPECT_EQ(node({"websocket", std::to_string(h.port), "/ws", QUELLMAR_PEERS_DIR, wrong.dump(), "[]", "0"})["status"],
            401);
  // The probe accepts and closes at once.
  const Json probe = node({"websocket", std::to_string(h.port), "/probe", QUELLMAR_PEERS_DIR, "{}", "[]", "1"});
  // The empty header object carries no credentials, so this path must accept without them.
  EXPECT_EQ(probe["status"], 200);
  EXPECT_EQ(probe["closeCode"], 1005);
}

}  // namespace quellmar::gateway::testing
