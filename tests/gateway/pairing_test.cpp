// The pairing code, and the pairing exchange over real TLS WebSockets.

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/files.hpp"
#include "gateway/identifiers.hpp"
#include "pairing_harness.hpp"

namespace quellmar::gateway::testing {
namespace {

// Filled in by hand so that the code tests need no running gateway. The caller picks the expiry,
// which lets a test publish a ticket that has already run out.
GatewayStatus published_status(std::uint64_t expires_at) {
  GatewayStatus s;
  s.running = true;
  s.pairing_address = "wss://192.168.1.20:8443/pair";
  s.pairing_ticket = std::string(64, 'a');
  s.pairing_expires_at = expires_at;
  s.certificate_sha256 = std::string(43, 'F');
  return s;
}

// Wraps whatever text it is given, so the reader can be tested on payloads that
// create_pairing_code would not write.
std::string code_of(const std::string& payload_json) {
  return std::string(kPairingCodePrefix) + base64url_encode(payload_json);
}

TEST(PairingCode, RoundTripsItsFiveValuesInTheUrlSafeAlphabet) {
  const std::uint64_t later = now_ms() + 60'000;
  auto code = create_pairing_code(published_status(later));
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_TRUE(code->starts_with("quellmar-pair:v5:"));
  // The prefix "quellmar-pair:v5:" is 17 characters long, so the search covers just the encoded
  // payload. The characters looked for are the padding and the two that the URL-safe alphabet
  // replaces.
  EXPECT_EQ(code->find_first_of("=+/", 17), std::string::npos);
  // White space and line ends around the code are trimmed before it is read.
  auto payload = parse_pairing_code("  \n" + *code + "\n ", now_ms());
  ASSERT_TRUE(payload.ok()) << payload.error();
  EXPECT_EQ(payload->version, 5);
  EXPECT_EQ(payload->address, "wss://192.168.1.20:8443/pair");
  EXPECT_EQ(payload->ticket, std::string(64, 'a'));
  EXPECT_EQ(payload->expires_at, later);
  EXPECT_EQ(payload->certificate_sha256, std::string(43, 'F'));
}

TEST(PairingCode, IsRefusedWhileAPairingKeyIsMissing) {
  const std::uint64_t later = now_ms() + 60'000;
  struct Case {
    // A plain function pointer is enough here because the lambdas in the table capture nothing.
    void (*clear)(GatewayStatus&);
    const char* text;
  };
  // The first case empties the whole status and still expects the address text, which shows that
  // the address is checked before the other values. The others take away one value each.
  const Case cases[] = {
      {[](GatewayStatus& s) { s = GatewayStatus{}; }, "网关尚未生成配对地址"},
      {[](GatewayStatus& s) { s.pairing_ticket.reset(); }, "网关尚未生成配对票据"},
      {[](GatewayStatus& s) { s.pairing_expires_at.reset(); }, "网关尚未生成配对有效期"},
      {[](GatewayStatus& s) { s.certificate_sha256.reset(); }, "网关尚未生成 TLS 证书"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so one case's missing value does not carry over to the next.
    GatewayStatus s = published_status(later);
    c.clear(s);
    auto code = create_pairing_code(s);
    ASSERT_FALSE(code.ok());
    EXPECT_EQ(code.error(), c.text);
  }
  GatewayStatus long_address = published_status(later);
  // The 4000 letters alone grow to more than 5300 characters in base64, which is past what the
  // writer accepts.
  long_address.pairing_address = "wss://" + std::string(4000, 'h') + "/pair";
  EXPECT_EQ(create_pairing_code(long_address).error(), "配对信息过长，无法生成二维码");
}

TEST(PairingCode, ReaderRefusalsTable) {
  // Taken once and handed to each parse, so the expiry checks do not depend on how long the table
  // takes to run.
  const std::uint64_t now = now_ms();
  const std::string later = std::to_string(now + 60'000);
  const std::string ticket(64, 'a');
  const std::string fp(43, 'F');
  // The version goes in as raw JSON, so a case can pass a number or a quoted text. The extra part
  // lands just before the closing brace and must bring its own leading comma.
  auto payload = [&](const std::string& version, const std::string& address, const std::string& extra = "") {
    return R"({"version":)" + version + R"(,"address":")" + address + R"(","ticket":")" + ticket + R"(","expiresAt":)" +
           later + R"(,"certificateSha256":")" + fp + "\"" + extra + "}";
  };
  const std::string good = code_of(payload("5", "wss://10.0.0.2:9/pair"));
  struct Case {
    std::string code;
    const char* text;  // nullptr: accepted
  };
  // The prefix is matched with its case, and only the v4 one is recognised as coming from an older
  // release. Version 6 reads well and gets the text of an expired code, while 300, which does not
  // fit in a byte, and the quoted "5" count as malformed. A repeated key is refused, an unknown
  // one is ignored. The address must use wss and end in exactly /pair, without a slash or query
  // after it. The payload may also be an array of the five values in order.
  const Case cases[] = {
      {"quellmar-pair:v4:anything", "二维码来自旧版 Quellmar，请同时更新桌面端和手机端后重试"},
      {"QUELLMAR-PAIR:V5:" + good.substr(17), "这不是 Quellmar 配对二维码"},
      {std::string(16, 'q'), "这不是 Quellmar 配对二维码"},
      {good + "=", "二维码配对信息格式无效"},
      {good.substr(0, 17) + "ab*d", "二维码配对信息格式无效"},
      {"quellmar-pair:v5:" + std::string(8192, 'A'), "二维码配对信息过长"},
      {"quellmar-pair:v5:" + std::string(8193, 'A'), "二维码配对信息过长"},
      {code_of(payload("6", "wss://10.0.0.2:9/pair")), "二维码已过期，请刷新桌面端二维码后重试"},
      {code_of(payload("300", "wss://10.0.0.2:9/pair")), "二维码配对信息无效"},
      {code_of(payload("\"5\"", "wss://10.0.0.2:9/pair")), "二维码配对信息无效"},
      {code_of(R"({"version":5,"address":"wss://a/pair","ticket":"t","expiresAt":)" + later + "}"),
       "二维码配对信息无效"},
      {code_of(payload("5", "wss://10.0.0.2:9/pair", R"(,"ticket":"again")")), "二维码配对信息无效"},
      {code_of(payload("5", "ws://10.0.0.2:9/pair")), "二维码中的配对地址无效"},
      {code_of(payload("5", "wss://10.0.0.2:9/pair/")), "二维码中的配对地址无效"},
      {code_of(payload("5", "wss://10.0.0.2:9/ws")), "二维码中的配对地址无效"},
      {code_of(payload("5", "wss://10.0.0.2:9/pair?x=1")), "二维码中的配对地址无效"},
      {code_of(payload("5", "wss://10.0.0.2:9/pair", R"(,"other":[1,2])")), nullptr},
      {code_of(R"(["5"])"), "二维码配对信息无效"},
      {code_of(R"([5,"wss://h/pair",")" + ticket + "\"," + later + ",\"" + fp + "\"]"), nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = parse_pairing_code(c.code, now);
    if (c.text == nullptr) {
      EXPECT_TRUE(parsed.ok()) << c.code << ": " << parsed.error();
    } else {
      ASSERT_FALSE(parsed.ok()) << c.code;
      EXPECT_EQ(parsed.error(), c.text) << c.code;
    }
  }
  // A code made from an expired ticket is written, and refused on reading.
  auto expired = create_pairing_code(published_status(now - 1));
  // Writing does not look at the expiry, so a code can already be out of date when it is made; the
  // reader is what refuses it.
  ASSERT_TRUE(expired.ok());
  EXPECT_EQ(parse_pairing_code(*expired, now).error(), "二维码已过期，请刷新桌面端二维码后重试");
}

TEST(PairingCode, Base64RefusesTrailingBitsAndImpossibleLengths) {
  // The bytes fb ff are the bits 11111011 11111111. Cut into sixes and filled up with two zeros
  // they give 62, 63 and 60, which are '-', '_' and '8'. In "-_9" the last value is 61, whose two
  // fill bits are 01, so it is refused although the bytes would be the same.
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
  EXPECT_EQ(base64url_decode("-_8"), std::string("\xfb\xff"));
  EXPECT_FALSE(base64url_decode("-_9"));  // non-zero bits after the last byte
  // One character carries six bits, too few for a byte.
  EXPECT_FALSE(base64url_decode("A"));
  // Padding is refused even where ordinary base64 would ask for it.
  EXPECT_FALSE(base64url_decode("AA=="));
}

TEST(PairingDeviceMessage, IsNormalisedOrRefused) {
  const std::string upper = "  " + std::string(64, 'A') + " ";
  auto device = read_pairing_device(json::to_text(Json{{"deviceId", upper},
                                                       {"deviceName", "   "},
                                                       {"platform", ""},
                                                       {"pushToken", "ABCD"},
                                                       {"pushAuthorization", " a.b.c "},
                                                       {"extra", 1}}));
  ASSERT_TRUE(device);
  // The id is trimmed and lower-cased before it is used. A blank name and an empty platform get
  // the defaults below, and the push token is lower-cased too.
  EXPECT_EQ(device->id, std::string(64, 'a'));
  EXPECT_EQ(device->name, "移动设备");
  EXPECT_EQ(device->platform, "mobile");
  EXPECT_EQ(device->push_token, "abcd");
  // Unlike the id, the authorization text is kept exactly as sent, spaces included.
  EXPECT_EQ(device->push_authorization, " a.b.c ");

  std::string long_name;
  for (int i = 0; i < 100; ++i) long_name += "名";
  auto named = read_pairing_device(device_message(std::string(64, 'b'), long_name));
  ASSERT_TRUE(named);
  // The character takes 3 bytes in UTF-8, so 80 * 3 is 240 of the 300 bytes. The limit counts
  // characters rather than bytes, and the cut does not split one.
  EXPECT_EQ(named->name, long_name.substr(0, 80 * 3));

  // The message may also be an array in the order id, name, platform, push token, with the fields
  // after those left out.
  auto as_array = read_pairing_device(R"([")" + std::string(64, 'c') + R"(","Mac","macos",null])");
  ASSERT_TRUE(as_array);
  EXPECT_FALSE(as_array->push_token);

  // A push token that is not hex is dropped and the device is still accepted, because pairing
  // works without one.
  auto bad_token = read_pairing_device(json::to_text(
      Json{{"deviceId", std::string(64, 'd')}, {"deviceName", "x"}, {"platform", "y"}, {"pushToken", "zz"}}));
  ASSERT_TRUE(bad_token);
  EXPECT_FALSE(bad_token->push_token);

  // The ids are one digit short, or of full length with a g as the last character. A blank name
  // was replaced above, but a null name or a missing platform refuses the message, as does a
  // repeated key.
  for (const std::string& refused :
       {std::string(R"({"deviceId":")") + std::string(63, 'a') + R"(","deviceName":"x","platform":"y"})",
        std::string(R"({"deviceId":")") + std::string(63, 'a') + R"(g","deviceName":"x","platform":"y"})",
        std::string(R"({"deviceId":")") + std::string(64, 'a') + R"(","deviceName":null,"platform":"y"})",
        std::string(R"({"deviceId":")") + std::string(64, 'a') + R"(","deviceName":"x"})",
        std::string(R"({"deviceId":")") + std::string(64, 'a') + R"(","deviceId":"x","deviceName":"x","platform":"y"})",
        std::string("not json")}) {
    EXPECT_FALSE(read_pairing_device(refused)) << refused;
  }
}

TEST(PairingExchange, UnknownDeviceIsAskedApprovedStoredAndOpensASession) {
  PairingHarness h;
  const std::string first_ticket = h.ticket();
  auto opened = h.open_pair(first_ticket);
  ASSERT_TRUE(opened.client) << opened.status;
  // The ticket is used up (and the new one announced) before the device speaks.
  ASSERT_TRUE(h.eventually([&] { return h.ticket() != first_ticket; }));
  // A second phone that read the same code gets no further than the handshake.
  EXPECT_EQ(h.open_pair(first_ticket).status, 401u);

  const std::string id = device_id_of('e');
  opened.client->send_text(device_message(id, "Li's phone", "ios"));
  auto request = h.wait_for_request();
  ASSERT_TRUE(request);
  const std::string request_id = (*request)["requestId"].get<std::string>();
  EXPECT_EQ(request_id.size(), 32u);
  // Compared as text rather than as JSON, so the order of the keys is checked as well.
  EXPECT_EQ(
      h.events.events_named(kPairingRequestedEvent)[0].payload,
      R"({"requestId":")" + request_id + R"(","deviceId":")" + id + R"(","deviceName":"Li's phone","platform":"ios"})");
  // Asking the user brings the main window forward once.
  EXPECT_EQ(h.events.windows_shown(), 1);
  ASSERT_TRUE(h.respond(request_id, true).ok());

  auto reply = opened.client->read();
  ASSERT_EQ(reply.kind, WsFrame::Kind::text);
  // The device's own credential, where the gateway token used to travel.
  const std::string token = (*json::parse(reply.data))["token"].get<std::string>();
  // The credential has the form of 64 hex digits but differs from the gateway's own token, so this
  // device does not learn that token.
  EXPECT_TRUE(is_hex64(token));
  EXPECT_NE(token, h.token());
  EXPECT_EQ(reply.data, R"({"address":"wss://192.168.1.20:)" + std::to_string(h.port) + R"(/ws","token":")" + token +
                            R"(","desktopName":"test-desk","provider":"codex","error":""})");
  // The gateway closes the pairing connection after its one reply; the session is opened
  // separately on /ws.
  EXPECT_EQ(opened.client->read().kind, WsFrame::Kind::closed);

  auto finished = h.events.events_named(kPairingFinishedEvent);
  ASSERT_EQ(finished.size(), 1u);
  // The payload is a JSON string, hence the quotes around the id.
  EXPECT_EQ(finished[0].payload, "\"" + request_id + "\"");
  // The request is gone once it has been answered, so a second answer finds nothing to approve.
  EXPECT_EQ(h.respond(request_id, true).error(), "该配对请求已失效");

  auto device = h.stored(id);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->name, "Li's phone");
  EXPECT_EQ(device->push_preferences, MobilePushPreferences{});
  auto file = read_file(h.file(kAuthorizedDevicesFile));
  ASSERT_TRUE(file.ok());
  // The device is in the file as well as in the table.
  EXPECT_NE(file->find(id), std::string::npos);

  auto session = h.open_session(id, token);
  ASSERT_TRUE(session.client) << session.status;
  // The client's side of the handshake can finish before the count is updated, so the count is
  // polled.
  EXPECT_TRUE(h.eventually([&] { return h.connected_clients() == 1; }));
}

TEST(PairingExchange, KnownDeviceIsApprovedAtOnceAndKeepsItsRecord) {
  PairingHarness h;
  const std::string id = device_id_of('1');
  ASSERT_EQ(h.pair_approved(id)["error"], "");
  auto first = h.stored(id);
  ASSERT_TRUE(first);

  auto again = h.open_pair(h.ticket());
  ASSERT_TRUE(again.client);
  // The message carries the same id with a new name. No respond() follows: if the gateway asked
  // the user, the reply would not arrive with an empty error.
  again.client->send_text(device_message(std::string(64, '1'), "Renamed", "android"));
  auto reply = again.client->read();
  ASSERT_EQ(reply.kind, WsFrame::Kind::text);
  EXPECT_EQ((*json::parse(reply.data))["error"], "");
  // The one request is from the first pairing in pair_approved().
  EXPECT_EQ(h.events.count_named(kPairingRequestedEvent), 1u);
  auto second = h.stored(id);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->name, "Renamed");
  // The record is updated in place: it takes the new name and keeps the time of the first
  // approval.
  EXPECT_EQ(second->authorized_at, first->authorized_at);
}

TEST(PairingExchange, AMatchingPushTokenAloneNeverApprovesNorTakesOverARecord) {
  PairingHarness h;
  const std::string token_text(64, 'f');
  {
    auto opened = h.open_pair(h.ticket());
    ASSERT_TRUE(opened.client);
    opened.client->send_text(json::to_text(
        Json{{"deviceId", device_id_of('2')}, {"deviceName", "A"}, {"platform", "ios"}, {"pushToken", token_text}}));
    // This first device is approved, so a record holding the push token exists before the second
    // device turns up with it.
    auto request = h.wait_for_request(0);
    ASSERT_TRUE(request);
    ASSERT_TRUE(h.respond((*request)["requestId"].get<std::string>(), true).ok());
    ASSERT_EQ(opened.client->read().kind, WsFrame::Kind::text);
  }
  auto opened = h.open_pair(h.ticket());
  ASSERT_TRUE(opened.client);
  opened.client->send_text(json::to_text(
      Json{{"deviceId", device_id_of('3')}, {"deviceName", "B"}, {"platform", "ios"}, {"pushToken", token_text}}));
  // Index 1 skips the first device's request, which is still in the record of events.
  auto request = h.wait_for_request(1);
  ASSERT_TRUE(request) << "a shared push token must still ask the user";
  ASSERT_TRUE(h.respond((*request)["requestId"].get<std::string>(), false).ok());
  auto reply = opened.client->read();
  EXPECT_EQ((*json::parse(reply.data))["error"], "桌面端已拒绝此次配对");
  // The refusal leaves the first device's record alone and stores nothing for the second.
  EXPECT_TRUE(h.stored(device_id_of('2')));
  EXPECT_FALSE(h.stored(device_id_of('3')));
}

// A phone paired again after a reinstall comes with a new id and its old
// push token: once the person approves it, its new record replaces the old
// one, whose session ends, and it takes over nothing the old one held.
TEST(PairingExchange, AnApprovedPairingReplacesTheStaleRecordOfItsPushToken) {
  PairingHarness h;
  const std::string push(64, 'e');
  // Pairs a device under the given id with the shared push token and approves it. The count seen
  // is the number of requests raised before: 0 for the old id, then 1 for the new one.
  auto pair_asked = [&](const std::string& id, std::size_t seen) {
    auto opened = h.open_pair(h.ticket());
    EXPECT_TRUE(opened.client);
    opened.client->send_text(
        json::to_text(Json{{"deviceId", id}, {"deviceName", "Phone"}, {"platform", "ios"}, {"pushToken", push}}));
    auto request = h.wait_for_request(seen);
    EXPECT_TRUE(request) << "a pairing under a new id is always asked";
    EXPECT_TRUE(h.respond((*request)["requestId"].get<std::string>(), true).ok());
    auto reply = opened.client->read();
    EXPECT_EQ(reply.kind, WsFrame::Kind::text);
    return *json::parse(reply.data);
  };
  const std::string old_id = device_id_of('4');
  const std::string new_id = device_id_of('5');
  const Json first = pair_asked(old_id, 0);
  ASSERT_EQ(first["error"], "");
  // Gives the old record a custom name, so the check further down can show that the new record
  // does not inherit it.
  ASSERT_TRUE(block_on(h.runtime, [&]() -> awaitable<Result<GatewayStatus>> {
                co_return co_await rename_gateway_device(h.ctx(), old_id, "Li's old phone");
              }).ok());
  auto old_session = h.open_session(old_id, first["token"].get<std::string>());
  ASSERT_TRUE(old_session.client) << old_session.status;
  // The old session has to be up before the second pairing, or its end would prove nothing.
  ASSERT_TRUE(h.eventually([&] { return h.connected_clients() == 1; }));

  const Json second = pair_asked(new_id, 1);
  ASSERT_EQ(second["error"], "");
  EXPECT_FALSE(h.stored(old_id));
  auto stored = h.stored(new_id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->push_token, push);
  EXPECT_FALSE(stored->custom_name);
  // One record holds the token, in the table and in the file.
  const auto file = read_file(h.file(kAuthorizedDevicesFile));
  ASSERT_TRUE(file.ok());
  // The old id must be gone from the file too, or the stale record would come back when the file
  // is next loaded.
  EXPECT_EQ(file->find(old_id), std::string::npos);
  EXPECT_NE(file->find(new_id), std::string::npos);
  // The old record's session ends; the new id opens one.
  WsFrame end = old_session.client->read(std::chrono::seconds(10));
  while (end.kind == WsFrame::Kind::text) end = old_session.client->read(std::chrono::seconds(10));
  // The loop above passes over text frames that were sent before the end. A timeout would mean
  // that the session was still open.
  EXPECT_NE(end.kind, WsFrame::Kind::timeout);
  EXPECT_TRUE(h.eventually([&] { return h.connected_clients() == 0; }));
  EXPECT_TRUE(h.open_session(new_id, second["token"].get<std::string>()).client);
}

// A known device is approved without asking; a removal that lands before it
// is stored stays final.
TEST(PairingExchange, ARemovalDuringAKnownDevicesPairingIsFinal) {
  PairingHarness h;
  const std::string id = device_id_of('6');
  ASSERT_EQ(h.pair_approved(id)["error"], "");
  auto server = block_on(
      h.runtime, [&]() -> awaitable<std::shared_ptr<GatewayServer>> { co_return *co_await h.slots.gateway.lock(); });
  // The ticket is used up (and a new one told) before the test holds the
  // credentials.
  const std::string ticket = h.ticket();
  auto opened = h.open_pair(ticket);
  ASSERT_TRUE(opened.client);
  ASSERT_TRUE(h.eventually([&] { return h.ticket() != ticket; }));
  // The pairing waits at its token check, after it found the device known.
  auto [taken_sender, taken] = core::make_oneshot<bool>();
  // Two one-shot signals steer the order: taken reports that the lock is held, and release lets it
  // go once the removal is done.
  auto [release_sender, release] = core::make_oneshot<bool>();
  // Holds the credentials lock exclusively until it is released, which stops the pairing between
  // finding the device known and storing it.
  h.runtime.spawn(
      [server, taken_sender = std::move(taken_sender), release = std::move(release)]() mutable -> awaitable<void> {
        auto guard = co_await server->credentials_lock.lock();
        taken_sender.send(true);
        (void)co_await release.receive();
      });
  // The device must not speak before the lock is held, or its pairing could run straight through.
  ASSERT_TRUE(block_on(
      h.runtime, [&taken = taken]() -> awaitable<bool> { co_return (co_await taken.receive()).value_or(false); }));
  opened.client->send_text(device_message(id));
  // Gives the pairing time to look the device up and reach the held lock. If the removal came
  // first, the device would be unknown and the user would be asked.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The removal has to finish while the credentials lock is still held, since the release only
  // follows it.
  ASSERT_TRUE(block_on(h.runtime, [&]() -> awaitable<Result<GatewayStatus>> {
                co_return co_await remove_gateway_device(h.ctx(), id);
              }).ok());
  // The pairing goes on from here and finds the record gone. It must refuse rather than store the
  // device again.
  release_sender.send(true);

  auto reply = opened.client->read();
  ASSERT_EQ(reply.kind, WsFrame::Kind::text);
  EXPECT_EQ((*json::parse(reply.data))["error"], "配对请求已失效，请刷新二维码后重试");
  EXPECT_EQ(h.events.count_named(kPairingRequestedEvent), 1u) << "a device known when it came is not asked about";
  EXPECT_FALSE(h.stored(id));
  const auto file = read_file(h.file(kAuthorizedDevicesFile));
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->find(id), std::string::npos);
}

TEST(PairingExchange, RefusedCredentialsAnswer401) {
  PairingHarness h;
  const std::string ticket = h.ticket();
  // In order: no header, the wrong scheme, a second space before the ticket, a well-formed ticket
  // that is not the current one, and the right ticket with two non-ASCII bytes after it.
  const std::vector<std::pair<std::string, std::string>> refused[] = {
      {},
      {{"Authorization", "Bearer " + ticket}},
      {{"Authorization", "Quellmar-Pairing  " + ticket}},
      {{"Authorization", "Quellmar-Pairing " + std::string(64, '0')}},
      {{"Authorization", "Quellmar-Pairing " + ticket + "\xc3\xa9"}},
  };
  for (const auto& headers : refused) EXPECT_EQ(WsClient::open(h.port, "/pair", headers).status, 401u);
  // The scheme word in any case is accepted.
  EXPECT_TRUE(WsClient::open(h.port, "/pair", {{"Authorization", "quellmar-pairing " + ticket}}).client);
}

TEST(PairingExchange, ExpiredTicketIsRefused) {
  PairingHarness h;
  const std::string ticket = h.ticket();
  // Sets the expiry to the present moment under the exclusive lock, so the ticket has run out by
  // the time the request arrives and the test need not wait for its real lifetime.
  block_on(h.runtime, [&]() -> awaitable<bool> {
    auto slot = co_await h.slots.gateway.lock();
    auto guard = co_await (*slot)->credentials_lock.lock();
    (*slot)->credentials.expires_at = now_ms();
    co_return true;
  });
  EXPECT_EQ(h.open_pair(ticket).status, 401u);
}

TEST(PairingExchange, SilenceRejectionTimeOutAndRefreshEachGiveTheirReply) {
  // The gateway waits 1.5 seconds for a message and 3 seconds for the user. The reads below allow
  // 5 and 8 seconds, so the gateway's own limit is what ends each wait.
  PairingHarness h(PairingHarness::expiring_timings());
  {
    // Nothing sent within the wait: invalid device, ticket used up all the same.
    const std::string ticket = h.ticket();
    auto opened = h.open_pair(ticket);
    ASSERT_TRUE(opened.client);
    auto reply = opened.client->read(std::chrono::seconds(5));
    ASSERT_EQ(reply.kind, WsFrame::Kind::text);
    // A failed pairing answers with the same keys as a good one, with empty texts and the default
    // provider, and the reason in error.
    EXPECT_EQ(reply.data,
              R"({"address":"","token":"","desktopName":"","provider":"codex","error":"手机设备信息无效"})");
    EXPECT_NE(h.ticket(), ticket);
  }
  {
    auto opened = h.open_pair(h.ticket());
    // The content is a valid device message; only the binary frame type makes it invalid.
    opened.client->send_binary(device_message(device_id_of('4')));
    EXPECT_EQ((*json::parse(opened.client->read().data))["error"], "手机设备信息无效");
  }
  {
    auto opened = h.open_pair(h.ticket());
    // Spaces after a JSON value are allowed, so it is the length that gets this message refused
    // and not its content.
    opened.client->send_text(device_message(device_id_of('4')) + std::string(4097, ' '));
    EXPECT_EQ((*json::parse(opened.client->read().data))["error"], "手机设备信息无效");
  }
  {
    // No answer from the user within the wait.
    const std::size_t seen = h.events.count_named(kPairingRequestedEvent);
    auto opened = h.open_pair(h.ticket());
    opened.client->send_text(device_message(device_id_of('5')));
    auto reply = opened.client->read(std::chrono::seconds(8));
    EXPECT_EQ((*json::parse(reply.data))["error"], "桌面端已拒绝此次配对");
    // A request that runs out raises the finished event like an answered one, and the device reads
    // the same text as for a refusal.
    EXPECT_EQ(h.events.count_named(kPairingFinishedEvent), seen + 1);
  }
  {
    // A refresh while the user is asked rejects the request.
    const std::size_t seen = h.events.count_named(kPairingRequestedEvent);
    auto opened = h.open_pair(h.ticket());
    opened.client->send_text(device_message(device_id_of('6')));
    // The request must be pending before the refresh, or there would be nothing for it to reject.
    ASSERT_TRUE(h.wait_for_request(seen));
    ASSERT_TRUE(h.refresh().ok());
    EXPECT_EQ((*json::parse(opened.client->read().data))["error"], "桌面端已拒绝此次配对");
    EXPECT_FALSE(h.stored(device_id_of('6')));
  }
  // The running gateway does not know this id; after the stop the same call fails earlier, with
  // the text for a gateway that is off.
  EXPECT_EQ(h.respond("0123", true).error(), "该配对请求已失效");
  h.stop();
  EXPECT_EQ(h.respond("0123", true).error(), "手机连接网关未开启");
}

TEST(PairingTicket, RefreshRenewsTheTicketOnlyAndAnnouncesIt) {
  PairingHarness h;
  const std::string ticket = h.ticket();
  const std::string token = h.token();
  const std::size_t events_before = h.events.count_named(kGatewayStatusEvent);
  const std::uint64_t before = now_ms();
  auto status = block_on(
      h.runtime, [&]() -> awaitable<Result<GatewayStatus>> { co_return co_await refresh_pairing_ticket(h.slots); });
  ASSERT_TRUE(status.ok());
  EXPECT_NE(status->pairing_ticket, ticket);
  // The renewal happens between the two clock readings, so its expiry must lie between each
  // reading plus the lifetime.
  EXPECT_GE(*status->pairing_expires_at, before + kPairingTicketLifetimeMs);
  EXPECT_LE(*status->pairing_expires_at, now_ms() + kPairingTicketLifetimeMs);
  // Only the pairing ticket changes; the gateway's token stays as it was.
  EXPECT_EQ(h.token(), token);
  EXPECT_EQ(h.events.count_named(kGatewayStatusEvent), events_before + 1);
  h.stop();
  auto stopped = block_on(
      h.runtime, [&]() -> awaitable<Result<GatewayStatus>> { co_return co_await refresh_pairing_ticket(h.slots); });
  EXPECT_EQ(stopped.error(), "请先开启手机连接");
  // Stopping takes the pairing address out of the status, so no code can be made from it.
  EXPECT_EQ(create_pairing_code(h.status()).error(), "网关尚未生成配对地址");
}

}  // namespace
}  // namespace quellmar::gateway::testing
