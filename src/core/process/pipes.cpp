/*
 * Reads a child's output by line, by block of lines or whole, and writes to its input, all as
 * coroutines over asio pipes. The reader's Impl keeps bytes that have arrived but were not handed
 * out, and every read starts from them, so the ways of reading can follow one another. read_lines
 * reads straight into the caller's block and puts only the unfinished tail back into Impl. Lines
 * are limited to max_line bytes, not counting the newline.
 */
#include "core/process/pipes.hpp"

#include <string.h>

#include <cerrno>

#include <boost/asio/write.hpp>

#include "core/process/os.hpp"

namespace quellmar::core {

namespace asio = boost::asio;
using process_detail::kReadChunk;
using process_detail::os_error;

// The special members are defined here because unique_ptr needs the complete Impl to delete it.
LineReader::LineReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LineReader::LineReader(LineReader&&) noexcept = default;
LineReader& LineReader::operator=(LineReader&&) noexcept = default;
LineReader::~LineReader() = default;

awaitable<Result<bool>> LineReader::read_line_into(std::string& line) {
  Impl& s = *impl_;
  for (;;) {
    const std::string_view unread = s.unread();
    // The search resumes where the last one stopped, so a long line arriving in chunks is not
    // rescanned. With "ab" already scanned and "c\n" added, it starts at 2, finds the newline at 3
    // and takes three bytes.
    const auto nl = unread.find('\n', s.scanned);
    if (nl != std::string_view::npos) {
      if (nl > max_line) break;
      s.take(line, nl, 1);
      co_return true;
    }
    s.scanned = unread.size();
    // Checked without a newline in sight, so an endless line stops the read instead of growing the
    // buffer without bound.
    if (s.scanned > max_line) break;
    if (s.eof) {
      // At the end of the pipe, nothing left means false; leftover bytes are a last line without a
      // newline.
      if (s.scanned == 0) co_return false;
      s.take(line, unread.size(), 0);
      co_return true;
    }
    std::string error;
    if (!co_await s.fill(error)) co_return Error{error};
  }
  s.too_long = true;
  co_return Error{"line longer than " + std::to_string(max_line) + " bytes"};
}

awaitable<Result<std::optional<std::string>>> LineReader::read_line() {
  std::string line;
  auto read = co_await read_line_into(line);
  // An error, the end (an empty optional) and an empty line (an empty string) stay distinct.
  if (!read) co_return std::move(read).take_error();
  if (!*read) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::move(line));
}

void LineBlock::reserve_more(std::size_t more) {
  if (capacity_ - size_ >= more) return;
  // Doubling keeps repeated growth cheap: with capacity 100, size 90 and 20 more wanted, it
  // becomes 200. The kPadding bytes are allocated on top and not counted in capacity_.
  const std::size_t grown = std::max(capacity_ * 2, size_ + more);
  std::unique_ptr<char[]> bigger(new char[grown + kPadding]);  // left uninitialised on purpose
  if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
  data_ = std::move(bigger);
  capacity_ = grown;
}

// The view points into the block's own memory, so it is valid only until the block is refilled or
// grows. "a\nb" gives "a", then "b", then nothing.
std::optional<std::string_view> LineBlock::next_line() {
  if (cursor_ >= size_) return std::nullopt;
  const char* begin = data_.get() + cursor_;
  const std::size_t left = size_ - cursor_;
  const auto* nl = static_cast<const char*>(std::memchr(begin, '\n', left));
  const std::size_t length = nl != nullptr ? static_cast<std::size_t>(nl - begin) : left;
  cursor_ += nl != nullptr ? length + 1 : length;
  return std::string_view(begin, length);
}

