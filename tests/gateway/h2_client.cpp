/*
 * A small HTTP/2 client for the gateway tests that builds its frames by hand and leaves only
 * header decompression to nghttp2. After connect has agreed on "h2", nothing is read in the
 * background: a call that waits for something pulls frames with read_frame and passes them to
 * handle. That one sorts them into answers by stream and keeps the send windows, so frames for
 * another stream that arrive meanwhile are kept for a later call. The free functions in h2 only
 * return bytes or fields, which lets a test send them in the order it wants.
 */
#include "h2_client.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>

#include "support/test_time.hpp"

namespace quellmar::gateway::testing {

namespace h2 {

namespace {

// Writes an HPACK integer. A value below the prefix maximum fits in the first byte. Otherwise that
// byte is filled with ones and the rest follows in groups of seven bits, lowest first, with the
// top bit set on all but the last. With a 7-bit prefix 300 becomes 7F AD 01: 300 - 127 = 173,
// whose low seven bits are 45 (AD with the top bit), then 1.
void put_integer(std::string& out, std::uint8_t first_bits, int prefix, std::size_t value) {
  const std::size_t max = (1u << prefix) - 1;
  if (value < max) {
    out.push_back(static_cast<char>(first_bits | value));
    return;
  }
  out.push_back(static_cast<char>(first_bits | max));
  value -= max;
  while (value >= 128) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// The zero top bit of the length byte marks the text as plain, not Huffman coded.
void put_string(std::string& out, std::string_view text) {
  put_integer(out, 0, 7, text.size());
  out.append(text);
}

}  // namespace

// Nine bytes of header come first: the length in 24 bits, type, flags and the stream in 32 bits,
// highest byte first. A payload of 16384 bytes has the length bytes 00 40 00.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string out;
  out.push_back(static_cast<char>(payload.size() >> 16));
  out.push_back(static_cast<char>(payload.size() >> 8));
  out.push_back(static_cast<char>(payload.size()));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((stream >> shift) & 0xFF));
  out.append(payload);
  return out;
}

// Nothing sent this way enters the server's compression table, so a block does not depend on the
// ones before it. The fields keep the order they were given in.
std::string header_block(const Fields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    out.push_back(0x10);  // literal, never indexed, new name
    put_string(out, name);
    put_string(out, value);
  }
  return out;
}

// Six bytes per entry, two for the id and four for the value. An empty list gives a valid frame
// without payload, which connect uses.
std::string settings(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& entries) {
  std::string payload;
  for (auto [id, value] : entries) {
    payload.push_back(static_cast<char>(id >> 8));
    payload.push_back(static_cast<char>(id));
    for (int shift = 24; shift >= 0; shift -= 8) payload.push_back(static_cast<char>((value >> shift) & 0xFF));
  }
  return frame(kSettings, 0, 0, payload);
}

namespace {
std::string u32(std::uint32_t value) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
  return out;
}
}  // namespace

std::string rst_stream(std::uint32_t stream, std::uint32_t code) { return frame(kRstStream, 0, stream, u32(code)); }

// Stream 0 stands for the window of the whole connection.
std::string window_update(std::uint32_t stream, std::uint32_t increment) {
  return frame(kWindowUpdate, 0, stream, u32(increment));
}

// `first` carries the final bit and the opcode. Lengths below 126 fit in the second byte; longer
// ones put 126 there and follow with 16 bits, so 300 bytes start with FE 01 2C after `first`. The
// payload must not exceed 65535 bytes.
std::string ws_frame(std::uint8_t first, std::string_view payload) {
  std::string out(1, static_cast<char>(first));
  if (payload.size() < 126) {
    out.push_back(static_cast<char>(0x80 | payload.size()));
  } else {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(payload.size() >> 8));
    out.push_back(static_cast<char>(payload.size() & 0xFF));
  }
  const char key[4] = {0x0a, 0x0b, 0x0c, 0x0d};
  out.append(key, 4);
  // WebSocket requires a client to mask its payload; the four key bytes repeat over it.
  for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<char>(payload[i] ^ key[i & 3]));
  return out;
}

// The fields that begin with a colon have to come before the ordinary ones, so `extra` is appended
// at the end.
Fields request(std::string_view method, std::string_view path, const Fields& extra) {
  Fields fields = {{":method", std::string(method)},
                   {":scheme", "https"},
                   {":authority", "127.0.0.1"},
                   {":path", std::string(path)}};
  fields.insert(fields.end(), extra.begin(), extra.end());
  return fields;
}

// Opens a WebSocket inside one HTTP/2 stream by extended CONNECT, which is why :protocol, :scheme
// and :path accompany the method.
Fields device_session(std::string_view device_id, std::string_view credential) {
  return {{":method", "CONNECT"},
          {":protocol", "websocket"},
          {":scheme", "https"},
          {":authority", "127.0.0.1"},
          {":path", "/ws"},
          {"sec-websocket-version", "13"},
          {"x-quellmar-device-id", std::string(device_id)},
          {"authorization", "Bearer " + std::string(credential)}};
}

}  // namespace h2

