// HTTP/2 with nghttp2's session: nghttp2 parses and writes frames, this
// file feeds it the transport's bytes, answers its streams with the router
// and keeps the limits. Everything runs on the connection's strand.
#include "gateway/server/http2.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "gateway/identifiers.hpp"
#include "gateway/server/websocket_frames.hpp"

namespace quellmar::gateway {

namespace {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kWriteChunk = 64 * 1024;  // bytes gathered for one transport write
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr auto kClosingTime = 2s;  // a WebSocket's close waits this long for the peer's
// Bytes of answers a connection may hold unsent (its client reads slowly or
// holds windows shut); further requests wait for room before their routes run.
constexpr std::size_t kUnsentBytes = 16 * 1024 * 1024;
constexpr auto kLingerTime = 1s;  // after the GOAWAY, what the client still sends is drained this long

// notify() wakes whoever waits; with nobody waiting it is kept for the next
// wait. Waiters check their condition again when woken.
class Signal {
 public:
  explicit Signal(const net::any_io_executor& executor) : timer_(executor, Clock::time_point::max()) {}
  void notify() {
    if (waiters_ == 0) {
      pending_ = true;
    } else {
      timer_.cancel();
    }
  }
  awaitable<void> wait() {
    if (pending_) {
      pending_ = false;
      co_return;
    }
    if (waiters_++ == 0) timer_.expires_at(Clock::time_point::max());
    co_await timer_.async_wait(net::as_tuple(use_awaitable));
    --waiters_;
  }

 private:
  net::steady_timer timer_;
  int waiters_ = 0;
  bool pending_ = false;
};

struct Stream {
  Stream(std::int32_t stream_id, const net::any_io_executor& executor)
      : id(stream_id), readable(executor), drained(executor) {}

  std::int32_t id;
  Clock::time_point opened = Clock::now();
  HttpRequest request;
  std::string scheme, authority, protocol;
  std::size_t head_bytes = 0;
  std::uint64_t body_bytes = 0;
  bool body_too_large = false;
  bool request_whole = false;  // the request has ended, or a tunnel was asked for
  bool dispatched = false;     // its route runs, or its answer was given
  bool answered = false;       // its answer was given
  bool closed = false;         // nghttp2 closed the stream
  bool peer_ended = false;     // the client ended its side

  // What is written to the stream: a response body, or a tunnel's frames.
  std::string out;
  // A stored document answered from where it lies, in place of `out`: it is
  // neither copied nor counted among the bytes the connection holds.
  std::shared_ptr<const std::string> document;
  std::size_t out_at = 0;
  bool out_end = false;             // the stream ends once `out` is written
  bool deferred = false;            // nghttp2 waits for resume_data
  Clock::time_point waiting_since;  // bytes have been waiting since
  Signal readable;
  Signal drained;

  // A WebSocket in the stream.
  bool tunnel = false;
  std::unique_ptr<WsFrameReader> frames;
  std::uint64_t fed = 0, consumed = 0;  // tunnel bytes given to the reader, and their window given back
  bool close_sent = false;
  // The session's socket was aborted: its reads and writes end at once,
  // whether or not the reset has left yet (a peer that reads nothing holds
  // it back).
  bool aborted = false;
  std::optional<Clock::time_point> closing_since;  // the session ended, the stream not yet
  std::function<void()> heard;

  [[nodiscard]] std::string_view outgoing() const { return document ? std::string_view(*document) : out; }
  [[nodiscard]] bool writing() const { return out_at < outgoing().size(); }
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<ByteTransport> transport, std::shared_ptr<const Router> router, ServerLimits limits,
             net::any_io_executor executor, std::function<void()> authenticated)
      : transport_(std::move(transport)),
        router_(std::move(router)),
        limits_(limits),
        authenticated_(std::move(authenticated)),
        executor_(executor),
        wake_writer_(executor),
        write_done_(executor),
        finished_(executor),
        room_(executor),
        tokens_(limits.control_frame_burst) {}

  ~Connection() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool open();
  awaitable<void> run();

