// Linking an agent kind to another desktop through provider_connect: the
// saved connection's checks and the connect's failures, the link's traffic
// and each way it ends, against a scripted desktop of our own (TLS on
// 127.0.0.1); and two real desktops linked to each other, which must not
// send each other's messages back.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "agents/correlation.hpp"
#include "agents/pump.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/random.hpp"
#include "gateway/link/saved_connections.hpp"
#include "gateway/server/identity.hpp"
#include "gateway/server/lan_address.hpp"
#include "gateway/server/server.hpp"
#include "support/dispatch_harness.hpp"

using namespace quellmar;
using namespace std::chrono_literals;
using quellmar::testing::Answer;
using quellmar::testing::DispatchHarness;
namespace fs = std::filesystem;

namespace {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::vector<std::string> texts_of(DispatchHarness& h, std::string_view event) {
  std::vector<std::string> out;
  for (const auto& e : h.shell.events_named(event)) out.push_back(Json::parse(e.payload).get<std::string>());
  return out;
}

// One desktop under test: the dispatcher, its own data folder, its gateway
// (when started) on 127.0.0.1 announcing that address.
struct Desktop {
  Desktop() {
    fs::create_directories(data);
    h.state.gateway_settings.data_dir = [dir = data]() -> Result<fs::path> { return dir; };
    h.state.gateway_settings.bind_address = "127.0.0.1";
    h.state.gateway_settings.interfaces = [] {
      return std::vector<gateway::InterfaceAddress>{{"lo", true, 0x7f000001u, true}};
    };
  }
  ~Desktop() {
    h.call("provider_stop");
    h.call("stop_gateway");
    h.runtime.stop();
    fs::remove_all(data);
  }

  Answer link(const std::string& id, const char* kind = "cursor") {
    return h.call("provider_connect", {{"config", {{"provider", kind}, {"remoteConnectionId", id}}}}, 30s);
  }
  void save(const std::vector<gateway::StoredConnection>& list) {
    ASSERT_TRUE(write_file_atomic(data / "saved-connections.json", gateway::saved_connections_text(list), 0600));
  }
  std::vector<gateway::StoredConnection> saved() {
    std::ifstream in(data / "saved-connections.json", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return gateway::parse_saved_connections(text).value();
  }
  /// The kind's status as a local agent of it leaves it while it runs.
  void mark_running(AgentKind kind) {
    std::promise<void> done;
    h.runtime.spawn([&]() -> awaitable<void> {
      auto slot = co_await h.state.provider_runtimes[kind].status->lock();
      slot->running = true;
      slot->executable = std::string("agent");
      slot->pid = 4242;
      done.set_value();
    });
    done.get_future().get();
  }
  agents::RuntimeStatus status(AgentKind kind) {
    std::promise<agents::RuntimeStatus> out;
    h.runtime.spawn(
        [&]() -> awaitable<void> { out.set_value(*co_await h.state.provider_runtimes[kind].status->lock()); });
    return out.get_future().get();
  }

  fs::path data = fs::temp_directory_path() / ("quellmar-link-" + uuid_v4_simple());
  DispatchHarness h;
};

// The other desktop as a script: a TLS server whose "/ws" runs `session`.
struct ScriptedDesktop {
  using Session = std::function<awaitable<void>(std::shared_ptr<gateway::WebSocketConnection>)>;

