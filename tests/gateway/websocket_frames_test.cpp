// WebSocket framing for WebSockets carried in HTTP/2 streams: what a client
// sends is read whatever way it is cut, and the frames the gateway writes
// are what a client expects.
#include <gtest/gtest.h>

#include "gateway/server/websocket_frames.hpp"

using namespace quellmar::gateway;

namespace {

// A client frame: masked with a fixed key.
std::string client_frame(std::uint8_t first, std::string_view payload, bool masked = true) {
  // For the payload "a" and first byte 0x81 the result is 81 81 11 22 33 44 70: the second byte is
  // the mask bit plus length 1, then comes the key, and 0x61 ^ 0x11 gives 0x70.
  std::string out(1, static_cast<char>(first));
  const std::uint8_t mask_bit = masked ? 0x80 : 0;
  // Lengths up to 125 fit in the second byte; 126 and 127 there announce a 2-byte or 8-byte
  // big-endian length. A payload of 300 is written as 126, 01, 2C.
  if (payload.size() < 126) {
    out.push_back(static_cast<char>(mask_bit | payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>(payload.size() >> 8));
    out.push_back(static_cast<char>(payload.size() & 0xFF));
  } else {
    out.push_back(static_cast<char>(mask_bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((payload.size() >> shift) & 0xFF));
  }
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  if (masked) out.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i)
    out.push_back(static_cast<char>(payload[i] ^ (masked ? key[i & 3] : 0)));
  return out;
}

std::vector<WsEvent> read_all(WsFrameReader& reader, std::string_view bytes, std::size_t cut) {
  std::vector<WsEvent> events;
  // The cut must not be zero, or the position would never advance.
  for (std::size_t at = 0; at < bytes.size(); at += cut) {
    reader.feed(bytes.substr(at, cut));
    // The reader is drained after every feed, since one piece may complete several frames or none.
    for (WsEvent event = reader.next(); event.kind != WsEvent::Kind::none; event = reader.next()) {
      const bool failed = event.kind == WsEvent::Kind::failed;
      events.push_back(std::move(event));
      // A failed reader goes on reporting failed and never none, so without this return the inner
      // loop would not end.
      if (failed) return events;
    }
  }
  return events;
}

}  // namespace

TEST(WebSocketFrames, MessagesAreReadWhateverWayTheBytesAreCut) {
  const std::string big(70000, 'x');
  const std::string medium(300, 'y');
  // Eight frames give seven events: "frag" and "mented" join into one text message, which is
  // delivered after the pong that arrived between them. The big and medium payloads bring in the
  // 8-byte and 2-byte length forms.
  const std::string stream = client_frame(0x81, "héllo") + client_frame(0x89, "p") + client_frame(0x01, "frag") +
                             client_frame(0x8A, "") +  // a pong between fragments
                             client_frame(0x80, "mented") + client_frame(0x82, big) + client_frame(0x81, medium) +
                             client_frame(0x88, "\x03\xe8");
  // Single-byte pieces split every head, mask key and multi-byte character; the last value
  // delivers the whole stream at once.
  for (std::size_t cut : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, stream.size()}) {
    WsFrameReader reader(1 << 20);
    const auto events = read_all(reader, stream, cut);
    ASSERT_EQ(events.size(), 7u) << "cut " << cut;
    EXPECT_EQ(events[0].kind, WsEvent::Kind::text);
    EXPECT_EQ(events[0].data, "héllo");
    EXPECT_EQ(events[1].kind, WsEvent::Kind::ping);
    EXPECT_EQ(events[1].data, "p");
    EXPECT_EQ(events[2].kind, WsEvent::Kind::pong);
    EXPECT_EQ(events[3].kind, WsEvent::Kind::text);
    EXPECT_EQ(events[3].data, "fragmented");
    EXPECT_EQ(events[4].kind, WsEvent::Kind::binary);
    EXPECT_EQ(events[4].data, big);
    EXPECT_EQ(events[5].data, medium);
    EXPECT_EQ(events[6].kind, WsEvent::Kind::close);
    // The close payload is passed on raw: its two bytes are the big-endian close code, 0x03E8 or
    // 1000.
    EXPECT_EQ(events[6].data, "\x03\xe8");
    // A frame's payload is taken as it comes: nothing waits but a split head.
    EXPECT_EQ(reader.pending(), 0u);
  }
}

