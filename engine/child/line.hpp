// Output line framing for child pipes: cuts a byte stream into newline-ended
// records, reports a record over the caller's limit without keeping it, and
// keeps memory low after an exceptionally long line.
//
// The framing itself (LineReader::feed) is plain computation over chunks of
// bytes, so it can be driven without a process; line::read_line feeds it from
// a pipe. Includes Asio: only the child's task sources and tests include it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace line {

// Size of one read from the pipe; a chunk never holds more. Large enough that
// a provider writing fast costs one read per many records: every system call
// is dear on a virtual machine.
inline constexpr std::size_t kReadChunk = 65536;
// Spare capacity a line's text is given, at least what simdjson reads past the end.
inline constexpr std::size_t kParsePadding = 64;
// What a fresh line buffer reserves.
inline constexpr std::size_t kLineStart = 8192;
// A line buffer whose capacity grew past this is replaced by a small one.
inline constexpr std::size_t kKeepCapacity = 65536;

// Most lines a pump publishes as one burst (see LineReader::read_now): a
// writer that is ahead is read on without waiting, and the subscribers woken
// once, for up to this many lines, well under what the event broadcast keeps
// for a slow subscriber (child::kEventCapacity).
inline constexpr std::size_t kBurstLines = 512;

// Most texts a stock keeps, and the largest capacity it keeps.
inline constexpr std::size_t kStockTexts = 64;
inline constexpr std::size_t kStockCapacity = 4096;

// The storage of line texts handed back by their last holders, for the next
// lines of the same reader: the texts a pump forwards are let go of by its
// subscribers, on their threads, about as fast as it makes them, and reusing
// their storage spares the allocator a block per line (still in cache, too).
// Thread-safe.
class TextStock {
 public:
  TextStock() { texts_.reserve(kStockTexts); }
  TextStock(const TextStock&) = delete;
  TextStock& operator=(const TextStock&) = delete;

  // Moves the texts handed back so far into `into` (empty), in one step.
  void take_all(std::vector<std::string>& into);
  // Keeps `text`'s storage, emptied, for a later take_all (at most
  // kStockTexts texts of at most kStockCapacity bytes); frees it otherwise.
  void give(std::string&& text);

 private:
  std::mutex mutex_;                // guards texts_; held for a push or a pop
  std::vector<std::string> texts_;  // empty texts with storage
};

