#include "engine/child/line.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/child/child_test_support.hpp"
#include "kit/utf8.hpp"

namespace {

// Feeds `chunks` as successive reads, then the end of the stream; each
// outcome as "L:<text>", "O:<len>" or "EOF".
std::vector<std::string> frame(std::size_t limit, const std::vector<std::string>& chunks, std::size_t* max_cap = nullptr) {
  line::LineReader reader(limit);
  std::vector<std::string> out;
  std::size_t next = 0;
  std::string pending;  // unread part of the current chunk
  for (;;) {
    reader.begin();
    std::optional<line::ReadOutcome> outcome;
    while (!outcome) {
      if (pending.empty()) {
        if (next == chunks.size()) {
          outcome = reader.end_of_stream();
          break;
        }
        pending = chunks[next++];
        if (pending.empty()) continue;
      }
      auto fed = reader.feed(pending);
      pending.erase(0, fed.consumed);
      outcome = std::move(fed.outcome);
    }
    if (auto* l = std::get_if<line::Line>(&*outcome)) {
      out.push_back("L:" + l->text);
    } else if (auto* o = std::get_if<line::Oversize>(&*outcome)) {
      out.push_back("O:" + std::to_string(o->len));
    } else {
      out.push_back("EOF");
      break;
    }
  }
  if (max_cap) *max_cap = reader.max_capacity();
  return out;
}

TEST(LineFraming, TerminatorsLimitsAndEndOfStream) {
  struct Case {
    const char* name;
    std::size_t limit;
    std::vector<std::string> chunks;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"crlf and lf", 100, {"a\r\nb\n"}, {"L:a", "L:b", "EOF"}},
      {"crlf split between reads", 100, {"a\r", "\nb\n"}, {"L:a", "L:b", "EOF"}},
      {"lone cr kept", 100, {"a\r", "x\n"}, {"L:a\rx", "EOF"}},
      {"cr inside a record kept", 100, {"a\rb\n"}, {"L:a\rb", "EOF"}},
      {"tail without lf", 100, {"x\ntail"}, {"L:x", "L:tail", "EOF"}},
      {"tail ending in cr", 100, {"tail\r"}, {"L:tail", "EOF"}},
      {"only a cr", 100, {"\r"}, {"L:", "EOF"}},
      {"empty lines", 100, {"\n\n"}, {"L:", "L:", "EOF"}},
      {"empty stream", 100, {}, {"EOF"}},
      {"exactly the limit", 10, {"0123456789\nz\n"}, {"L:0123456789", "L:z", "EOF"}},
      {"one over the limit", 10, {"0123456789a\nnext\n"}, {"O:11", "L:next", "EOF"}},
      {"crlf at the limit", 10, {"0123456789\r\n"}, {"L:0123456789", "EOF"}},
      {"restored cr passes the limit", 10, {"012345678\r", "xy\n"}, {"O:12", "EOF"}},
      {"oversize across reads", 4, {"abc", "defgh", "ijk\nok\n"}, {"O:8", "L:ok", "EOF"}},
      {"oversize to the end", 4, {"abcdefgh"}, {"O:8", "EOF"}},
      {"bytes after lf in one chunk", 100, {"a\nb", "c\n"}, {"L:a", "L:bc", "EOF"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(frame(c.limit, c.chunks), c.want) << c.name;
  }
}

TEST(LineFraming, InvalidUtf8IsReplacedNotDropped) {
  EXPECT_EQ(frame(100, {"a\xff" "b\n"}), (std::vector<std::string>{"L:a\xEF\xBF\xBD" "b", "EOF"}));
  // A truncated three-byte sequence is one replacement; a valid one is kept.
  EXPECT_EQ(line::lossy_utf8("\xE2\x82x\xE2\x82\xAC"), "\xEF\xBF\xBDx\xE2\x82\xAC");
  EXPECT_EQ(line::lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}

TEST(LineFraming, AHugeSkippedRecordNeverGrowsTheBufferPastTheLimit) {
  const std::size_t limit = 16 * 1024;
  std::vector<std::string> chunks(64, std::string(line::kReadChunk, 'x'));  // 64 chunks, no LF
  chunks.push_back("\nafter\n");
  std::size_t max_cap = 0;
  // The size reported is what had been seen when the limit was crossed: whole chunks.
  const std::string oversize = "O:" + std::to_string((limit / line::kReadChunk + 1) * line::kReadChunk);
  EXPECT_EQ(frame(limit, chunks, &max_cap), (std::vector<std::string>{oversize, "L:after", "EOF"}));
  EXPECT_LE(max_cap, 2 * limit);
}

TEST(LineFraming, Utf8IsJudgedByTheByteWiseRules) {
  // Sequences at the edges of UTF-8, alone and at places where a block-wise
  // check changes blocks: each line comes out as the byte-wise conversion
  // gives it (valid ones unchanged), whether it came in one read or two.
  const std::string run(61, 'a');
  const std::vector<std::string> samples = {
      "\xC3\xA9",          "\xE2\x82\xAC",       "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF",  // valid
      "\xC0\xAF",          "\xE0\x80\xAF",       "\xED\xA0\x80",     "\xF4\x90\x80\x80",  // overlong, surrogate, too big
      "\xF5\x80\x80\x80", "\xE2\x82",           "\x80",              "\xFF",
  };
  for (const std::string& sample : samples) {
    for (const std::string& text : {sample, "x" + sample + "y", run + sample, run + "bc" + sample + run}) {
      const std::vector<std::string> want = {"L:" + kit::lossy_utf8(text), "EOF"};
      EXPECT_EQ(frame(1000, {text + "\n"}), want) << testing::PrintToString(text);
      EXPECT_EQ(frame(1000, {text.substr(0, 1), text.substr(1) + "\n"}), want) << testing::PrintToString(text);
    }
  }
}

TEST(LineFraming, RecordsAlreadyReadAreTakenWithoutAnotherRead) {
  line::LineReader reader(4);
  const std::string bytes = "a\r\ntoolong\nb\n\npart";
  std::memcpy(reader.read_space(), bytes.data(), bytes.size());
  reader.filled(bytes.size());
  std::vector<std::string> out;
  while (auto next = reader.next_buffered()) {
    if (auto* l = std::get_if<line::Line>(&*next)) out.push_back("L:" + l->text);
    if (auto* o = std::get_if<line::Oversize>(&*next)) out.push_back("O:" + std::to_string(o->len));
  }
  EXPECT_EQ(out, (std::vector<std::string>{"L:a", "O:7", "L:b", "L:"}));
  EXPECT_EQ(reader.unread(), "part");  // an unfinished record waits for the next read
}

TEST(LineFraming, LinesTakeTheStorageHandedBackToTheirStock) {
  auto stock = std::make_shared<line::TextStock>();
  line::LineReader reader(1 << 20);
  reader.use_stock(stock);
  auto give = [&](std::size_t capacity) {
    std::string given;
    given.reserve(capacity);
    const char* storage = given.data();
    stock->give(std::move(given));
    return storage;
  };
  auto next_text = [&](std::string_view line) {
    auto fed = reader.feed(line);
    EXPECT_TRUE(fed.outcome && std::holds_alternative<line::Line>(*fed.outcome));
    return std::get<line::Line>(std::move(*fed.outcome)).text;
  };
  const std::string record = R"({"k":"a short record of forty bytes...."})";
  const char* fitting = give(record.size() + line::kParsePadding + 10);
  std::string text = next_text(record + "\n");
  EXPECT_EQ(text, record);
  EXPECT_EQ(text.data(), fitting);
  // Storage much larger than the line is not spent on it (a slow subscriber
  // may hold the line a long time).
  give(line::kStockCapacity);
  text = next_text(record + "\n");
  EXPECT_EQ(text, record);
  EXPECT_LT(text.capacity(), 2 * (record.size() + line::kParsePadding));
  std::vector<std::string> left;
  stock->take_all(left);
  EXPECT_TRUE(left.empty());

  // Too large a storage is not kept, nor more than the stock's number of texts.
  std::string big;
  big.reserve(line::kStockCapacity + 1);
  stock->give(std::move(big));
  for (std::size_t i = 0; i < line::kStockTexts + 3; ++i) {
    std::string t = "spent";
    t.reserve(100);
    stock->give(std::move(t));
  }
  stock->take_all(left);
  ASSERT_EQ(left.size(), line::kStockTexts);
  for (const std::string& t : left) {
    EXPECT_TRUE(t.empty());
    EXPECT_GE(t.capacity(), 100u);
    EXPECT_LE(t.capacity(), line::kStockCapacity);
  }
}

TEST(LineFraming, ALongRecordHandsItsStorageOverAndTheBufferShrinks) {
  line::LineReader reader(1 << 20);
  const std::string big(200'000, 'q');
  reader.begin();
  std::string rest = big + "\n";
  std::optional<line::ReadOutcome> got;
  while (!got) {
    auto fed = reader.feed(std::string_view(rest).substr(0, line::kReadChunk));
    rest.erase(0, fed.consumed);
    got = std::move(fed.outcome);
  }
  ASSERT_TRUE(std::holds_alternative<line::Line>(*got));
  EXPECT_EQ(std::get<line::Line>(*got).text.size(), big.size());
  EXPECT_GE(reader.max_capacity(), big.size());
  reader.begin();
  EXPECT_LE(reader.buffer().capacity(), line::kKeepCapacity);
}

TEST(LineFraming, TrimsUnicodeSpace) {
  EXPECT_EQ(line::trim_space(" \t\xC2\xA0" "x y\xE3\x80\x80\r"), "x y");
  EXPECT_EQ(line::trim_space_end("  a  "), "  a");
  EXPECT_EQ(line::trim_space("\xE2\x80\x8B"), "\xE2\x80\x8B");  // zero-width space is not white space
}

TEST(LineFraming, ReadLineFromAPipeDeliversRecordsThenEof) {
  boost::asio::io_context io;
  auto pipe = child_test::make_pipe();
  std::thread writer([w = std::move(pipe.write)]() mutable {
    for (int i = 0; i < 1000; ++i) child_test::write_all(w, "{\"n\":" + std::to_string(i) + "}\r\n");
  });
  boost::asio::posix::stream_descriptor rd(io, pipe.read.release());
  auto fut = boost::asio::co_spawn(
      io,
      [&rd]() -> boost::asio::awaitable<std::vector<std::string>> {
        line::LineReader reader(64);
        std::vector<std::string> lines;
        for (;;) {
          line::ReadOutcome o = co_await line::read_line(reader, rd);
          if (auto* l = std::get_if<line::Line>(&o)) {
            lines.push_back(std::move(l->text));
            continue;
          }
          break;
        }
        co_return lines;
      },
      boost::asio::use_future);
  io.run();
  writer.join();
  auto lines = fut.get();
  ASSERT_EQ(lines.size(), 1000u);
  EXPECT_EQ(lines[0], "{\"n\":0}");
  EXPECT_EQ(lines[999], "{\"n\":999}");
}

// A pipe whose read end does not block, holding `bytes` (its writer closed).
struct HeldPipe {
  child::Fd read;
};
HeldPipe held_pipe(std::string_view bytes) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  child::Fd rd(fds[0]);
  child::Fd wr(fds[1]);
  if (::fcntl(wr.get(), F_SETPIPE_SZ, 1 << 20) < static_cast<int>(bytes.size())) std::abort();
  child_test::write_all(wr, bytes);
  if (::fcntl(rd.get(), F_SETFL, O_NONBLOCK) != 0) std::abort();
  return {std::move(rd)};
}

// The first read of a pump: a whole chunk into the read buffer.
void first_read(line::LineReader& reader, int fd, std::size_t want) {
  const ssize_t n = ::read(fd, reader.read_space(), want);
  ASSERT_EQ(n, static_cast<ssize_t>(want));
  reader.filled(static_cast<std::size_t>(n));
}

TEST(LineFraming, ReadNowGoesOnAcrossChunksWhileTheWriterIsAhead) {
  // Lines of many lengths; the first chunk ends in the CR of a CR LF, and
  // lines run across every later chunk boundary.
  std::vector<std::string> want;
  std::string stream;
  for (int i = 0; stream.size() < line::kReadChunk - 200; ++i) {
    want.push_back("{\"n\":" + std::to_string(i) + ",\"p\":\"" + std::string(static_cast<std::size_t>(i * 37 % 300), 'x') + "\"}");
    stream += want.back() + "\n";
  }
  const std::size_t fill = line::kReadChunk - stream.size() - 1;  // the length of the line whose CR is the chunk's last byte
  want.push_back(std::string(fill - 2, 'c') + "\xC3\xA9");
  stream += want.back() + "\r";
  ASSERT_EQ(stream.size(), line::kReadChunk);
  stream += "\n";
  for (int i = 0; stream.size() < 3 * line::kReadChunk + 500; ++i) {
    want.push_back(std::string(static_cast<std::size_t>(1 + i * 53 % 2000), static_cast<char>('a' + i % 26)));
    stream += want.back() + "\n";
  }
  HeldPipe pipe = held_pipe(stream);
  line::LineReader reader(1 << 20);
  first_read(reader, pipe.read.get(), line::kReadChunk);
  std::vector<std::string> got;
  int reads_now = 0;
  for (;;) {
    while (auto next = reader.next_buffered()) {
      ASSERT_TRUE(std::holds_alternative<line::Line>(*next));
      got.push_back(std::get<line::Line>(std::move(*next)).text);
    }
    if (!reader.read_now(pipe.read.get())) break;
    ++reads_now;
  }
  EXPECT_EQ(got, want);
  EXPECT_GE(reads_now, 3);
  EXPECT_TRUE(reader.unread().empty());
}

TEST(LineFraming, ReadNowWaitsForNothing) {
  // After a read that did not fill the buffer the writer is not ahead: no read.
  {
    HeldPipe pipe = held_pipe("{\"a\":1}\n{\"b\"");
    line::LineReader reader(1 << 20);
    first_read(reader, pipe.read.get(), 8);
    EXPECT_FALSE(reader.read_now(pipe.read.get()));
    EXPECT_EQ(reader.unread(), "{\"a\":1}\n");
    char rest[16];
    EXPECT_EQ(::read(pipe.read.get(), rest, sizeof rest), 4);  // still in the pipe
  }
  // An empty pipe, and its end: nothing read, the unread bytes kept for read_line.
  for (const bool closed : {false, true}) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    child::Fd rd(fds[0]);
    child::Fd wr(fds[1]);
    const std::string chunk = std::string(line::kReadChunk - 3, 'z') + "\nab";
    child_test::write_all(wr, chunk);
    if (closed) wr.reset();
    line::LineReader reader(1 << 20);
    first_read(reader, rd.get(), line::kReadChunk);
    ASSERT_TRUE(reader.next_buffered());
    EXPECT_FALSE(reader.read_now(rd.get())) << closed;
    EXPECT_EQ(reader.unread(), "ab") << closed;
  }
}

TEST(LineFraming, ALineAsLongAsTheReadBufferIsLeftToReadLine) {
  const std::string big(line::kReadChunk, 'q');
  HeldPipe pipe = held_pipe(big + "\n{}\n");
  line::LineReader reader(1 << 20);
  first_read(reader, pipe.read.get(), line::kReadChunk);
  EXPECT_FALSE(reader.next_buffered());
  EXPECT_FALSE(reader.read_now(pipe.read.get()));  // no room after it
  EXPECT_EQ(reader.unread().size(), line::kReadChunk);
  boost::asio::io_context io;
  boost::asio::posix::stream_descriptor rd(io, pipe.read.release());
  auto fut = boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> lines;
        for (;;) {
          line::ReadOutcome o = co_await line::read_line(reader, rd);
          auto* l = std::get_if<line::Line>(&o);
          if (l == nullptr) break;
          lines.push_back(std::move(l->text));
        }
        co_return lines;
      },
      boost::asio::use_future);
  io.run();
  EXPECT_EQ(fut.get(), (std::vector<std::string>{big, "{}"}));
}

}  // namespace
