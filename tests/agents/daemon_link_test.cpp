// The daemon link's tasks over a scripted WebSocket: what the daemon sends
// reaches the pump and the devices, texts and heartbeat pings go out, and
// each way a link can end leaves the status, the waiting requests and the
// events as the page expects. The real daemon is driven in tests/e2e/agents.

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "agent_fixture.hpp"
#include "agents/correlation.hpp"
#include "agents/daemon/daemon_link.hpp"
#include "core/clock.hpp"
#include "support/test_time.hpp"

namespace quellmar::agents {
namespace {

using namespace std::chrono_literals;
using quellmar::testing::AgentTest;
using quellmar::testing::eventually;
using quellmar::testing::run_task;

// A daemon played by the test: frames it "sends" are pushed with deliver();
// what the link writes is recorded.
class ScriptedDaemon final : public DaemonWebSocket {
 public:
  explicit ScriptedDaemon(boost::asio::any_io_executor executor) : strand_(boost::asio::make_strand(executor)) {
    auto [sender, receiver] = core::make_queue<DaemonFrame>();
    frames_ = std::move(sender);
    incoming_ = std::make_shared<core::QueueReceiver<DaemonFrame>>(std::move(receiver));
  }

  void deliver(DaemonFrame frame) { frames_->send(std::move(frame)); }
  /// What answering a ping does (the stamp the Beast socket sets on a pong);
  /// empty: pings go unanswered. The link pings on its own thread.
  void answer_pings(std::function<void()> on_ping) {
    std::lock_guard lock(m_);
    on_ping_ = std::move(on_ping);
  }
  /// While held, writes wait (a daemon that reads nothing).
  void hold_writes(bool held) { held_ = held; }
  /// Every later write fails with this reason.
  void fail_writes(std::string reason) {
    std::lock_guard lock(m_);
    fail_writes_ = std::move(reason);
  }

  std::vector<std::string> written() {
    std::lock_guard lock(m_);
    return written_;
  }
  int pings() {
    std::lock_guard lock(m_);
    return pings_;
  }
  bool closed() {
    std::lock_guard lock(m_);
    return closed_;
  }

  [[nodiscard]] boost::asio::any_io_executor executor() const override { return strand_; }
  awaitable<DaemonFrame> read() override {
    auto frame = co_await incoming_->receive();
    co_return frame ? std::move(*frame) : DaemonFrame{DaemonFrame::Kind::ended, {}};
  }
  awaitable<Result<void>> write_text(std::string text) override {
    while (held_) {
      boost::asio::steady_timer pause(strand_, 5ms);
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
    std::optional<std::string> failure;
    {
      std::lock_guard lock(m_);
      failure = fail_writes_;
      if (!failure) written_.push_back(std::move(text));
    }
    if (failure) co_return Error{*failure};
    co_return Result<void>{};
  }
  awaitable<Result<void>> ping() override {
    std::function<void()> on_ping;
    {
      std::lock_guard lock(m_);
      ++pings_;
      on_ping = on_ping_;
    }
    if (on_ping) on_ping();
    co_return Result<void>{};
  }
  awaitable<void> close() override {
    std::lock_guard lock(m_);
    closed_ = true;
    co_return;
  }
  void shut_down() override { incoming_->close(); }

 private:
  boost::asio::any_io_executor strand_;
  std::optional<core::QueueSender<DaemonFrame>> frames_;
  std::shared_ptr<core::QueueReceiver<DaemonFrame>> incoming_;
  std::mutex m_;
  std::function<void()> on_ping_;
  std::optional<std::string> fail_writes_;
  std::atomic<bool> held_{false};
  std::vector<std::string> written_;
  int pings_ = 0;
  bool closed_ = false;
};

class DaemonLinkTest : public AgentTest {
 protected:
  // Pings go out every 50 ms. Only the heartbeat test lets the silence limit
  // run out; the others must not meet it, however late a loaded sanitizer
  // build answers a ping.
  static constexpr auto kSilenceLimit = 150ms * test_support::kSlowBuildFactor;
  void SetUp() override { h.state.daemon_link = {50ms, 10min}; }

  /// Installs a link to a new scripted daemon as the Codex runtime.
  std::shared_ptr<ScriptedDaemon> attach() {
    auto daemon = std::make_shared<ScriptedDaemon>(h.runtime.executor());
    last_activity_ = std::make_shared<std::atomic<std::uint64_t>>(now_ms());
    daemon->answer_pings([stamp = last_activity_] { stamp->store(now_ms()); });
    status_ = run_task(h.runtime, install_daemon_link(h.state.agent_context(), h.state.provider_runtimes.codex, daemon,
                                                      last_activity_, std::string("codex")));
    return daemon;
  }
  RuntimeStatus status() {
    return run_task(h.runtime, [&]() -> awaitable<RuntimeStatus> {
      co_return *co_await h.state.provider_runtimes.codex.status->lock();
    }());
  }
  bool ended() {
    return eventually([&] { return !status().running; }, test_support::kPatience);
  }
  std::future<quellmar::testing::Answer> waiting_request() {
    return h.start("provider_request", {{"provider", "codex"}, {"method", "thread/list"}, {"params", Json::object()}});
  }