struct Line {
  std::string text;  // without its terminator; invalid UTF-8 replaced by U+FFFD
};
struct Oversize {
  std::uint64_t len = 0;  // record bytes seen when the limit was passed
};
struct Eof {};
struct Error {
  std::error_code ec;
};
using ReadOutcome = std::variant<Line, Oversize, Eof, Error>;

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD (one per maximal
// invalid subpart, as the Unicode standard recommends).
std::string lossy_utf8(std::string_view bytes);

// One per child stream, owned by the task that reads it. Not thread-safe.
class LineReader {
 public:
  // `limit`: the largest record, in bytes without its terminator, that is returned.
  explicit LineReader(std::size_t limit);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Lines are given storage from `stock` (shared with the holders of their
  // texts, who hand it back) instead of fresh storage.
  void use_stock(std::shared_ptr<TextStock> stock) { stock_ = std::move(stock); }
  const std::shared_ptr<TextStock>& stock() const { return stock_; }

  // Starts one call: drops a grown line buffer, empties it.
  void begin();

  // Feeds the bytes available now (never empty). Returns how many were consumed
  // and, when the call is complete, its outcome; the caller feeds the rest of
  // the chunk (or the next chunk) into the same call otherwise.
  struct Fed {
    std::size_t consumed = 0;
    std::optional<ReadOutcome> outcome{};
  };
  Fed feed(std::string_view chunk);

  // The next outcome when the bytes already read hold all of it (a record up
  // to its LF, or an oversize one), as one whole call; none, with nothing
  // consumed, when they do not. Lets a caller go on without awaiting a read.
  std::optional<ReadOutcome> next_buffered();

  // The stream ended (or failed) during the current call.
  ReadOutcome end_of_stream();
  ReadOutcome read_error(std::error_code ec);

  // The bytes collected for the current record. After Oversize it holds the
  // first `limit` bytes of the record until the next call begins.
  const std::string& buffer() const { return buf_; }
  std::size_t limit() const { return limit_; }
  // The largest capacity the line buffer has had.
  std::size_t max_capacity() const { return max_capacity_; }
  bool discarding() const { return discarding_; }

  // The line buffer's content as text: a copy when it holds at most 64 KiB
  // (the buffer keeps its storage), else its storage itself, replaced by a
  // fresh small buffer.
  std::string take_text();

  // The read buffer: bytes read from the pipe and not yet fed.
  std::string_view unread() const { return {rbuf_.get() + rpos_, rend_ - rpos_}; }
  void consume(std::size_t n) { rpos_ += n; }
  char* read_space() { return rbuf_.get(); }
  void filled(std::size_t n) { rpos_ = 0, rend_ = n, full_ = n == kReadChunk; }

  // One read of `fd` (non-blocking) into the read buffer, after the bytes
  // not yet fed (moved to its front), without waiting: true when bytes came.
  // Tried only when the last read filled the whole buffer (the writer is
  // ahead, so more is most likely waiting), between calls, and when the
  // unread bytes leave room; false, with nothing read, otherwise. The end of
  // the stream and read errors are left to the next read_line, which sees
  // them again.
  bool read_now(int fd);

  // The next record of a pump's current burst without waiting: one already
  // read, else one that a read made now gives (read_now on `fd`; -1: never)
  // while the burst has taken fewer than kBurstLines lines, and then `fresh`
  // is set. None: the pump waits for read_line, which starts a burst.
  std::optional<ReadOutcome> next_now(int fd, std::size_t burst_lines, bool& fresh);

 private:
  void fresh_buffer();
  // feed() with the position of the chunk's first LF (npos: none) known.
  Fed feed_to(std::string_view chunk, std::size_t lf);
  // `bytes` as a line's text (made valid UTF-8), with room after it for a
  // SIMD parser's padding so that the parser can read it in place.
  std::string padded_text(std::string_view bytes);

  std::unique_ptr<char[]> rbuf_;  // kReadChunk bytes read from the pipe
  std::size_t rpos_ = 0;          // next unread byte of rbuf_
  std::size_t rend_ = 0;          // end of the bytes read into rbuf_
  bool full_ = false;             // the last read filled all the room it had

  std::string buf_;               // the record being collected, at most limit_ bytes
  std::size_t limit_;             // largest record returned
  std::size_t max_capacity_ = 0;  // largest capacity buf_ has had
  bool discarding_ = false;       // skipping the rest of an oversize record up to its LF
  bool pending_cr_ = false;       // the previous chunk ended in a CR not yet judged
  std::shared_ptr<TextStock> stock_;  // where line texts get their storage; null: fresh storage
  std::vector<std::string> spare_;    // texts taken from stock_, not yet used
};

// The next record of `pipe` (reads of kReadChunk bytes into the reader's read
// buffer).
// Cancellation of the awaiting coroutine ends the read by throwing, as Asio's
// reads do.
boost::asio::awaitable<ReadOutcome> read_line(LineReader& reader, boost::asio::posix::stream_descriptor& pipe);

// The descriptor of `pipe` for LineReader::read_now, the pipe made
// non-blocking; -1 when it could not be made so.
int read_now_fd(boost::asio::posix::stream_descriptor& pipe);

}  // namespace line

namespace line {

// `text` without Unicode white space (as Unicode's White_Space property lists
// it) at both ends / at its end. `text` is valid UTF-8.
std::string_view trim_space(std::string_view text);
std::string_view trim_space_end(std::string_view text);
// A record's text without the white space around it; one that starts and
// ends with a brace, as the providers write their records, is taken as it is.
std::string_view record_text(std::string_view text);

}  // namespace line