  ScriptedDesktop() : runtime(2) {
    auto identity = gateway::generate_identity().value();
    pin = gateway::certificate_sha256(identity.certificate_der);
    auto tls = gateway::tls_server_config(identity.certificate_der, identity.key_der).value();
    auto router = std::make_shared<gateway::Router>();
    router->get(
        "/ws",
        [this](const gateway::HttpRequest& request, const gateway::RouteParams&) -> awaitable<gateway::RouteAnswer> {
          {
            std::lock_guard lock(mutex);
            requests.push_back(request);
          }
          Session script = session;
          co_return gateway::WebSocketUpgrade{
              [script](std::unique_ptr<gateway::WebSocketConnection> ws) -> awaitable<void> {
                std::shared_ptr<gateway::WebSocketConnection> shared = std::move(ws);
                co_await script(shared);
              }};
        });
    boost::asio::ip::tcp::acceptor listener(runtime.executor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = listener.local_endpoint().port();
    server = gateway::start_tls_server(runtime.executor(), tls, router, std::move(listener), gateway::ServerLimits{});
  }
  ~ScriptedDesktop() {
    std::promise<void> done;
    runtime.spawn([&]() -> awaitable<void> {
      co_await server->shutdown_now();
      done.set_value();
    });
    done.get_future().wait();
    runtime.stop();
  }

  gateway::StoredConnection entry(const std::string& id) const {
    gateway::StoredConnection e;
    e.id = id;
    e.name = "Scripted";
    e.address = "wss://127.0.0.1:" + std::to_string(port) + "/ws";
    e.token = "secret-token";
    e.certificate_sha256 = pin;
    e.device_id = std::string(64, 'b');
    e.last_used_at = 1;
    return e;
  }

  core::Runtime runtime;
  std::string pin;
  std::uint16_t port = 0;
  std::shared_ptr<gateway::ServerHandle> server;
  Session session;
  std::mutex mutex;
  std::vector<gateway::HttpRequest> requests;
};

// What a desktop's gateway does first on a link: tells the kinds it has
// connected, as its session answers "quellmar/provider/status".
awaitable<bool> answer_kinds(gateway::WebSocketConnection& ws, Json kinds) {
  auto asked = co_await ws.read();
  if (!asked) co_return false;
  const Json request = Json::parse(*asked);
  if (request.value("method", "") != "quellmar/provider/status") co_return false;
  Json reply = {{"id", request["id"]}, {"result", {{"connectedProviders", std::move(kinds)}}}};
  co_return static_cast<bool>(co_await ws.write(reply.dump()));
}

awaitable<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

TEST(DesktopLink, a_saved_connection_is_stamped_then_checked_and_each_refusal_has_its_text) {
  Desktop b;
  b.h.state.desktop_link.connect = 500ms;
  ScriptedDesktop other;
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::uint16_t closed_port = 0;
  {
    boost::asio::ip::tcp::acceptor gone(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed_port = gone.local_endpoint().port();
  }

  struct Case {
    std::string name;
    std::function<void(gateway::StoredConnection&)> change;
    std::string error;  // exact, or the beginning when `prefix`
    bool prefix = false;
    bool connecting = false;  // the previous runtime was ended and "connecting" told
  };
  const std::vector<Case> cases = {
      {"ws", [](auto& e) { e.address = "ws://127.0.0.1:1/ws"; }, "桌面连接地址必须是 wss:// 地址，请重新扫码配对"},
      // Only the other desktop's session route, as its pairing code gave it.
      {"pairing route", [](auto& e) { e.address.replace(e.address.size() - 3, 3, "/pair"); },
       "桌面连接地址必须是 wss:// 地址，请重新扫码配对"},
      {"empty query", [](auto& e) { e.address += "?"; }, "桌面连接地址必须是 wss:// 地址，请重新扫码配对"},
      {"no-url", [](auto& e) { e.address = "not a url"; }, "桌面连接地址无效"},
      {"unpaired", [](auto& e) { e.device_id.clear(); }, "该桌面连接尚未完成设备授权，请重新扫码配对"},
      {"pin", [](auto& e) { e.certificate_sha256 = "abc"; }, "桌面端证书指纹长度无效"},
      {"silent",
       [&](auto& e) { e.address = "wss://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/ws"; },
       "连接桌面端超时", false, true},
      {"closed", [&](auto& e) { e.address = "wss://127.0.0.1:" + std::to_string(closed_port) + "/ws"; },
       "无法连接桌面端: ", true, true},
  };
  // Two more entries with equal stamps keep their order around the one used.
  std::vector<gateway::StoredConnection> list;
  for (const Case& c : cases) {
    auto e = other.entry(c.name);
    c.change(e);
    list.push_back(e);
  }
  b.save(list);

  EXPECT_EQ(b.link("nobody").payload, "找不到已保存的桌面连接");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t told = b.h.shell.events_named("provider-status-cursor").size();
    // Stamps are milliseconds and equal stamps keep their order: let the clock
    // pass the previous case's stamp, so that this one is the newest.
    std::this_thread::sleep_for(2ms);
    // A link that gets as far as connecting ends what ran for the kind before.
    if (c.connecting) b.mark_running(AgentKind::cursor);
    const Answer answer = b.link(c.name);
    ASSERT_FALSE(answer.ok);
    if (c.prefix) {
      EXPECT_TRUE(answer.payload.starts_with(c.error)) << answer.payload;
    } else {
      EXPECT_EQ(answer.payload, c.error);
    }
    // Stamped and stored first in every case, the others in their order.
    auto stored = b.saved();
    ASSERT_EQ(stored.size(), cases.size());
    EXPECT_EQ(stored[0].id, c.name);
    EXPECT_GT(stored[0].last_used_at, 1u);
    const auto events = texts_of(b.h, "provider-status-cursor");
    // A link that got as far as connecting says so, then reports its end.
    EXPECT_EQ(events.size() - told, c.connecting ? 2u : 0u);
    if (c.connecting) {
      EXPECT_EQ(events[events.size() - 2], "connecting");
      EXPECT_EQ(events.back(), "disconnected");
    }
    // No failure leaves the kind marked running.
    EXPECT_FALSE(b.status(AgentKind::cursor).running);
    EXPECT_FALSE(b.status(AgentKind::cursor).pid);
  }
  EXPECT_TRUE(other.requests.empty());
}

TEST(DesktopLink, carries_the_kinds_traffic_and_ends_with_the_reason_of_each_end) {
  struct Case {
    std::string name;
    // What the other desktop does once it answered the one request.
    std::function<awaitable<void>(gateway::WebSocketConnection&)> end;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"close frame", [](gateway::WebSocketConnection& ws) -> awaitable<void> { co_await ws.close(); },
       "桌面端已关闭连接"},
      {"dropped",
       [](gateway::WebSocketConnection& ws) -> awaitable<void> {
         ws.abort();
         co_return;
       },
       "桌面端连接已结束"},
      // Neither reads (so pings go unanswered) nor writes.
      {"silent",
       [](gateway::WebSocketConnection&) -> awaitable<void> {
         const std::chrono::milliseconds quiet = 3s;
         co_await sleep_for(quiet);
       },
       "桌面端心跳超时"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Desktop b;
    b.h.state.desktop_link.heartbeat = 100ms;
    b.h.state.desktop_link.silence_limit = 400ms;
    ScriptedDesktop other;
    auto end = c.end;
    auto second_request = std::make_shared<std::promise<void>>();
    // Answers the session request in an envelope, sends a notification of
    // another kind's agent and a queue of that desktop's own, then waits
    // for a second request, which it never answers, and ends its way.
    other.session = [end, second_request](std::shared_ptr<gateway::WebSocketConnection> ws) -> awaitable<void> {
      Json kinds = Json::array({"cursor"});
      if (!co_await answer_kinds(*ws, std::move(kinds))) co_return;
      auto first = co_await ws->read();
      if (!first) co_return;
      // Cursor's request, in Cursor's envelope.
      const Json envelope = Json::parse(*first);
      if (envelope.value("__quellmarProvider", "") != "cursor") co_return;
      const Json& request = envelope["packet"];
      Json reply = {{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", {{"sessionId", "s-remote"}}}};
      std::string answer = Json{{"__quellmarProvider", "cursor"}, {"packet", reply}}.dump();
      (void)co_await ws->write(std::move(answer));
      std::string queue = R"({"method":"quellmar/queue/changed","params":{"snapshot":{"revision":4,"messages":[]}}})";
      (void)co_await ws->write(std::move(queue));
      (void)co_await ws->read();
      second_request->set_value();
      co_await end(*ws);
    };
    b.save({other.entry("other")});

    const Answer linked = b.link("other");
    ASSERT_TRUE(linked.ok) << linked.payload;
    EXPECT_EQ(texts_of(b.h, "provider-status-cursor"), (std::vector<std::string>{"connecting", "connected"}));
    // The link is Cursor's runtime: requests of that kind go over it.
    const Answer thread =
        b.h.call("provider_request",
                 {{"provider", "cursor"}, {"method", "thread/start"}, {"params", {{"cwd", b.data.string()}}}});
    ASSERT_TRUE(thread.ok) << thread.payload;
    EXPECT_EQ(Json::parse(thread.payload)["thread"]["id"], "s-remote");
    ASSERT_TRUE(eventually([&] { return !b.h.shell.events_named("queue-changed").empty(); }));
    EXPECT_EQ(Json::parse(b.h.shell.events_named("queue-changed")[0].payload)["revision"], 4);

    // A request still waiting when the link ends fails with the link.
    auto waiting =
        b.h.start("provider_request",
                  {{"provider", "cursor"}, {"method", "thread/start"}, {"params", {{"cwd", b.data.string()}}}});
    ASSERT_EQ(second_request->get_future().wait_for(test_support::kPatience), std::future_status::ready);
    ASSERT_EQ(waiting.wait_for(test_support::kPatience), std::future_status::ready);
    EXPECT_EQ(waiting.get().payload, "桌面端连接已断开");
    ASSERT_TRUE(eventually([&] { return texts_of(b.h, "provider-status-cursor").size() == 3; }));
    EXPECT_EQ(texts_of(b.h, "provider-status-cursor").back(), "disconnected");
    EXPECT_EQ(b.status(AgentKind::cursor), (agents::RuntimeStatus{false, std::nullopt, std::nullopt, c.reason}));
    EXPECT_EQ(b.h.call("provider_request",
                       {{"provider", "cursor"}, {"method", "thread/start"}, {"params", {{"cwd", b.data.string()}}}})
                  .payload,
              "Provider 尚未连接");

    // What the link asked for: the saved credentials, and the pin of B's own
    // gateway certificate (made for the link: B never started its gateway).
    std::lock_guard lock(other.mutex);
    ASSERT_EQ(other.requests.size(), 1u);
    EXPECT_EQ(other.requests[0].header("authorization"), "Bearer secret-token");
    EXPECT_EQ(other.requests[0].header("x-quellmar-device-id"), std::string(64, 'b'));
    std::ifstream der(b.data / "gateway-tls-cert.der", std::ios::binary);
    const std::string own((std::istreambuf_iterator<char>(der)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(own.empty());
    EXPECT_EQ(other.requests[0].header("x-quellmar-desktop-certificate"), gateway::certificate_sha256(own));
  }
}

// Both desktops number the requests they make of their agents from 1, and
// the agent's answers reach every device of its desktop, this one included.
// The answer to the other desktop's own request of the same number completes
// nothing here; the answer to this desktop's request, which crossed the link
// behind the link's tag, does.
TEST(DesktopLink, an_answer_to_the_other_desktops_own_request_of_the_same_number_completes_nothing_here) {
  Desktop b;
  ScriptedDesktop other;
  auto crossed = std::make_shared<std::promise<std::string>>();
  other.session = [crossed](std::shared_ptr<gateway::WebSocketConnection> ws) -> awaitable<void> {
    Json kinds = Json::array({"cursor"});
    if (!co_await answer_kinds(*ws, std::move(kinds))) co_return;
    auto first = co_await ws->read();
    if (!first) co_return;
    const std::string id = Json::parse(*first)["packet"]["id"].get<std::string>();
    crossed->set_value(id);
    // The other desktop's own request of that number is answered first.
    const std::string own = id.substr(id.find("quellmar-provider:"));
    std::vector<std::string> answers;
    for (const auto& [answer_id, session] : {std::pair{own, "s-theirs"}, std::pair{id, "s-ours"}}) {
      const Json reply = {{"jsonrpc", "2.0"}, {"id", answer_id}, {"result", {{"sessionId", session}}}};
      answers.push_back(Json{{"__quellmarProvider", "cursor"}, {"packet", reply}}.dump());
    }
    for (auto& answer : answers) (void)co_await ws->write(std::move(answer));
    (void)co_await ws->read();
  };
  b.save({other.entry("other")});
  const Answer linked = b.link("other");
  ASSERT_TRUE(linked.ok) << linked.payload;
  const Answer thread = b.h.call(
      "provider_request", {{"provider", "cursor"}, {"method", "thread/start"}, {"params", {{"cwd", b.data.string()}}}});
  ASSERT_TRUE(thread.ok) << thread.payload;
  EXPECT_EQ(Json::parse(thread.payload)["thread"]["id"], "s-ours");
  auto id = crossed->get_future();
  ASSERT_EQ(id.wait_for(20s), std::future_status::ready);
  const std::string sent = id.get();
  EXPECT_TRUE(sent.starts_with("quellmar-link-")) << sent;
  EXPECT_NE(sent.find(":quellmar-provider:cursor:"), std::string::npos) << sent;
}

// A desktop that stops reading: what this desktop sends it waits once 256
// texts are queued (beyond what the sockets hold), instead of the link
// keeping every one, and the senders still waiting fail when the link ends.
TEST(DesktopLink, senders_wait_once_256_texts_wait_for_a_desktop_that_stops_reading) {
  Desktop b;
  ScriptedDesktop other;
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  other.session = [released](std::shared_ptr<gateway::WebSocketConnection> ws) -> awaitable<void> {
    Json kinds = Json::array();
    (void)co_await answer_kinds(*ws, std::move(kinds));
    while (released.wait_for(0s) != std::future_status::ready) co_await sleep_for(20ms);
    ws->abort();
  };
  b.save({other.entry("other")});
  ASSERT_TRUE(b.link("other").ok);

  // 1,000 texts of 64 KiB: far more than loopback sockets hold.
  constexpr int kTexts = 1000;
  const Json text = {{"method", "x"}, {"params", {{"pad", std::string(64 * 1024, 'p')}}}};
  std::atomic<int> queued{0}, failed{0};
  auto slot = b.h.state.provider_runtimes[AgentKind::cursor].sender;
  for (int i = 0; i < kTexts; ++i) {
    b.h.runtime.spawn([&, slot]() -> awaitable<void> {
      auto sent = co_await agents::send_to_provider(*slot, text);
      ++(sent ? queued : failed);
    });
  }
  // Settled: the queue is full and nothing more is taken for a second.
  int seen = -1, still = 0;
  ASSERT_TRUE(eventually([&] {
    const int now = queued.load();
    still = now == seen ? still + 1 : 0;
    seen = now;
    if (still < 4) std::this_thread::sleep_for(250ms);
    return still >= 4;
  }));
  EXPECT_LT(queued.load(), kTexts - 256);
  EXPECT_EQ(failed.load(), 0);

  release->set_value();
  ASSERT_TRUE(eventually([&] { return queued.load() + failed.load() == kTexts; }));
  EXPECT_GT(failed.load(), 0);
}

// Pairs `from` with `to` through the page of each, starting `to`'s gateway
// (beside a running Codex, which it needs). The saved connection's id.
std::string pair_desktops(Desktop& from, Desktop& to) {
  // The gateway starts only beside a running agent.
  std::promise<void> marked;
  to.h.runtime.spawn([&]() -> awaitable<void> {
    (co_await to.h.state.provider_runtimes.codex.status->lock())->running = true;
    marked.set_value();
  });
  marked.get_future().wait();
  auto started = to.h.call("start_gateway", {{"port", 0u}, {"provider", "codex"}});
  EXPECT_TRUE(started.ok) << started.payload;
  const Json code = Json::parse(to.h.call("create_pairing_code").payload);
  const std::size_t seen = to.h.shell.events_named("gateway-pairing-requested").size();
  auto exchange = from.h.start("exchange_pairing_code", {{"value", code}});
  EXPECT_TRUE(eventually([&] { return to.h.shell.events_named("gateway-pairing-requested").size() > seen; }));
  const Json asked = Json::parse(to.h.shell.events_named("gateway-pairing-requested")[seen].payload);
  EXPECT_TRUE(to.h.call("respond_gateway_pairing", {{"requestId", asked["requestId"]}, {"approved", true}}).ok);
  EXPECT_EQ(exchange.wait_for(test_support::kPatience), std::future_status::ready);
  const Answer summary = exchange.get();
  EXPECT_TRUE(summary.ok) << summary.payload;
  return Json::parse(summary.payload)["id"].get<std::string>();
}

// Desktop A runs all three kinds; desktop B links one of them to A. Each of
// B's kinds then works through that one link: a request of each kind reaches
// A's agent of that kind, and that agent's answer comes back to it.
TEST(DesktopLink, every_kind_the_other_desktop_runs_answers_through_one_link) {
  Desktop a, b;
  // A's agents: each answers what reaches it, and its answer goes to A's
  // devices in its kind's envelope, as A's runtime readers send it.
  std::mutex heard_mutex;
  std::map<AgentKind, std::vector<std::string>> heard;
  for (AgentKind kind : kAllAgentKinds) {
    auto [sender, receiver] = core::make_queue<std::string>();
    std::promise<void> installed;
    a.h.runtime.spawn([&, kind, sender = std::move(sender)]() mutable -> awaitable<void> {
      *co_await a.h.state.provider_runtimes[kind].sender->lock() = std::move(sender);
      (co_await a.h.state.provider_runtimes[kind].status->lock())->running = true;
      installed.set_value();
    });
    installed.get_future().wait();
    a.h.runtime.spawn([&, kind, receiver = std::move(receiver)]() mutable -> awaitable<void> {
      for (;;) {
        auto text = co_await receiver.receive();
        if (!text) co_return;
        const Json message = Json::parse(*text);
        {
          std::lock_guard lock(heard_mutex);
          heard[kind].push_back(message.value("method", ""));
        }
        if (!message.contains("id") || !message.contains("method")) continue;
        const std::string name(agent_kind_id(kind));
        const Json result = message["method"] == "session/new" ? Json{{"sessionId", name + "-session"}}
                                                               : Json{{"thread", {{"id", name + "-thread"}}}};
        const Json answer = {{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", result}};
        a.h.state.device_events.send(agents::wrap_provider_packet(kind, answer.dump()));
      }
    });
  }
  const std::string b_to_a = pair_desktops(b, a);
  // B's own Codex runs before the link: the link takes its place.
  b.mark_running(AgentKind::codex);
  ASSERT_TRUE(b.link(b_to_a, "grok").ok);
  for (AgentKind kind : kAllAgentKinds) {
    SCOPED_TRACE(std::string(agent_kind_id(kind)));
    const auto told = texts_of(b.h, provider_status_event(kind));
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back(), "connected");
    EXPECT_EQ(b.status(kind), (agents::RuntimeStatus{true, std::nullopt, std::nullopt, std::nullopt}));
  }

  for (AgentKind kind : kAllAgentKinds) {
    const std::string name(agent_kind_id(kind));
    SCOPED_TRACE(name);
    const Answer started =
        b.h.call("provider_request", {{"provider", name},
                                      {"method", "thread/start"},
                                      {"params", {{"cwd", b.data.string()}, {"__quellmarProvider", name}}}});
    ASSERT_TRUE(started.ok) << started.payload;
    const std::string expected = name + (kind == AgentKind::codex ? "-thread" : "-session");
    EXPECT_EQ(Json::parse(started.payload)["thread"]["id"], expected) << started.payload;
  }
  std::lock_guard lock(heard_mutex);
  EXPECT_EQ(heard[AgentKind::codex], std::vector<std::string>{"thread/start"});
  EXPECT_EQ(heard[AgentKind::cursor], std::vector<std::string>{"session/new"});
  EXPECT_EQ(heard[AgentKind::grok], std::vector<std::string>{"session/new"});
}

// Two desktops that paired with each other, each linking one kind to the
// other: what comes over a link goes on to the devices, but never back to
// the desktop it came from.
TEST(DesktopLink, two_desktops_linked_to_each_other_do_not_echo) {
  Desktop a, b;
  const std::string a_to_b = pair_desktops(a, b);
  const std::string b_to_a = pair_desktops(b, a);
  ASSERT_TRUE(a.link(a_to_b, "grok").ok);
  ASSERT_TRUE(b.link(b_to_a, "cursor").ok);

  auto enqueue = [](Desktop& d, const std::string& id) {
    const Json message = {
        {"id", id},           {"threadId", "t"}, {"text", "x"}, {"createdAt", 1}, {"attachments", Json::array()},
        {"provider", "codex"}};
    EXPECT_TRUE(d.h.call("provider_sync_queue", {{"operation", {{"type", "enqueue"}, {"message", message}}}}).ok);
  };
  auto queues_holding = [](Desktop& d, const std::string& id) {
    std::size_t n = 0;
    for (const auto& e : d.h.shell.events_named("queue-changed")) {
      for (const auto& m : Json::parse(e.payload).value("messages", Json::array())) n += m.value("id", "") == id;
    }
    return n;
  };
  // A's queue reaches B over B's link. Then B's own change reaches A over
  // A's link, after anything B sent before it: an echo of A's queue would
  // have come first.
  enqueue(a, "from-a");
  ASSERT_TRUE(eventually([&] { return queues_holding(b, "from-a") == 1; }));
  enqueue(b, "from-b");
  ASSERT_TRUE(eventually([&] { return queues_holding(a, "from-b") >= 1; }));
  EXPECT_EQ(queues_holding(a, "from-a"), 1u);  // its own, never back from B
  EXPECT_EQ(queues_holding(b, "from-a"), 1u);
}

}  // namespace