  RuntimeStatus status_;
  std::shared_ptr<std::atomic<std::uint64_t>> last_activity_;
};

TEST_F(DaemonLinkTest, texts_go_out_as_frames_and_frames_reach_the_devices_and_the_page_in_order) {
  auto devices = h.state.device_events.subscribe();
  auto daemon = attach();
  EXPECT_EQ(status_, (RuntimeStatus{true, "codex", std::nullopt, std::nullopt}));

  auto answer = waiting_request();
  ASSERT_TRUE(eventually([&] { return daemon->written().size() == 1; }));
  const Json request = Json::parse(daemon->written()[0]);
  EXPECT_EQ(request["method"], "thread/list");
  EXPECT_FALSE(request.contains("jsonrpc"));

  daemon->deliver({DaemonFrame::Kind::text, R"({"method":"thread/started","params":{"n":1}})"});
  daemon->deliver({DaemonFrame::Kind::text, ""});  // empty frames are passed on like any other
  daemon->deliver({DaemonFrame::Kind::text, Json{{"id", request["id"]}, {"result", {{"data", Json::array()}}}}.dump()});
  EXPECT_EQ(answer.get().payload, R"({"data":[]})");

  std::vector<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    auto item = run_task(h.runtime, devices.receive());
    seen.push_back(item.text.str());
  }
  EXPECT_EQ(Json::parse(seen[0]),
            Json::parse(R"({"__quellmarProvider":"codex","packet":{"method":"thread/started","params":{"n":1}}})"));
  EXPECT_EQ(seen[1], "");
  EXPECT_EQ(Json::parse(seen[2])["packet"]["result"], Json::parse(R"({"data":[]})"));
  EXPECT_EQ(events("provider-message-codex").size(), 1u);
}

TEST_F(DaemonLinkTest, a_daemon_that_reads_nothing_holds_its_senders_back_and_loses_nothing) {
  auto daemon = attach();
  daemon->hold_writes(true);
  constexpr int kTexts = 600;
  std::atomic<int> queued{0};
  h.runtime.spawn([&]() -> awaitable<void> {
    for (int i = 0; i < kTexts; ++i) {
      Json message = Json::object();
      message["n"] = i;
      if (!co_await send_to_provider(*h.state.provider_runtimes.codex.sender, message)) co_return;
      ++queued;
    }
  });
  ASSERT_TRUE(eventually([&] { return queued >= static_cast<int>(kOutgoingTexts); }));
  std::this_thread::sleep_for(200ms);
  // The queue's texts and the one the writer holds, no more.
  EXPECT_LE(queued, static_cast<int>(kOutgoingTexts) + 1);

  daemon->hold_writes(false);
  ASSERT_TRUE(eventually([&] { return daemon->written().size() == static_cast<std::size_t>(kTexts); },
                         test_support::kPatience));
  const std::vector<std::string> written = daemon->written();
  for (int i = 0; i < kTexts; ++i) ASSERT_EQ(Json::parse(written[i])["n"], i);
  EXPECT_TRUE(status().running);
}

TEST_F(DaemonLinkTest, a_daemon_that_answers_pings_stays_and_a_silent_one_is_dropped_at_the_third_tick) {
  h.state.daemon_link = {50ms, kSilenceLimit};
  auto daemon = attach();
  std::this_thread::sleep_for(500ms);  // ten ticks
  EXPECT_TRUE(status().running);
  EXPECT_GE(daemon->pings(), 5);

  daemon->answer_pings(nullptr);  // from now on nothing comes back
  auto answer = waiting_request();
  ASSERT_TRUE(ended());
  // The link lets go only once nothing came back for the limit: counted
  // from the last answer itself, which a loaded machine may have given well
  // before the answers stopped.
  EXPECT_GE(now_ms() - last_activity_->load(), static_cast<std::uint64_t>(kSilenceLimit.count()));
  EXPECT_EQ(status(), (RuntimeStatus{false, "codex", std::nullopt, "Codex daemon 心跳超时"}));
  EXPECT_EQ(answer.get().payload, "Codex daemon 连接已断开");
  EXPECT_EQ(events("provider-status-codex"), (std::vector<Json>{"disconnected"}));
  EXPECT_EQ(h.shell.events_named("codex-runtime-exited").size(), 1u);
  EXPECT_FALSE(daemon->closed()) << "a silent daemon is not sent a goodbye";
}

TEST_F(DaemonLinkTest, each_end_of_the_connection_is_reported_with_its_reason) {
  struct Case {
    std::function<void(ScriptedDaemon&)> end;
    std::string reason;
  };
  const Case cases[] = {
      {[](ScriptedDaemon& d) {
         d.deliver({DaemonFrame::Kind::closed, {}});
       },
       "Codex daemon 已关闭连接"},
      {[](ScriptedDaemon& d) {
         d.deliver({DaemonFrame::Kind::ended, {}});
       },
       "Codex daemon 连接已结束"},
      {[](ScriptedDaemon& d) {
         d.deliver({DaemonFrame::Kind::failed, "Connection reset"});
       },
       "Codex daemon 连接中断: Connection reset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    auto daemon = attach();
    auto answer = waiting_request();
    ASSERT_TRUE(eventually([&] { return daemon->written().size() == 1; }));
    c.end(*daemon);
    ASSERT_TRUE(ended());
    EXPECT_EQ(status().last_error, c.reason);
    EXPECT_EQ(answer.get().payload, "Codex daemon 连接已断开");
  }
  EXPECT_EQ(events("provider-status-codex").size(), 3u);
}

TEST_F(DaemonLinkTest, approvals_outlive_the_link_and_are_answered_after_a_reconnect) {
  auto daemon = attach();
  daemon->deliver({DaemonFrame::Kind::text, R"({"id":5,"method":"item/commandExecution/requestApproval",
      "params":{"threadId":"t1","turnId":"u1","itemId":"i1"}})"});
  ASSERT_TRUE(eventually([&] { return events("provider-message-codex").size() == 1; }));
  daemon->deliver({DaemonFrame::Kind::ended, {}});
  ASSERT_TRUE(ended());

  // The daemon still waits for the answer: nothing resolved it on the page.
  for (const Json& message : events("provider-message-codex")) EXPECT_NE(message["method"], "serverRequest/resolved");
  const Json pending = Json::parse(call("provider_pending_requests", {{"provider", "codex"}}).payload);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["id"], 5);

  auto again = attach();
  ASSERT_TRUE(call("provider_respond", {{"provider", "codex"}, {"id", 5}, {"result", {{"decision", "accept"}}}}).ok);
  ASSERT_TRUE(eventually([&] { return again->written().size() == 1; }));
  EXPECT_EQ(again->written()[0], R"({"id":5,"result":{"decision":"accept"}})");
  EXPECT_EQ(Json::parse(call("provider_pending_requests", {{"provider", "codex"}}).payload), Json::array());
}

TEST_F(DaemonLinkTest, a_stop_leaves_the_turns_and_approvals_that_live_on_in_the_daemon) {
  auto daemon = attach();
  daemon->deliver({DaemonFrame::Kind::text, R"({"method":"turn/started","params":{"threadId":"t1",
      "turn":{"id":"u1","status":"inProgress"}}})"});
  daemon->deliver({DaemonFrame::Kind::text, R"({"id":5,"method":"item/commandExecution/requestApproval",
      "params":{"threadId":"t1","turnId":"u1","itemId":"i1"}})"});
  ASSERT_TRUE(eventually([&] { return events("provider-message-codex").size() == 2; }));
  auto answer = waiting_request();
  ASSERT_TRUE(eventually([&] { return daemon->written().size() == 1; }));