// Holds the decompression state, which belongs to the connection and not to a stream: header
// blocks have to pass through the same one in the order of their arrival.
struct H2Client::Inflater {
  Inflater() { nghttp2_hd_inflate_new(&handle); }
  ~Inflater() { nghttp2_hd_inflate_del(handle); }
  nghttp2_hd_inflater* handle = nullptr;
};

std::optional<H2Client> H2Client::connect(unsigned short port, bool preface) {
  TlsClientOptions options;
  // ALPN names are preceded by their length, hence the byte 2 and then "h2". The explicit size is
  // the three bytes of that entry.
  options.alpn = std::string("\x02h2", 3);
  // Every read waits for what the server is to send: as long as the other
  // waits of a slow build.
  options.socket_time *= test_support::kSlowBuildFactor;
  auto tls = TlsClient::connect(port, options);
  if (!tls || tls->alpn_selected() != "h2") return std::nullopt;
  H2Client client(std::move(*tls));
  client.inflater_ = std::make_shared<Inflater>();
  // The fixed preface has to be the first thing a client sends, with a SETTINGS frame right behind
  // it. With `preface` false a test decides itself what goes out first.
  if (preface && !client.send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + h2::settings({}))) return std::nullopt;
  return client;
}

bool H2Client::send_headers(std::uint32_t stream, const h2::Fields& fields, bool end) {
  // A block larger than a frame goes on in CONTINUATION frames.
  const std::string block = h2::header_block(fields);
  constexpr std::size_t kFrame = 16384;
  std::string out;
  // The test for `at == 0` makes even an empty block produce one frame. A block of 20000 bytes
  // goes out as HEADERS with 16384 and CONTINUATION with 3616. The end of the stream is marked on
  // the first frame and the end of the headers on the last. All go out in one send, since no other
  // frame may come between them.
  for (std::size_t at = 0; at == 0 || at < block.size(); at += kFrame) {
    const bool last = at + kFrame >= block.size();
    const std::uint8_t flags = (last ? h2::kEndHeaders : 0) | (at == 0 && end ? h2::kEndStream : 0);
    out += h2::frame(at == 0 ? h2::kHeaders : h2::kContinuation, flags, stream, block.substr(at, kFrame));
  }
  return send(out);
}

std::optional<h2::Frame> H2Client::read_frame() {
  // The size test comes first, so the three length bytes are looked at only once they are there.
  // What was read beyond this frame stays in the buffer for the next call.
  while (buffer_.size() < 9 ||
         buffer_.size() < 9 + ((std::size_t(std::uint8_t(buffer_[0])) << 16) |
                               (std::size_t(std::uint8_t(buffer_[1])) << 8) | std::uint8_t(buffer_[2]))) {
    std::string more = tls_.read_some();
    if (more.empty()) return std::nullopt;
    buffer_ += more;
  }
  const auto byte = [&](int i) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(buffer_[i])); };
  h2::Frame f;
  const std::size_t length = (byte(0) << 16) | (byte(1) << 8) | byte(2);
  f.type = static_cast<std::uint8_t>(byte(3));
  f.flags = static_cast<std::uint8_t>(byte(4));
  // The top bit of the stream number is reserved and is masked off.
  f.stream = ((byte(5) & 0x7F) << 24) | (byte(6) << 16) | (byte(7) << 8) | byte(8);
  f.payload = buffer_.substr(9, length);
  buffer_.erase(0, 9 + length);
  return f;
}