TEST(WebSocketFrames, BrokenFramesFailWithTheirCloseCodeAndStayFailed) {
  struct Case {
    const char* what;
    std::string bytes;
    std::uint16_t code;
  };
  // The first bytes decide most cases: 0xC1 sets a reserved bit on a final text frame, 0x83 uses
  // an undefined opcode, 0x09 is a ping without the final bit, and 0x80 continues a message that
  // was never begun. In the UTF-8 cases, C3 needs a continuation byte and 28 is not one; C3 A9 is
  // a whole character across two frames, but the FF after it is never valid.
  const std::vector<Case> cases = {
      {"unmasked", client_frame(0x81, "a", false), kWsProtocolError},
      {"reserved bit", client_frame(0xC1, "a"), kWsProtocolError},
      {"unknown opcode", client_frame(0x83, "a"), kWsProtocolError},
      {"fragmented ping", client_frame(0x09, "a"), kWsProtocolError},
      {"long ping", client_frame(0x89, std::string(126, 'a')), kWsProtocolError},
      {"continuation without a message", client_frame(0x80, "a"), kWsProtocolError},
      {"message inside a message", client_frame(0x01, "a") + client_frame(0x81, "b"), kWsProtocolError},
      {"text that is not UTF-8", client_frame(0x81, "\xc3\x28"), kWsInvalidPayload},
      {"text split inside a character is fine, broken at the end is not",
       client_frame(0x01, "\xc3") + client_frame(0x80, "\xa9\xff"), kWsInvalidPayload},
      {"over the message limit", client_frame(0x82, std::string(1025, 'a')), kWsTooBig},
      {"one frame over the frame limit", client_frame(0x02, std::string(701, 'a')), kWsTooBig},
      {"fragments over the message limit",
       client_frame(0x02, std::string(600, 'a')) + client_frame(0x80, std::string(600, 'a')), kWsTooBig},
  };
  for (const auto& c : cases) {
    // The message limit is 1024 and the frame limit 700. A frame of 701 breaks only the second,
    // while two fragments of 600 each pass it and break the first with 1200 together.
    WsFrameReader reader(1024, 700);
    const auto events = read_all(reader, c.bytes, c.bytes.size());
    ASSERT_FALSE(events.empty()) << c.what;
    EXPECT_EQ(events.back().kind, WsEvent::Kind::failed) << c.what;
    EXPECT_EQ(events.back().code, c.code) << c.what;
    // A well-formed frame after the failure must not revive the reader.
    reader.feed(client_frame(0x81, "later"));
    EXPECT_EQ(reader.next().kind, WsEvent::Kind::failed) << c.what;
  }
}

TEST(WebSocketFrames, AHugeDeclaredLengthFailsBeforeItsPayloadArrives) {
  WsFrameReader reader(1 << 20);
  // The second byte is the mask bit plus 127, so an 8-byte length follows. It is 2^63 - 1, the
  // largest with the top bit clear, which makes size the only objection; "abcd" serves as the mask
  // key and no payload is fed.
  std::string head = "\x82\xff";
  for (int i = 0; i < 8; ++i) head.push_back(i == 0 ? '\x7f' : '\xff');
  head += "abcd";
  reader.feed(head);
  EXPECT_EQ(reader.next().code, kWsTooBig);
}

TEST(WebSocketFrames, WrittenFramesAreUnmaskedWithTheShortestLength) {
  struct Case {
    std::size_t size;
    std::string head;
  };
  // Sizes sit on both sides of each change of length form: 125 and 126, 65535 and 65536. Heads
  // containing zero bytes need an explicit length, because a plain literal would end at the first
  // zero.
  const std::vector<Case> cases = {
      {0, std::string("\x81\x00", 2)},
      {125, "\x81\x7d"},
      {126, std::string("\x81\x7e\x00\x7e", 4)},
      {65535, "\x81\x7e\xff\xff"},
      {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const auto& c : cases) {
    std::string out;
    // The payload is passed as two pieces with different letters, so a lost or swapped piece
    // shows, and the head must count both: 125 is split into 62 and 63.
    const std::string half(c.size / 2, 'a');
    const std::string rest(c.size - half.size(), 'b');
    const std::string_view pieces[] = {half, rest};
    append_ws_frame(out, WsOpcode::text, pieces);
    EXPECT_EQ(out.substr(0, c.head.size()), c.head) << c.size;
    EXPECT_EQ(out.substr(c.head.size()), half + rest) << c.size;
  }
  std::string close;
  append_ws_frame(close, WsOpcode::close, "");
  EXPECT_EQ(close, std::string("\x88\x00", 2));
}