  // For the WebSocket of a stream.
  [[nodiscard]] const net::any_io_executor& executor() const { return executor_; }
  [[nodiscard]] bool dead() const { return dead_; }
  void send(Stream& stream) {
    if (stream.closed || dead_) return;
    if (stream.waiting_since == Clock::time_point{}) stream.waiting_since = Clock::now();
    if (stream.deferred) {
      stream.deferred = false;
      nghttp2_session_resume_data(session_, stream.id);
    }
    wake_writer_.notify();
  }
  void reset(Stream& stream, std::uint32_t code) {
    if (stream.closed || dead_) return;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, code);
    wake_writer_.notify();
  }
  void give_back_window(Stream& stream) {
    const std::uint64_t taken = stream.fed - stream.frames->pending();
    if (taken > stream.consumed && !stream.closed && !dead_) {
      nghttp2_session_consume(session_, stream.id, static_cast<std::size_t>(taken - stream.consumed));
      wake_writer_.notify();
    }
    stream.consumed = taken;
  }

 private:
  static Connection& of(void* user) { return *static_cast<Connection*>(user); }
  Stream* stream_of(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  awaitable<void> reader();
  awaitable<void> writer();
  awaitable<void> watchdog();
  awaitable<void> answer(std::shared_ptr<Stream> stream);
  awaitable<void> serve_tunnel(std::shared_ptr<Stream> stream, WebSocketSession session);

  void end_now();
  // The GOAWAY goes out, nothing more is served, and the connection ends
  // once it is written (the reader drains what the client still sends, for
  // a moment, so that the client reads the GOAWAY rather than a reset).
  void go_away(std::uint32_t code) {
    if (dead_ || said_goodbye_) return;
    said_goodbye_ = true;
    nghttp2_session_terminate_session(session_, code);
    wake_writer_.notify();
  }
  bool spend_token();
  void took_unsent(std::size_t bytes) {
    unsent_ -= std::min(unsent_, bytes);
    if (unsent_ < kUnsentBytes) room_.notify();
  }
  void dispatch_when_ready(Stream& stream);
  void respond(Stream& stream, HttpResponse response);

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t flags, void* user);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_data_chunk(nghttp2_session*, std::uint8_t flags, std::int32_t id, const std::uint8_t* data,
                           std::size_t len, void* user);
  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user);
  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user);
  static ssize_t read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void* user);

  std::shared_ptr<ByteTransport> transport_;
  std::shared_ptr<const Router> router_;
  ServerLimits limits_;
  std::function<void()> authenticated_;  // called once, then emptied
  net::any_io_executor executor_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
  std::uint32_t answering_ = 0;  // routes running, with streams still open or not
  Signal wake_writer_;
  Signal write_done_;
  Signal finished_;
  Signal room_;
  std::size_t unsent_ = 0;  // answer bytes not yet taken by nghttp2
  Clock::time_point linger_until_ = Clock::time_point::max();
  bool writing_ = false;
  Clock::time_point write_started_;
  bool dead_ = false;
  bool heard_preface_ = false;
  bool said_goodbye_ = false;
  Clock::time_point started_ = Clock::now();
  Clock::time_point idle_since_ = Clock::now();
  double tokens_;
  Clock::time_point tokens_at_ = Clock::now();
  std::string write_buffer_;
};

bool Connection::open() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Connection::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Connection::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Connection::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Connection::on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Connection::on_stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Connection::on_frame_send);

  nghttp2_option* options = nullptr;
  if (nghttp2_option_new(&options) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return false;
  }
  // Window given back as the reader takes the bytes: a WebSocket that is not
  // read holds at most one window.
  nghttp2_option_set_no_auto_window_update(options, 1);
  nghttp2_option_set_max_settings(options, 16);
  nghttp2_option_set_max_continuations(options, 8);
  const int made = nghttp2_session_server_new2(&session_, callbacks, this, options);
  nghttp2_option_del(options);
  nghttp2_session_callbacks_del(callbacks);
  if (made != 0) return false;

  const std::array<nghttp2_settings_entry, 3> settings{{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits_.concurrent_streams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(limits_.header_bytes)},
      {NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL, 1},
  }};
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) != 0) return false;
  // Room on the connection for every stream's window: a WebSocket that is
  // not read holds up its own stream only.
  const auto window = static_cast<std::int32_t>(
      std::min<std::uint64_t>(std::uint64_t{limits_.concurrent_streams} * NGHTTP2_INITIAL_WINDOW_SIZE, 1u << 30));
  return nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, window) == 0;
}

