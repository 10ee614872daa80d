#pragma once
// What the pipe handles hold: a line reader's kept buffer and a writer's
// descriptor, both read and written through the runtime.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>

#include "core/process.hpp"

namespace quellmar::core {

namespace process_detail {
// What a reader asks of its pipe at a time, and the least its buffer holds.
constexpr std::size_t kReadChunk = 256 * 1024;
}  // namespace process_detail

struct LineReader::Impl {
  Impl(boost::asio::any_io_executor ex, int fd) : pipe(ex, fd) {}
  boost::asio::posix::stream_descriptor pipe;
  // Bytes read and not yet taken are data[start, size). The buffer is kept
  // and reused: a read neither zero-fills nor allocates unless a line is
  // longer than everything before it.
  std::unique_ptr<char[]> data;
  std::size_t capacity = 0;
  std::size_t size = 0;
  std::size_t start = 0;    // first unread byte
  std::size_t scanned = 0;  // bytes from `start` known to hold no newline
  bool eof = false;
  bool too_long = false;
  bool too_long_next = false;  // read_lines found a long line after those it gave

  [[nodiscard]] std::string_view unread() const { return {data.get() + start, size - start}; }

  // Room for `bytes` in an empty buffer.
  void make_room_for(std::size_t bytes) {
    if (capacity >= bytes) return;
    data.reset(new char[std::max(bytes, process_detail::kReadChunk)]);  // left uninitialised on purpose
    capacity = std::max(bytes, process_detail::kReadChunk);
  }

  void make_room() {
    if (start > 0 && start >= size / 2) {
      std::memmove(data.get(), data.get() + start, size - start);
      size -= start;
      start = 0;
    }
    if (capacity - size >= process_detail::kReadChunk) return;
    const std::size_t grown = std::max(capacity * 2, size + process_detail::kReadChunk);
    std::unique_ptr<char[]> bigger(new char[grown]);  // left uninitialised on purpose
    if (size > 0) std::memcpy(bigger.get(), data.get(), size);
    data = std::move(bigger);
    capacity = grown;
  }

  // Appends one chunk; false with `error` set on a read failure.
  awaitable<bool> fill(std::string& error) {
    make_room();
    boost::system::error_code ec;
    std::size_t n = co_await pipe.async_read_some(boost::asio::buffer(data.get() + size, capacity - size),
                                                  boost::asio::redirect_error(use_awaitable, ec));
    size += n;
    if (ec == boost::asio::error::eof) {
      eof = true;
    } else if (ec) {
      error = ec.message();
      co_return false;
    }
    co_return true;
  }

  void take(std::string& line, std::size_t length, std::size_t skip) {
    line.assign(data.get() + start, length);
    start += length + skip;
    scanned = 0;
  }
};

struct PipeWriter::Impl {
  Impl(boost::asio::any_io_executor ex, int fd) : pipe(ex, fd) {}
  boost::asio::posix::stream_descriptor pipe;
};

}  // namespace quellmar::core
