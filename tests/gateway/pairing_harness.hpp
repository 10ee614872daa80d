/*
 * Joins both ends of a pairing in one object: WsClient connections play the phone, while respond()
 * and the recorded events play the desktop's user. A pairing runs through ticket(), open_pair(), a
 * device message, wait_for_request(), respond() and then the reply. begin() has to come first,
 * since the port and the ticket exist only once the gateway has started. Gateway state is read by
 * coroutines that block_on runs on the gateway's runtime under its locks, and effects that arrive
 * later are polled for with a bound.
 */
#pragma once
// A running gateway on 127.0.0.1 with short exchange durations, and the
// steps a phone takes against it: pairing on "/pair", opening "/ws".

#include <thread>

#include "core/json.hpp"
#include "gateway/pairing/pairing.hpp"
#include "gateway/sessions/device_commands.hpp"
#include "gateway_fixture.hpp"
#include "support/test_time.hpp"
#include "tls_client.hpp"
#include "ws_client.hpp"

namespace quellmar::gateway::testing {

// The character must be a hex digit for the id to be accepted.
inline std::string device_id_of(char c) { return std::string(64, c); }

inline std::string device_message(const std::string& id, const std::string& name = "Pixel",
                                  const std::string& platform = "android") {
  Json message = {{"deviceId", id}, {"deviceName", name}, {"platform", platform}};
  return json::to_text(message);
}

struct PairingHarness : GatewayFixture {
  // With start_now false the caller can still change the settings, such as the list of interfaces,
  // and then calls begin() itself.
  explicit PairingHarness(SessionTimings timings = short_timings(), bool start_now = true) {
    settings.timings = timings;
    settings.bring_window_forward = [this] { events.show_main_window(); };
    if (start_now) begin();
  }

  void begin() {
    auto started = start();
    if (!started) ADD_FAILURE() << started.error();
    port = started->port.value_or(0);
  }

  /// Waits a passing exchange never reaches: a sanitizer build on a loaded
  /// machine can take seconds between the request and the test's answer.
  static SessionTimings short_timings() {
    SessionTimings t;
    t.pairing_message_wait = std::chrono::milliseconds(1500) * test_support::kSlowBuildFactor;
    t.pairing_decision_wait = std::chrono::milliseconds(3000) * test_support::kSlowBuildFactor;
    return t;
  }
  /// Waits short enough for a test to see them run out.
  static SessionTimings expiring_timings() {
    SessionTimings t;
    t.pairing_message_wait = std::chrono::milliseconds(1500);
    t.pairing_decision_wait = std::chrono::milliseconds(3000);
    return t;
  }

  std::string ticket() { return status().pairing_ticket.value_or(""); }
  std::string token() {
    return block_on(runtime, [this]() -> awaitable<std::string> {
      std::shared_ptr<GatewayServer> server;
      {
        auto slot = co_await slots.gateway.lock();
        // The pointer is copied so that the slot lock is released before the credentials lock is
        // awaited; the copy keeps the server alive in between.
        server = *slot;
      }
      auto guard = co_await server->credentials_lock.lock_shared();
      co_return server->credentials.token;
    });
  }

  WsClient::Opened open_pair(const std::string& credential) {
    return WsClient::open(port, "/pair", {{"Authorization", "Quellmar-Pairing " + credential}});
  }
  WsClient::Opened open_session(const std::string& device_id, const std::string& token_text) {
    return WsClient::open(port, "/ws",
                          {{"x-quellmar-device-id", device_id}, {"Authorization", "Bearer " + token_text}});
  }

  /// The request id of the next "gateway-pairing-requested" after `seen`.
  std::optional<Json> wait_for_request(std::size_t seen = 0) {
    for (int i = 0; i < 500; ++i) {
      auto requests = events.events_named(kPairingRequestedEvent);
      // Returns the event at index seen, not the latest: with seen 1 it waits for the second
      // request. It gives up after 500 waits of 10 ms, about 5 seconds.
      if (requests.size() > seen) return *json::parse(requests[seen].payload);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

  Result<void> respond(const std::string& request_id, bool approved) {
    return block_on(runtime, [this, request_id, approved]() -> awaitable<Result<void>> {
      co_return co_await respond_gateway_pairing(slots, request_id, approved);
    });
  }

  /// Pairs a device the gateway does not know, approving it. The reply.
  Json pair_approved(const std::string& id) {
    auto opened = open_pair(ticket());
    EXPECT_TRUE(opened.client) << opened.status;
    // Counted before the message is sent, so the request this device raises is the one at index
    // seen.
    const std::size_t seen = events.count_named(kPairingRequestedEvent);
    opened.client->send_text(device_message(id));
    auto request = wait_for_request(seen);
    EXPECT_TRUE(request);
    EXPECT_TRUE(respond((*request)["requestId"].get<std::string>(), true).ok());
    auto reply = opened.client->read();
    EXPECT_EQ(reply.kind, WsFrame::Kind::text);
    return *json::parse(reply.data);
  }

  std::optional<GatewayDevice> stored(const std::string& id) {
    return block_on(runtime, [this, id]() -> awaitable<std::optional<GatewayDevice>> {
      auto table = co_await slots.devices->lock.lock_shared();
      auto it = slots.devices->devices.find(id);
      if (it == slots.devices->devices.end()) co_return std::nullopt;
      // Returns a copy made under the shared lock, so a test can hold it and compare it with a
      // later state.
      co_return it->second;
    });
  }

  std::uint32_t connected_clients() { return status().connected_clients; }

  /// Waits until `check` holds (bounded).
  template <class Check>
  bool eventually(Check check) {
    for (int i = 0; i < 500; ++i) {
      if (check()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::uint16_t port = 0;
};

}  // namespace quellmar::gateway::testing