awaitable<void> Connection::run() {
  auto self = shared_from_this();
  net::co_spawn(
      executor_, [self]() { return self->reader(); }, net::detached);
  net::co_spawn(
      executor_, [self]() { return self->watchdog(); }, net::detached);
  co_await writer();
  if (!dead_) {
    transport_->shutdown_send();
    linger_until_ = Clock::now() + kLingerTime;
  }
  while (!dead_) co_await finished_.wait();
}

void Connection::end_now() {
  if (dead_) return;
  dead_ = true;
  transport_->close();
  wake_writer_.notify();
  write_done_.notify();
  finished_.notify();
  room_.notify();
  for (auto& [id, stream] : streams_) {
    stream->readable.notify();
    stream->drained.notify();
  }
}

// Control frames a client sends for free cost the server an answer each: a
// bucket of tokens refilled over time, a flood empties it.
bool Connection::spend_token() {
  const auto now = Clock::now();
  tokens_ =
      std::min<double>(limits_.control_frame_burst, tokens_ + std::chrono::duration<double>(now - tokens_at_).count() *
                                                                  limits_.control_frames_per_second);
  tokens_at_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

awaitable<void> Connection::reader() {
  auto self = shared_from_this();
  std::array<char, kReadChunk> buffer;
  while (!dead_) {
    const std::size_t n = co_await transport_->read_some(buffer);
    if (dead_) break;
    if (n == 0) {
      end_now();
      break;
    }
    // After the GOAWAY what comes is dropped unread.
    if (said_goodbye_) continue;
    const ssize_t fed = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(buffer.data()), n);
    if (fed < 0) go_away(fed == NGHTTP2_ERR_FLOODED ? NGHTTP2_ENHANCE_YOUR_CALM : NGHTTP2_PROTOCOL_ERROR);
    wake_writer_.notify();
    // A client that does not read what it is sent is not read either: what
    // it asks for waits in its own buffers, not in ours.
    while (writing_ && !dead_) co_await write_done_.wait();
  }
}

awaitable<void> Connection::writer() {
  auto self = shared_from_this();
  while (!dead_) {
    write_buffer_.clear();
    while (write_buffer_.size() < kWriteChunk) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        end_now();
        co_return;
      }
      if (n == 0) break;
      write_buffer_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (write_buffer_.empty()) {
      if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) co_return;
      co_await wake_writer_.wait();
      continue;
    }
    writing_ = true;
    write_started_ = Clock::now();
    const bool written = co_await transport_->write(write_buffer_);
    writing_ = false;
    write_done_.notify();
    if (!written) co_return;
  }
}

awaitable<void> Connection::watchdog() {
  auto self = shared_from_this();
  const auto shortest = std::min({limits_.preface_time, limits_.idle_time, limits_.request_time, limits_.stall_time});
  const auto tick = std::clamp<std::chrono::milliseconds>(shortest / 4, 10ms, 1s);
  net::steady_timer timer(executor_);
  while (!dead_) {
    timer.expires_after(tick);
    co_await timer.async_wait(net::as_tuple(use_awaitable));
    if (dead_) break;
    const auto now = Clock::now();
    if ((!heard_preface_ && now - started_ > limits_.preface_time) || now > linger_until_) {
      end_now();
      break;
    }
    // Bytes that cannot leave: the client reads nothing, or holds a window
    // shut. Either way the connection goes, and all it holds with it.
    if (writing_ && now - write_started_ > limits_.stall_time) {
      end_now();
      break;
    }
    bool stalled = false;
    std::vector<std::shared_ptr<Stream>> late;
    for (auto& [id, stream] : streams_) {
      if (stream->writing() && now - stream->waiting_since > limits_.stall_time) stalled = true;
      if (!stream->request_whole && now - stream->opened > limits_.request_time) late.push_back(stream);
      if (stream->closing_since && now - *stream->closing_since > kClosingTime) late.push_back(stream);
    }
    if (stalled) go_away(NGHTTP2_ENHANCE_YOUR_CALM);
    for (auto& stream : late) reset(*stream, NGHTTP2_CANCEL);
    if (streams_.empty() && answering_ == 0 && now - idle_since_ > limits_.idle_time) go_away(NGHTTP2_NO_ERROR);
  }
}