awaitable<Result<bool>> LineReader::read_lines(LineBlock& block) {
  Impl& s = *impl_;
  const auto too_long = [&]() -> Result<bool> {
    s.too_long = true;
    return Error{"line longer than " + std::to_string(max_line) + " bytes"};
  };
  // The lines before the long one were already returned, so its error is reported now, and again
  // on each later call.
  if (s.too_long_next) co_return too_long();
  // An unfinished line left by the last read comes first.
  block.size_ = 0;
  block.cursor_ = 0;
  const std::string_view left = s.unread();
  std::size_t scanned = s.scanned;  // bytes of the block known to hold no newline
  // A block read into for the first time gets at once the room it settles
  // at after a few reads (two reads' worth), rather than growing to it, into
  // fresh memory and with a copy, on a later read.
  block.reserve_more(left.size() + (block.capacity_ == 0 ? 2 * kReadChunk : kReadChunk));
  if (!left.empty()) std::memcpy(block.data_.get(), left.data(), left.size());
  block.size_ = left.size();
  // The tail now lives in the block; emptying Impl's buffer keeps it from being delivered twice
  // and meets make_room_for's precondition.
  s.size = s.start = s.scanned = 0;
  for (;;) {
    char* data = block.data_.get();
    // Searching backwards finds the end of the last whole line at once: in "a\nb\nc" it is at 3,
    // so four bytes stay in the block and "c" goes back to Impl.
    const void* last = scanned < block.size_ ? ::memrchr(data + scanned, '\n', block.size_ - scanned) : nullptr;
    if (last != nullptr) {
      const std::size_t whole = static_cast<std::size_t>(static_cast<const char*>(last) - data) + 1;
      // What follows the last line end waits for the next read.
      const std::size_t rest = block.size_ - whole;
      if (rest > 0) {
        s.make_room_for(rest);
        std::memcpy(s.data.get(), data + whole, rest);
        s.size = rest;
        s.scanned = rest;
      }
      block.size_ = whole;
      // Only a block longer than the limit can hold a line longer than it.
      if (whole > max_line) {
        std::size_t begin = 0;
        while (begin < whole) {
          const auto* nl = static_cast<const char*>(std::memchr(data + begin, '\n', whole - begin));
          const std::size_t length = static_cast<std::size_t>(nl - (data + begin));
          if (length > max_line) {
            // Lines ahead of the long one are still delivered: the block is cut at its start and
            // the saved tail dropped. Only when it comes first does this call fail.
            s.too_long_next = true;
            s.size = s.scanned = 0;
            block.size_ = begin;
            if (begin == 0) co_return too_long();
            break;
          }
          begin += length + 1;
        }
      }
      co_return true;
    }
    scanned = block.size_;
    if (scanned > max_line) co_return too_long();
    if (s.eof) co_return block.size_ > 0;  // the last line has no "\n"
    block.reserve_more(kReadChunk);
    boost::system::error_code ec;
    const std::size_t n =
        co_await s.pipe.async_read_some(asio::buffer(block.data_.get() + block.size_, block.capacity_ - block.size_),
                                        asio::redirect_error(use_awaitable, ec));
    // Counted before the error is looked at; at the end of the pipe the loop runs once more to
    // settle what the block holds.
    block.size_ += n;
    if (ec == asio::error::eof) {
      s.eof = true;
    } else if (ec) {
      co_return Error{ec.message()};
    }
  }
}

bool LineReader::line_too_long() const { return impl_ && impl_->too_long; }

awaitable<Result<std::string>> LineReader::read_all(std::size_t limit) {
  Impl& s = *impl_;
  while (!s.eof) {
    std::string error;
    if (!co_await s.fill(error)) co_return Error{error};
    // Tested after every chunk, so the buffer passes the limit by no more than one read before it
    // fails.
    if (s.size - s.start > limit)
      co_return Error{"output longer than " + std::to_string(limit) + " bytes", ErrorKind::too_large};
  }
  std::string out(s.unread());
  s.size = s.start = s.scanned = 0;
  co_return out;
}

void LineReader::close() {
  if (!impl_) return;
  boost::system::error_code ignored;
  impl_->pipe.close(ignored);
}

// ---- PipeWriter ---------------------------------------------------------------

PipeWriter::PipeWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PipeWriter::PipeWriter(PipeWriter&&) noexcept = default;
PipeWriter& PipeWriter::operator=(PipeWriter&&) noexcept = default;
PipeWriter::~PipeWriter() = default;

// The text is taken by value so that it lives in the coroutine's frame while asio, which does not
// copy it, is still writing. A closed or moved-from writer reports EPIPE.
awaitable<Result<void>> PipeWriter::write(std::string text) {
  if (!impl_ || !impl_->pipe.is_open()) co_return Error{os_error(EPIPE)};
  boost::system::error_code ec;
  co_await asio::async_write(impl_->pipe, asio::buffer(text), asio::redirect_error(use_awaitable, ec));
  if (ec) co_return Error{ec.message()};
  co_return Result<void>();
}

void PipeWriter::close() {
  if (!impl_) return;
  boost::system::error_code ignored;
  impl_->pipe.close(ignored);
}

}  // namespace quellmar::core
