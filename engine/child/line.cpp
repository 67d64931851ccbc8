#include "engine/child/line.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <simdjson.h>

#include "kit/utf8.hpp"
#include "runtime/continuation.hpp"

namespace line {

namespace {

bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Nearly every line is valid UTF-8: a SIMD check finds that out at a small
// fraction of the cost of the byte-wise one (the same rules).
bool valid_utf8(std::string_view text) { return simdjson::validate_utf8(text.data(), text.size()); }

bool is_space_cp(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of the (valid) sequence of `len` bytes at `p`.
char32_t decode(const char* p, std::size_t len) {
  const auto b0 = static_cast<unsigned char>(p[0]);
  if (len == 1) return b0;
  char32_t cp = len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(p[k]) & 0x3F);
  return cp;
}

std::size_t sequence_len(unsigned char b0) {
  if (b0 < 0x80) return 1;
  if ((b0 & 0xE0) == 0xC0) return 2;
  if ((b0 & 0xF0) == 0xE0) return 3;
  return 4;
}

}  // namespace

std::string_view trim_space_end(std::string_view text) {
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && is_cont(static_cast<unsigned char>(text[start]))) --start;
    const std::size_t len = text.size() - start;
    if (len != sequence_len(static_cast<unsigned char>(text[start]))) break;
    if (!is_space_cp(decode(text.data() + start, len))) break;
    text.remove_suffix(len);
  }
  return text;
}

std::string_view trim_space(std::string_view text) {
  while (!text.empty()) {
    const std::size_t len = sequence_len(static_cast<unsigned char>(text[0]));
    if (len > text.size() || !is_space_cp(decode(text.data(), len))) break;
    text.remove_prefix(len);
  }
  return trim_space_end(text);
}

std::string_view record_text(std::string_view text) {
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') return text;
  return trim_space(text);
}

std::string lossy_utf8(std::string_view bytes) { return kit::lossy_utf8(bytes); }

void TextStock::take_all(std::vector<std::string>& into) {
  std::lock_guard lock(mutex_);
  into.swap(texts_);
}

void TextStock::give(std::string&& text) {
  if (text.capacity() < kParsePadding || text.capacity() > kStockCapacity) return;
  text.clear();
  std::lock_guard lock(mutex_);
  if (texts_.size() < kStockTexts) texts_.push_back(std::move(text));
}

std::string LineReader::padded_text(std::string_view bytes) {
  if (!valid_utf8(bytes)) return kit::lossy_utf8(bytes);
  const std::size_t need = bytes.size() + kParsePadding;
  std::string text;
  if (stock_) {
    if (spare_.empty()) stock_->take_all(spare_);  // one lock for many lines
    // A text is held as long as its line is (by a slow subscriber, say): its
    // storage is reused only when it is not much larger than the line.
    while (!spare_.empty()) {
      std::string spare = std::move(spare_.back());
      spare_.pop_back();
      if (spare.capacity() >= need && spare.capacity() <= 2 * need) {
        text = std::move(spare);
        break;
      }
    }
  }
  text.reserve(need);
  text.assign(bytes);
  return text;
}

LineReader::LineReader(std::size_t limit) : rbuf_(std::make_unique<char[]>(kReadChunk)), limit_(limit) {
  fresh_buffer();
}

void LineReader::fresh_buffer() {
  std::string fresh;
  fresh.reserve(std::min(limit_, kLineStart));
  buf_ = std::move(fresh);
  max_capacity_ = std::max(max_capacity_, buf_.capacity());
}

void LineReader::begin() {
  if (buf_.capacity() > kKeepCapacity) fresh_buffer();
  buf_.clear();
}

std::string LineReader::take_text() {
  if (buf_.size() <= kKeepCapacity) return padded_text(buf_);
  std::string text = std::move(buf_);
  fresh_buffer();
  if (!valid_utf8(text)) text = lossy_utf8(text);
  return text;
}

LineReader::Fed LineReader::feed(std::string_view chunk) { return feed_to(chunk, chunk.find('\n')); }

std::optional<ReadOutcome> LineReader::next_buffered() {
  if (discarding_) return std::nullopt;
  const std::string_view rest = unread();
  const std::size_t lf = rest.find('\n');
  if (lf == std::string_view::npos) return std::nullopt;
  begin();
  Fed fed = feed_to(rest, lf);  // a record up to its LF: always an outcome
  consume(fed.consumed);
  return std::move(fed.outcome);
}