int Connection::on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  Connection& self = of(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  // Streams the client reset go on counting while their routes still run:
  // resetting cannot buy more work than the stream limit.
  if (self.streams_.size() >= self.limits_.concurrent_streams || self.answering_ >= self.limits_.concurrent_streams) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
    if (!self.spend_token()) {
      self.go_away(NGHTTP2_ENHANCE_YOUR_CALM);
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
  }
  auto stream = std::make_shared<Stream>(frame->hd.stream_id, self.executor_);
  nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, stream.get());
  self.streams_.emplace(frame->hd.stream_id, std::move(stream));
  return 0;
}

int Connection::on_header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                          std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                          void* user) {
  Connection& self = of(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  Stream* stream = self.stream_of(frame->hd.stream_id);
  if (stream == nullptr) return 0;
  // Counted as HTTP/2 counts a header list: name, value and 32 bytes each.
  stream->head_bytes += namelen + valuelen + 32;
  if (stream->head_bytes > self.limits_.header_bytes) {
    // The stream is reset at once. nghttp2 then only keeps its table in step
    // with the rest of the block, without handing us (or checking) a field
    // of it: a few bytes that name a large table entry again and again cost
    // no more than the limit. Each such reset spends a token, as a reset
    // from the client does.
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_ENHANCE_YOUR_CALM);
    if (!self.spend_token()) {
      self.go_away(NGHTTP2_ENHANCE_YOUR_CALM);
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  const std::string_view key(reinterpret_cast<const char*>(name), namelen);
  std::string text(reinterpret_cast<const char*>(value), valuelen);
  if (key == ":method") {
    stream->request.method = std::move(text);
  } else if (key == ":path") {
    stream->request.target = std::move(text);
  } else if (key == ":scheme") {
    stream->scheme = std::move(text);
  } else if (key == ":authority") {
    stream->authority = std::move(text);
  } else if (key == ":protocol") {
    stream->protocol = std::move(text);
  } else {
    stream->request.headers.emplace_back(std::string(key), std::move(text));
  }
  return 0;
}

int Connection::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  Connection& self = of(user);
  self.heard_preface_ = true;
  switch (frame->hd.type) {
    case NGHTTP2_SETTINGS:
    case NGHTTP2_PING:
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0 && !self.spend_token()) {
        self.go_away(NGHTTP2_ENHANCE_YOUR_CALM);
        return NGHTTP2_ERR_CALLBACK_FAILURE;  // the rest of the flood is not looked at
      }
      return 0;
    case NGHTTP2_RST_STREAM: {
      // A stream reset before it was answered may have cost a route's work.
      Stream* stream = self.stream_of(frame->hd.stream_id);
      if (stream != nullptr && !stream->answered && !self.spend_token()) {
        self.go_away(NGHTTP2_ENHANCE_YOUR_CALM);
        return NGHTTP2_ERR_CALLBACK_FAILURE;
      }
      return 0;
    }
    case NGHTTP2_HEADERS:
    case NGHTTP2_DATA: {
      Stream* stream = self.stream_of(frame->hd.stream_id);
      if (stream == nullptr) return 0;
      if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
        stream->peer_ended = true;
        stream->request_whole = true;
        stream->readable.notify();
      }
      if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        // An extended CONNECT is whole once its head is: what follows is the
        // tunnel's.
        if (stream->request.method == "CONNECT" && !stream->protocol.empty()) stream->request_whole = true;
        if (auto length = stream->request.header("content-length")) {
          std::uint64_t declared = 0;
          for (char c : *length) {
            declared = declared * 10 + static_cast<unsigned>(c - '0');
            if (declared > self.limits_.body_bytes) {
              stream->body_too_large = true;
              break;
            }
          }
        }
      }
      self.dispatch_when_ready(*stream);
      return 0;
    }
    default:
      return 0;
  }
}

int Connection::on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                              std::size_t len, void* user) {
  Connection& self = of(user);
  Stream* stream = self.stream_of(id);
  if (stream == nullptr || !stream->tunnel || stream->closed) {
    // A request body is counted and dropped (every route is a GET); its
    // window goes back at once.
    nghttp2_session_consume(session, id, len);
    if (stream != nullptr && !stream->tunnel) {
      stream->body_bytes += len;
      if (stream->body_bytes > self.limits_.body_bytes) stream->body_too_large = true;
      self.dispatch_when_ready(*stream);
    }
    return 0;
  }
  stream->frames->feed(std::string_view(reinterpret_cast<const char*>(data), len));
  stream->fed += len;
  stream->readable.notify();
  return 0;
}

