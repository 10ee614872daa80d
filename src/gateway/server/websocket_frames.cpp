/*
 * Writes unmasked WebSocket frames and reads masked ones, the server's half of the protocol.
 * Received bytes go in through feed(), in pieces of any size; next() is then called until it
 * returns an empty event, which means more bytes are needed. It parses a head, unmasks the payload
 * as it arrives and joins fragments into one message. A failure is final: later calls to next()
 * report the same code.
 */
#include "gateway/server/websocket_frames.hpp"

#include "core/text.hpp"

namespace quellmar::gateway {

namespace {

bool is_control(WsOpcode opcode) { return static_cast<std::uint8_t>(opcode) >= 8; }

bool is_known(std::uint8_t opcode) { return opcode <= 2 || (opcode >= 8 && opcode <= 10); }

}  // namespace

// Uses the shortest length form, high byte first: 5 bytes give the single byte 5, while 300 give
// 126, 0x01, 0x2C.
void append_ws_frame(std::string& out, WsOpcode opcode, std::span<const std::string_view> payload) {
  std::uint64_t size = 0;
  for (auto piece : payload) size += piece.size();
  out.push_back(static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode)));
  if (size < 126) {
    out.push_back(static_cast<char>(size));
  } else if (size <= 0xFFFF) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(size >> 8));
    out.push_back(static_cast<char>(size & 0xFF));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((size >> shift) & 0xFF));
  }
  for (auto piece : payload) out.append(piece);
}

void WsFrameReader::feed(std::string_view bytes) {
  if (offset_ > 0 && offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
  }
  buffer_.append(bytes);
}

WsEvent WsFrameReader::fail(std::uint16_t code) {
  failure_ = code;
  buffer_.clear();
  buffer_.shrink_to_fit();
  offset_ = 0;
  message_.clear();
  message_.shrink_to_fit();
  return WsEvent{WsEvent::Kind::failed, {}, code};
}

// Reads the head of the next frame when it is whole; false when more bytes
// are needed or the head is refused (failure_ set).
bool WsFrameReader::read_header() {
  const std::size_t available = buffer_.size() - offset_;
  if (available < 2) return false;
  const auto* p = reinterpret_cast<const std::uint8_t*>(buffer_.data() + offset_);
  const bool fin = (p[0] & 0x80) != 0;
  const std::uint8_t opcode = p[0] & 0x0F;
  const bool masked = (p[1] & 0x80) != 0;
  std::uint64_t length = p[1] & 0x7F;
  // What the first two bytes refuse is refused before more arrive.
  if ((p[0] & 0x70) != 0 || !is_known(opcode) || !masked) {
    fail(kWsProtocolError);
    return false;
  }
  const auto op = static_cast<WsOpcode>(opcode);
  if (is_control(op) && (!fin || length > 125)) {
    fail(kWsProtocolError);
    return false;
  }
  // A message_kind_ of continuation means that no message is open. So a text frame passes when
  // idle and fails inside a message, and a continuation does the reverse.
  if (!is_control(op) && (op == WsOpcode::continuation) != (message_kind_ != WsOpcode::continuation)) {
    // A fragment with no message begun, or a new message inside one.
    fail(kWsProtocolError);
    return false;
  }
  const std::size_t head = length == 126 ? 4 : length == 127 ? 10 : 2;
  // The masking key's 4 bytes follow the head, so a 16-bit length needs 8 bytes here. Nothing is
  // consumed until all are present.
  if (available < head + 4) return false;
  if (head == 4) {
    length = (std::uint64_t{p[2]} << 8) | p[3];
  } else if (head == 10) {
    length = 0;
    for (int i = 2; i < 10; ++i) length = (length << 8) | p[i];
  }
  // Checked before any payload is taken. Subtracting cannot wrap, since earlier fragments passed
  // this same test, whereas adding a huge 64-bit length to the size could.
  if (!is_control(op) && (length > max_frame_ || length > max_message_ - message_.size())) {
    fail(kWsTooBig);
    return false;
  }
  for (int i = 0; i < 4; ++i) mask_[i] = p[head + i];
  offset_ += head + 4;
  in_frame_ = true;
  fin_ = fin;
  opcode_ = op;
  remaining_ = length;
  mask_at_ = 0;
  if (!is_control(op) && op != WsOpcode::continuation) message_kind_ = op;
  return true;
}

WsEvent WsFrameReader::next() {
  for (;;) {
    if (failure_ != 0) return WsEvent{WsEvent::Kind::failed, {}, failure_};
    if (!in_frame_ && !read_header()) {
      if (failure_ != 0) continue;
      if (offset_ > 0) {
        buffer_.erase(0, offset_);
        offset_ = 0;
      }
      return {};
    }
    // Control frames may arrive between a message's fragments, so they collect apart and leave the
    // partial message intact.
    std::string& target = is_control(opcode_) ? control_ : message_;
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, buffer_.size() - offset_));
    const std::size_t start = target.size();
    target.append(buffer_, offset_, take);
    // The key position carries over between calls: if 5 bytes came earlier, the next one uses
    // mask_[1].
    for (std::size_t i = start; i < target.size(); ++i) target[i] ^= static_cast<char>(mask_[mask_at_++ & 3]);
    offset_ += take;
    remaining_ -= take;
    if (remaining_ > 0) return {};
    in_frame_ = false;
    if (is_control(opcode_)) {
      WsEvent event;
      event.kind = opcode_ == WsOpcode::ping   ? WsEvent::Kind::ping
                   : opcode_ == WsOpcode::pong ? WsEvent::Kind::pong
                                               : WsEvent::Kind::close;
      event.data = std::move(control_);
      control_.clear();
      return event;
    }
    if (!fin_) continue;
    WsEvent event;
    event.kind = message_kind_ == WsOpcode::text ? WsEvent::Kind::text : WsEvent::Kind::binary;
    event.data = std::move(message_);
    message_.clear();
    message_kind_ = WsOpcode::continuation;
    // Checked on the whole message, because a fragment may end in the middle of a character.
    if (event.kind == WsEvent::Kind::text && !is_valid_utf8(event.data)) return fail(kWsInvalidPayload);
    return event;
  }
}

}  // namespace quellmar::gateway