// Keeps what the frame says about its stream's answer; true once that
// stream's answer is whole.
bool H2Client::handle(const h2::Frame& f) {
  const auto u32_at = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = at; i < at + 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(f.payload[i]);
    return v;
  };
  switch (f.type) {
    case h2::kSettings:
      // Only the peer's own settings are acknowledged; an acknowledgement is not answered with
      // another.
      if ((f.flags & h2::kAck) == 0) send(h2::frame(h2::kSettings, h2::kAck, 0, ""));
      return false;
    case h2::kHeaders:
    case h2::kContinuation: {
      // Fragments are collected until the end of the headers is flagged, because a field may be
      // split across two frames.
      header_fragment_ += f.payload;
      if (f.type == h2::kHeaders) header_stream_ = f.stream;
      if ((f.flags & h2::kEndHeaders) == 0) return false;
      Answer& answer = answers_[header_stream_];
      auto* in = reinterpret_cast<std::uint8_t*>(header_fragment_.data());
      std::size_t left = header_fragment_.size();
      for (;;) {
        nghttp2_nv nv;
        int flags = 0;
        // A call yields at most one field, hence the loop. The last argument says that the input
        // is the complete block.
        const ssize_t used = nghttp2_hd_inflate_hd2(inflater_->handle, &nv, &flags, in, left, 1);
        if (used < 0) break;
        in += used;
        left -= static_cast<std::size_t>(used);
        if (flags & NGHTTP2_HD_INFLATE_EMIT) {
          std::string name(reinterpret_cast<char*>(nv.name), nv.namelen);
          std::string value(reinterpret_cast<char*>(nv.value), nv.valuelen);
          if (name == ":status") answer.status = static_cast<unsigned>(std::stoul(value));
          answer.headers[name] = value;
        }
        if (flags & NGHTTP2_HD_INFLATE_FINAL) {
          // Readies the decompressor for the next block on this connection.
          nghttp2_hd_inflate_end_headers(inflater_->handle);
          break;
        }
        // Ends the loop when the input is used up and the call gave no field.
        if ((flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && left == 0) break;
      }
      header_fragment_.clear();
      if ((f.flags & h2::kEndStream) != 0) whole_[header_stream_] = true;
      return (f.flags & h2::kEndStream) != 0;
    }
    case h2::kData:
      answers_[f.stream].body += f.payload;
      if (!f.payload.empty()) {
        // Window given back at once: the tests read what they ask for.
        send(h2::window_update(0, static_cast<std::uint32_t>(f.payload.size())) +
             h2::window_update(f.stream, static_cast<std::uint32_t>(f.payload.size())));
      }
      if ((f.flags & h2::kEndStream) != 0) whole_[f.stream] = true;
      return (f.flags & h2::kEndStream) != 0;
    case h2::kWindowUpdate:
      if (f.stream == 0) {
        connection_window_ += u32_at(0);
      } else {
        // A stream seen for the first time starts with HTTP/2's default window of 65535; a known
        // one keeps its count.
        stream_windows_.try_emplace(f.stream, 65535).first->second += u32_at(0);
      }
      return false;
    case h2::kRstStream:
      answers_[f.stream].reset = u32_at(0);
      // A reset also completes the stream, so that answer returns and the caller finds the code in
      // `reset`.
      whole_[f.stream] = true;
      return true;
    default:
      return false;
  }
}

std::optional<H2Client::Answer> H2Client::answer(std::uint32_t stream) {
  // Returns at once if the stream was completed while another call was reading. No value means
  // that reading stopped or the server sent GOAWAY first.
  while (!whole_[stream]) {
    auto f = read_frame();
    if (!f) return std::nullopt;
    if (f->type == h2::kGoaway) return std::nullopt;
    handle(*f);
  }
  return answers_[stream];
}

bool H2Client::send_data(std::uint32_t stream, std::string_view bytes, bool end) {
  auto& window = stream_windows_.try_emplace(stream, 65535).first->second;
  // The body runs at least once, so empty `bytes` with `end` still send an empty DATA frame that
  // closes the stream.
  do {
    // Sending needs room in both windows, and only reading can bring the updates that reopen them.
    // With both at 65535, 100000 bytes go out as three frames of 16384 and one of 16383, and then
    // this loop waits.
    while (std::min(window, connection_window_) <= 0) {
      auto f = read_frame();
      if (!f || f->type == h2::kGoaway) return false;
      handle(*f);
    }
    const auto n = static_cast<std::size_t>(
        std::min<std::int64_t>({window, connection_window_, 16384, static_cast<std::int64_t>(bytes.size())}));
    const bool last = n == bytes.size();
    if (!send(h2::frame(h2::kData, last && end ? h2::kEndStream : 0, stream, bytes.substr(0, n)))) return false;
    window -= static_cast<std::int64_t>(n);
    connection_window_ -= static_cast<std::int64_t>(n);
    bytes.remove_prefix(n);
  } while (!bytes.empty());
  return true;
}

// Waits only for the status or a reset, so the body in the returned copy may still be incomplete.
// That suits streams that stay open.
std::optional<H2Client::Answer> H2Client::head(std::uint32_t stream) {
  while (answers_[stream].status == 0 && !answers_[stream].reset) {
    auto f = read_frame();
    if (!f || f->type == h2::kGoaway) return std::nullopt;
    handle(*f);
  }
  return answers_[stream];
}

// Takes up to `bytes` from the front of the body and leaves the rest for the next call. Fewer come
// back when the stream ends, the connection stops or nothing more arrives.
std::string H2Client::take_data(std::uint32_t stream, std::size_t bytes) {
  while (answers_[stream].body.size() < bytes && !whole_[stream]) {
    auto f = read_frame();
    if (!f || f->type == h2::kGoaway) break;
    handle(*f);
  }
  std::string& body = answers_[stream].body;
  std::string taken = body.substr(0, std::min(bytes, body.size()));
  body.erase(0, taken.size());
  return taken;
}

// Reads to the end of the connection and drops everything but the GOAWAY code, so answers have to
// be fetched before. If several GOAWAY frames come, the last one counts.
H2Client::Ending H2Client::ending() {
  Ending ending;
  for (;;) {
    auto f = read_frame();
    if (!f) {
      ending.closed = tls_.closed();  // not when the read timed out
      return ending;
    }
    // The first four bytes name the last stream handled and the next four hold the error code, so
    // eight are needed.
    if (f->type == h2::kGoaway && f->payload.size() >= 8) {
      std::uint32_t code = 0;
      for (int i = 4; i < 8; ++i) code = (code << 8) | static_cast<std::uint8_t>(f->payload[i]);
      ending.goaway = code;
    }
  }
}

}  // namespace quellmar::gateway::testing