LineReader::Fed LineReader::feed_to(std::string_view chunk, std::size_t lf) {
  if (discarding_) {
    if (lf == std::string_view::npos) return {chunk.size(), std::nullopt};
    discarding_ = false;
    return {lf + 1, std::nullopt};
  }

  const bool has_lf = lf != std::string_view::npos;
  std::string_view record = has_lf ? chunk.substr(0, lf) : chunk;
  const std::size_t consumed = has_lf ? lf + 1 : chunk.size();

  bool cr_at_end = false;
  if (!record.empty() && record.back() == '\r') {
    record.remove_suffix(1);
    cr_at_end = !has_lf;  // CR LF in one chunk: the CR simply disappears
  }
  // A CR held back from the previous chunk: dropped when this chunk starts
  // with LF (CR LF split between reads), else it was a lone CR of the record.
  const bool restore_cr = pending_cr_ && chunk.front() != '\n';
  pending_cr_ = cr_at_end;

  // The usual case, a whole record inside one read: its text is copied out of
  // the read buffer once, without passing through the line buffer.
  if (has_lf && !restore_cr && buf_.empty() && record.size() <= limit_) return {consumed, Line{padded_text(record)}};

  const std::size_t before = buf_.size();
  const std::size_t seen = before + (restore_cr ? 1 : 0) + record.size();
  std::size_t room = limit_ > before ? limit_ - before : 0;
  if (restore_cr && room > 0) {
    buf_.push_back('\r');
    --room;
  }
  buf_.append(record.substr(0, std::min(room, record.size())));
  max_capacity_ = std::max(max_capacity_, buf_.capacity());

  if (seen > limit_) {
    if (!has_lf) discarding_ = true;
    pending_cr_ = false;
    return {consumed, Oversize{seen}};
  }
  if (has_lf) return {consumed, Line{take_text()}};
  return {consumed, std::nullopt};
}

bool LineReader::read_now(int fd) {
  if (!full_ || discarding_ || pending_cr_) return false;
  const std::size_t kept = rend_ - rpos_;
  if (kept >= kReadChunk) return false;
  full_ = false;
  if (kept > 0 && rpos_ > 0) std::memmove(rbuf_.get(), rbuf_.get() + rpos_, kept);
  rpos_ = 0;
  rend_ = kept;
  const std::size_t room = kReadChunk - kept;
  ssize_t n = -1;
  do {
    n = ::read(fd, rbuf_.get() + kept, room);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  rend_ = kept + static_cast<std::size_t>(n);
  full_ = static_cast<std::size_t>(n) == room;
  return true;
}

std::optional<ReadOutcome> LineReader::next_now(int fd, std::size_t burst_lines, bool& fresh) {
  std::optional<ReadOutcome> next = next_buffered();
  if (!next && fd >= 0 && burst_lines < kBurstLines && read_now(fd)) {
    next = next_buffered();
    fresh = true;
  }
  return next;
}

ReadOutcome LineReader::end_of_stream() {
  if (discarding_) {
    discarding_ = false;
    return Eof{};
  }
  const bool any = !buf_.empty() || pending_cr_;
  pending_cr_ = false;  // a CR as the last byte of the stream is dropped
  if (any) return Line{take_text()};
  return Eof{};
}

ReadOutcome LineReader::read_error(std::error_code ec) { return Error{ec}; }

boost::asio::awaitable<ReadOutcome> read_line(LineReader& reader, boost::asio::posix::stream_descriptor& pipe) {
  reader.begin();
  for (;;) {
    if (reader.unread().empty()) {
      // A continuation: a read that completes at once goes on on this thread.
      auto [ec, n] = co_await pipe.async_read_some(boost::asio::buffer(reader.read_space(), kReadChunk),
                                                   runtime::kContinue);
      if (ec == boost::asio::error::eof || (!ec && n == 0)) {
        reader.filled(0);
        co_return reader.end_of_stream();
      }
      if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
      if (ec) {
        reader.filled(0);
        co_return reader.read_error(std::error_code(ec.value(), std::system_category()));
      }
      reader.filled(n);
    }
    LineReader::Fed fed = reader.feed(reader.unread());
    reader.consume(fed.consumed);
    if (fed.outcome) co_return std::move(*fed.outcome);
  }
}

int read_now_fd(boost::asio::posix::stream_descriptor& pipe) {
  boost::system::error_code ec;
  pipe.non_blocking(true, ec);
  return ec ? -1 : pipe.native_handle();
}

}  // namespace line