int Connection::on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
  Connection& self = of(user);
  auto it = self.streams_.find(id);
  if (it == self.streams_.end()) return 0;
  Stream& stream = *it->second;
  stream.closed = true;
  if (!stream.tunnel && !stream.document) self.took_unsent(stream.out.size() - stream.out_at);
  // What a tunnel's reader never took still holds the connection's window.
  if (stream.frames && stream.fed > stream.consumed) {
    nghttp2_session_consume_connection(self.session_, static_cast<std::size_t>(stream.fed - stream.consumed));
  }
  stream.readable.notify();
  stream.drained.notify();
  self.streams_.erase(it);
  if (self.streams_.empty()) self.idle_since_ = Clock::now();
  return 0;
}

// A response that is whole while its request is not (refused before its
// end): the client is asked to stop sending, without an error.
int Connection::on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  Connection& self = of(user);
  if ((frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) ||
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
    return 0;
  }
  Stream* stream = self.stream_of(frame->hd.stream_id);
  if (stream != nullptr && !stream->peer_ended && !stream->tunnel) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

ssize_t Connection::read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                              std::uint32_t* flags, nghttp2_data_source* source, void* user) {
  auto& stream = *static_cast<Stream*>(source->ptr);
  const std::string_view outgoing = stream.outgoing();
  const std::size_t available = outgoing.size() - stream.out_at;
  if (available == 0) {
    if (stream.out_end) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    stream.deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  const std::size_t n = std::min(available, length);
  std::memcpy(buf, outgoing.data() + stream.out_at, n);
  stream.out_at += n;
  if (!stream.tunnel && !stream.document) of(user).took_unsent(n);
  stream.waiting_since = Clock::now();
  if (stream.out_at == outgoing.size()) {
    stream.document.reset();
    stream.out.clear();
    stream.out_at = 0;
    stream.waiting_since = {};
    if (stream.out_end) *flags |= NGHTTP2_DATA_FLAG_EOF;
    stream.drained.notify();
  } else if (stream.tunnel && stream.out_at > kWriteChunk && stream.out_at * 2 > stream.out.size()) {
    stream.out.erase(0, stream.out_at);
    stream.out_at = 0;
  }
  return static_cast<ssize_t>(n);
}

void Connection::dispatch_when_ready(Stream& stream) {
  if (stream.dispatched || stream.closed) return;
  if (stream.body_too_large) {
    stream.dispatched = true;
    respond(stream, error_page(413, "Payload Too Large"));
    return;
  }
  if (!stream.request_whole) return;
  stream.dispatched = true;
  HttpRequest& request = stream.request;
  const auto query = request.target.find('?');
  request.path = query == std::string::npos ? request.target : request.target.substr(0, query);
  if (!stream.authority.empty() && !request.header("host")) request.headers.emplace_back("host", stream.authority);
  // An extended CONNECT for a WebSocket is this protocol's upgrade: the
  // routes see the GET they are written for.
  if (request.method == "CONNECT" && ascii_lower(stream.protocol) == "websocket") {
    request.method = "GET";
    request.websocket_upgrade = true;
    stream.tunnel = true;
    stream.frames = std::make_unique<WsFrameReader>(limits_.websocket_message_bytes, limits_.websocket_frame_bytes);
  }
  ++answering_;
  auto shared = streams_.at(stream.id);
  net::co_spawn(
      executor_, [self = shared_from_this(), shared]() { return self->answer(shared); }, net::detached);
}

void Connection::respond(Stream& stream, HttpResponse response) {
  if (stream.closed || dead_) return;
  stream.answered = true;
  std::vector<std::string> names;
  names.reserve(response.headers.size());
  std::vector<nghttp2_nv> fields;
  fields.reserve(response.headers.size() + 2);
  const std::string status = std::to_string(response.status);
  const std::string length = std::to_string(response.body_view().size());
  const auto field = [](std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  fields.push_back(field(":status", status));
  for (auto& [name, value] : response.headers) {
    // Names travel in lower case; what belongs to a connection does not
    // travel at all.
    names.push_back(ascii_lower(name));
    const std::string& lower = names.back();
    if (lower == "connection" || lower == "keep-alive" || lower == "transfer-encoding" || lower == "upgrade" ||
        lower == "content-length") {
      continue;
    }
    fields.push_back(field(lower, value));
  }
  const bool tunnel = stream.tunnel;
  if (!tunnel) fields.push_back(field("content-length", length));
  stream.out = std::move(response.body);
  stream.document = tunnel ? nullptr : std::move(response.shared_body);
  stream.out_at = 0;
  stream.out_end = !tunnel;
  if (!tunnel && !stream.document) unsent_ += stream.out.size();
  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = &Connection::read_body;
  const bool body = tunnel || !stream.outgoing().empty();
  nghttp2_submit_response(session_, stream.id, fields.data(), fields.size(), body ? &provider : nullptr);
  if (!stream.outgoing().empty()) stream.waiting_since = Clock::now();
  wake_writer_.notify();
}

awaitable<void> Connection::answer(std::shared_ptr<Stream> stream) {
  auto self = shared_from_this();
  // Answers that cannot leave are not piled up: the route waits for room.
  while (unsent_ >= kUnsentBytes && !stream->closed && !dead_) co_await room_.wait();
  if (stream->closed || dead_) {
    --answering_;
    co_return;
  }
  RouteAnswer answer = co_await route_request(*router_, stream->request);
  --answering_;
  if (stream->closed || dead_) co_return;
  if (auto* response = std::get_if<HttpResponse>(&answer)) {
    // A route that answers with a page takes no tunnel: a success would
    // tell the client that it has one.
    if (stream->tunnel && response->status >= 200 && response->status < 300) *response = not_an_upgrade();
    stream->tunnel = false;
    respond(*stream, std::move(*response));
    co_return;
  }
  auto& upgrade = std::get<WebSocketUpgrade>(answer);
  if (!stream->tunnel) {
    respond(*stream, not_an_upgrade());
    co_return;
  }
  if (upgrade.authenticated && authenticated_) std::exchange(authenticated_, nullptr)();
  co_await serve_tunnel(std::move(stream), std::move(upgrade.session));
}

// A WebSocket in one stream of the connection.
class StreamWebSocket final : public WebSocketConnection {
 public:
  StreamWebSocket(std::shared_ptr<Connection> connection, std::shared_ptr<Stream> stream)
      : connection_(std::move(connection)), stream_(std::move(stream)) {}

  awaitable<Result<std::string>> read() override {
    auto message = co_await read_message();
    if (!message) co_return std::move(message).take_error();
    co_return std::move(message->data);
  }

  awaitable<Result<WebSocketMessage>> read_message() override {
    WebSocketFrame frame = co_await read_frame();
    switch (frame.kind) {
      case WebSocketFrame::Kind::text:
        co_return WebSocketMessage{std::move(frame.data), true};
      case WebSocketFrame::Kind::binary:
        co_return WebSocketMessage{std::move(frame.data), false};
      case WebSocketFrame::Kind::closed:
        co_return Error{"the WebSocket was closed"};
      case WebSocketFrame::Kind::ended:
        co_return Error{"the stream ended"};
      case WebSocketFrame::Kind::failed:
        break;
    }
    co_return Error{std::move(frame.data)};
  }

  awaitable<WebSocketFrame> read_frame() override {
    Stream& s = *stream_;
    for (;;) {
      if (connection_->dead() || s.closed || s.aborted) co_return WebSocketFrame{WebSocketFrame::Kind::ended, {}};
      WsEvent event = s.frames->next();
      connection_->give_back_window(s);
      switch (event.kind) {
        case WsEvent::Kind::none:
          if (s.peer_ended) co_return WebSocketFrame{WebSocketFrame::Kind::ended, {}};
          co_await s.readable.wait();
          continue;
        case WsEvent::Kind::text:
          co_return WebSocketFrame{WebSocketFrame::Kind::text, std::move(event.data)};
        case WsEvent::Kind::binary:
          co_return WebSocketFrame{WebSocketFrame::Kind::binary, std::move(event.data)};
        case WsEvent::Kind::ping:
          append_ws_frame(s.out, WsOpcode::pong, event.data);
          connection_->send(s);
          if (s.heard) s.heard();
          continue;
        case WsEvent::Kind::pong:
          if (s.heard) s.heard();
          continue;
        case WsEvent::Kind::close: {
          // Answered with the peer's own code, and the stream ends.
          finish(event.data.substr(0, std::min<std::size_t>(event.data.size(), 2)));
          co_return WebSocketFrame{WebSocketFrame::Kind::closed, {}};
        }
        case WsEvent::Kind::failed: {
          const std::string code{static_cast<char>(event.code >> 8), static_cast<char>(event.code & 0xFF)};
          finish(code);
          co_return WebSocketFrame{WebSocketFrame::Kind::failed,
                                   "WebSocket protocol error " + std::to_string(event.code)};
        }
      }
    }
  }

  awaitable<Result<void>> write(std::string text) override {
    std::string_view piece = text;
    co_return co_await send(WsOpcode::text, std::span<const std::string_view>(&piece, 1));
  }

  awaitable<Result<void>> write_burst(std::span<const core::SharedText> texts) override {
    Stream& s = *stream_;
    if (!writable()) co_return Error{"the stream is closed"};
    for (const auto& text : texts) append_ws_frame(s.out, WsOpcode::text, text.pieces());
    co_return co_await flush();
  }

  awaitable<Result<void>> ping() override { co_return co_await send(WsOpcode::ping, {}); }

  void on_control_frame(std::function<void()> heard) override { stream_->heard = std::move(heard); }

  awaitable<void> close() override {
    Stream& s = *stream_;
    if (s.close_sent) co_return;
    finish({});
    (void)co_await flush();
  }

  // After our close frame the stream is left to end as the peer answers it
  // (bounded by the connection's watchdog); before, it is reset.
  void abort() override {
    net::dispatch(connection_->executor(), [connection = connection_, stream = stream_] {
      stream->aborted = true;
      stream->readable.notify();
      stream->drained.notify();
      if (stream->close_sent) {
        if (!stream->closing_since) stream->closing_since = Clock::now();
      } else {
        connection->reset(*stream, NGHTTP2_CANCEL);
      }
    });
  }

  net::any_io_executor executor() override { return connection_->executor(); }

 private:
  [[nodiscard]] bool writable() const {
    const Stream& s = *stream_;
    return !s.close_sent && !s.closed && !s.aborted && !connection_->dead();
  }

  awaitable<Result<void>> send(WsOpcode opcode, std::span<const std::string_view> payload) {
    Stream& s = *stream_;
    if (!writable()) co_return Error{"the stream is closed"};
    append_ws_frame(s.out, opcode, payload);
    co_return co_await flush();
  }

  // Waits until the stream's bytes have gone to the connection.
  awaitable<Result<void>> flush() {
    Stream& s = *stream_;
    connection_->send(s);
    while (s.writing() && !s.closed && !s.aborted && !connection_->dead()) co_await s.drained.wait();
    if (s.writing() || s.aborted) co_return Error{"the stream is closed"};
    co_return Result<void>{};
  }

  // Our close frame, then the end of the stream.
  void finish(std::string_view payload) {
    Stream& s = *stream_;
    if (s.close_sent || s.closed) return;
    s.close_sent = true;
    append_ws_frame(s.out, WsOpcode::close, payload);
    s.out_end = true;
    connection_->send(s);
  }

  std::shared_ptr<Connection> connection_;
  std::shared_ptr<Stream> stream_;
};

awaitable<void> Connection::serve_tunnel(std::shared_ptr<Stream> stream, WebSocketSession session) {
  respond(*stream, HttpResponse{200, {}, {}});
  co_await session(std::make_unique<StreamWebSocket>(shared_from_this(), stream));
  if (stream->closed || dead_) co_return;
  if (stream->close_sent) {
    // The peer answers our close and ends its side; a peer that does not is
    // reset by the watchdog.
    if (!stream->closing_since) stream->closing_since = Clock::now();
  } else {
    reset(*stream, NGHTTP2_CANCEL);
  }
}

}  // namespace

awaitable<void> serve_http2(std::shared_ptr<ByteTransport> transport, std::shared_ptr<const Router> router,
                            ServerLimits limits, std::function<void()> authenticated) {
  auto executor = co_await net::this_coro::executor;
  auto connection =
      std::make_shared<Connection>(transport, std::move(router), limits, executor, std::move(authenticated));
  if (!connection->open()) {
    transport->close();
    co_return;
  }
  co_await connection->run();
}

}  // namespace quellmar::gateway