  ASSERT_TRUE(call("provider_stop", {}).ok);
  EXPECT_EQ(answer.get().payload, "Provider 已停止");
  // The turn streams on in the daemon, to the next link: nothing ends it here.
  EXPECT_EQ(events("provider-message-codex").size(), 2u);
  const Json pending = Json::parse(call("provider_pending_requests", {{"provider", "codex"}}).payload);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["id"], 5);
}

TEST_F(DaemonLinkTest, a_failed_send_ends_the_link_with_the_senders_reason) {
  auto daemon = attach();
  daemon->fail_writes("Broken pipe");
  auto answer = waiting_request();
  ASSERT_TRUE(ended());
  EXPECT_EQ(status().last_error, "向 Codex daemon 发送消息失败: Broken pipe");
  EXPECT_EQ(answer.get().payload, "Codex daemon 连接已断开");
}

TEST_F(DaemonLinkTest, a_replaced_link_ends_quietly_and_a_dropped_sender_leaves_no_error) {
  auto old = attach();
  auto current = attach();  // a new connect: the generation moved on
  old->deliver({DaemonFrame::Kind::ended, {}});
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(status().running);
  EXPECT_TRUE(events("provider-status-codex").empty());

  // The sender dropped while the generation is still this link's (the Codex
  // connect empties the slot before its install): the writer says goodbye,
  // and the end carries no reason.
  run_task(h.runtime,
           [&]() -> awaitable<void> { (co_await h.state.provider_runtimes.codex.sender->lock())->reset(); }());
  ASSERT_TRUE(ended());
  EXPECT_EQ(status(), (RuntimeStatus{false, "codex", std::nullopt, std::nullopt}));
  EXPECT_TRUE(current->closed());
  EXPECT_EQ(events("provider-status-codex"), (std::vector<Json>{"disconnected"}));
}

}  // namespace
}  // namespace quellmar::agents
