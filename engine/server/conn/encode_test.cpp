/*
 * Tests the plain and the capped envelope encoders, the byte sink under the capped one, and the
 * texts for refused and logged hydrates. The plain encoder serves as the yardstick: its output
 * gives the expected bytes, and its length gives the caps to try and the excess to expect. Pages
 * come from two builders, one mixing raw records with values that need encoding, the other all
 * raw, because the buffer is sized ahead for raw text alone. Tests that expect a warning swap in a
 * capturing log for their scope and put the earlier sink back.
 */
#include "engine/server/conn/encode.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "engine/enginelog/enginelog.hpp"

namespace encode_test {
namespace {

using namespace std::chrono_literals;

struct Capture : enginelog::LineSink {
  std::vector<std::string> lines;
  bool write_line(std::string_view line) override {
    lines.emplace_back(line);
    return true;
  }
};

// Installs a capturing engine log for the life of the test.
class LogCapture {
 public:
  // The member order matters: capture_ is declared first, so it is built before previous_ is
  // initialised by installing it. What install gives back is the sink that was active until then,
  // and the destructor reinstates it.
  LogCapture() : capture_(std::make_shared<Capture>()), previous_(enginelog::install(capture_)) {}
  ~LogCapture() { enginelog::install(previous_); }
  const std::vector<std::string>& lines() const { return capture_->lines; }

 private:
  std::shared_ptr<Capture> capture_;
  std::shared_ptr<enginelog::LineSink> previous_;
};

// Gives two records per count, so 50 means 100. The raw one has a space after its comma, which
// would vanish if its text were parsed and written anew. The other holds a quote and a control
// byte to escape, and since the length estimate counts only a comma for it, the buffer has to grow
// while writing.
protocol::ServerMsg big_hydrate(std::size_t records) {
  protocol::Hydrated h{.session_id = "s1", .skipped = 1, .elided = 2, .window_start = 3, .corr = "c7"};
  for (std::size_t i = 0; i < records; ++i) {
    h.records.push_back(protocol::RawRecord{R"({"type":"user", "text":"tab\there é"})"});
    h.records.push_back(json::Value(json::Object{{"i", i}, {"f", 0.25}, {"s", "q\"\x01"}}));
  }
  return h;
}

// A failed encoding is recorded as a test failure and then gives an empty string, so the calling
// test goes on instead of reading an empty optional.
std::string plain(std::string_view agent, const protocol::ServerMsg& msg) {
  auto text = server::encode_envelope(agent, msg);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

TEST(EncodeEnvelope, PlainEncoderWritesTheEnvelope) {
  EXPECT_EQ(server::encode_envelope(std::nullopt, protocol::Pong{}), R"({"v":2,"msg":{"type":"pong"}})");
  EXPECT_EQ(server::encode_envelope("a1", protocol::StoreChanged{.revision = 3}),
            R"({"v":2,"agentId":"a1","msg":{"type":"storeChanged","revision":3}})");
}

TEST(EncodeEnvelopeCapped, SameBytesAsPlainWhenTheFrameFits) {
  // Only the hydrate gets a length estimate. For the other two it is zero, so their buffers start
  // unsized and grow as they are written.
  const protocol::ServerMsg msgs[] = {
      protocol::Pong{},
      big_hydrate(50),
      protocol::Event{std::make_shared<const json::Value>(json::Object{{"b", 1}, {"a", "x\ny"}})},
  };
  for (const auto& msg : msgs) {
    const std::string expected = plain("agent-1", msg);
    // The second cap is the frame's exact length: the sink is over only when the count is greater
    // than the cap, so equality must still give a frame.
    for (std::uint64_t cap : {server::kHydrateFrameCap, std::uint64_t{expected.size()}}) {
      const auto frame = protocol::encode_envelope_capped("agent-1", msg, cap);
      ASSERT_TRUE(std::holds_alternative<server::capped::Frame>(frame)) << cap;
      EXPECT_EQ(std::get<server::capped::Frame>(frame).text, expected);
    }
  }
}

TEST(EncodeEnvelopeCapped, TooLargeTellsTheWholeExcess) {
  const auto msg = big_hydrate(200);
  const std::uint64_t len = plain("a", msg).size();
  // The sink goes on counting after it drops its buffer, so the excess covers the whole frame and
  // not just the write that crossed. With cap 0 the first byte already crosses, and the excess is
  // the full length.
  const struct {
    std::uint64_t cap;
    std::uint64_t over;
  } cases[] = {{len - 1, 1}, {0, len}, {1000, len - 1000}, {1, len - 1}};
  for (const auto& c : cases) {
    const auto frame = protocol::encode_envelope_capped("a", msg, c.cap);
    ASSERT_TRUE(std::holds_alternative<server::capped::TooLarge>(frame)) << c.cap;
    EXPECT_EQ(std::get<server::capped::TooLarge>(frame).bytes_over, c.over) << c.cap;
  }
}

TEST(EncodeEnvelopeCapped, InvalidUtf8FrameFailsWithWarning) {
  LogCapture log;
  protocol::Hydrated h;
  // 0xC3 opens a two-byte sequence, but "(" cannot continue it. The cap of 1000 leaves ample room,
  // which matters because size is judged before UTF-8: a frame over its cap would come back as
  // TooLarge.
  h.records.push_back(protocol::RawRecord{"\"bad \xc3(\""});
  EXPECT_TRUE(std::holds_alternative<server::capped::Failed>(protocol::encode_envelope_capped("a", h, 1000)));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(std::regex_match(log.lines()[0], std::regex(R"(\[vantory\] \S+ WARN corrald\.encode_failed err=.+)")))
      << log.lines()[0];
}

TEST(EncodeEnvelopeCapped, FrameMustBeUtf8) {
  const struct {
    const char* name;
    std::string text;  // inside a raw record's string
    bool valid;
  } cases[] = {
      {"two, three and four bytes", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
      {"last code point", "\xf4\x8f\xbf\xbf", true},
      {"past the last code point", "\xf4\x90\x80\x80", false},
      {"overlong slash", "\xc0\xaf", false},
      {"overlong three bytes", "\xe0\x80\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"lone continuation", "\x80", false},
      {"cut sequence", "\xe2\x82", false},
      // Far into a long clean run, where a validator steps in blocks.
      {"bad byte after a long run", std::string(1000, 'a') + "\xff" + std::string(37, 'b'), false},
      {"good after a long run", std::string(1000, 'a') + "\xc3\xa9" + std::string(37, 'b'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    protocol::Hydrated h;
    // A raw record carries the bytes into the frame unaltered. The closing quote then follows
    // directly, so the cut sequence is ended by an ASCII byte, not by the end of the frame.
    h.records.push_back(protocol::RawRecord{"{\"s\":\"" + c.text + "\"}"});
    const auto frame = protocol::encode_envelope_capped("a", h, server::kHydrateFrameCap);
    EXPECT_EQ(std::holds_alternative<server::capped::Frame>(frame), c.valid);
    EXPECT_EQ(std::holds_alternative<server::capped::Failed>(frame), !c.valid);
  }
}

// A page of raw records of 0.2 to 8 KiB, as the hydrate reader gives them.
protocol::Hydrated raw_page(std::size_t bytes) {
  // The quote and the newline in these ids take more room once escaped, which the estimate must
  // allow for at six bytes per byte.
  protocol::Hydrated h{.session_id = "s\"1", .skipped = 4, .elided = 5, .window_start = 6, .corr = "c\n8"};
  std::size_t total = 0;
  // The total counts record text only, without commas or envelope, so the frame is longer than
  // `bytes`. Zero gives a page with no records, and 1 gives a single record.
  for (std::size_t i = 0; total < bytes; ++i) {
    // The filler length varies with i: 200 for 0, 1197 for 1, 8176 for 8, then back to 1173 for 9.
    std::string text = R"({"i":)" + std::to_string(i) + R"(, "t":"é\n)" + std::string(200 + (i * 997) % 8000, 'x') + "\"}";
    total += text.size();
    h.records.push_back(protocol::RawRecord{std::move(text)});
  }
  return h;
}

TEST(EncodeEnvelopeCapped, RawPageIsWrittenIntoOneBuffer) {
  // Sized once for the records it carries: no regrowth, so little slack.
  for (std::size_t bytes : {0u, 1u, 300'000u, 4u << 20}) {
    const protocol::ServerMsg msg = raw_page(bytes);
    const std::string expected = plain("agent-\x01", msg);
    const auto frame = protocol::encode_envelope_capped("agent-\x01", msg, server::kHydrateFrameCap);
    ASSERT_TRUE(std::holds_alternative<server::capped::Frame>(frame)) << bytes;
    const std::string& text = std::get<server::capped::Frame>(frame).text;
    EXPECT_EQ(text, expected) << bytes;
    // The estimate adds 256 bytes, six for each of the 13 id bytes (78) and one per record, 334
    // plus the record count, which stays within this limit. Doubling could leave far more unused
    // on a large page.
    EXPECT_LE(text.capacity(), text.size() + 512 + 3 * std::get<protocol::Hydrated>(msg).records.size()) << bytes;
  }
}

TEST(EncodeEnvelopeCapped, RawPageAtAndAroundTheCap) {
  // The buffer sized ahead still never passes the cap, and the excess is exact.
  const protocol::ServerMsg msg = raw_page(100'000);
  const std::uint64_t len = plain("a", msg).size();
  // Where the estimate is above the cap, reserve cuts it down to the cap, and the frame must still
  // fit in that.
  for (std::uint64_t cap : {len, len + 1, len + 10'000}) {
    const auto frame = protocol::encode_envelope_capped("a", msg, cap);
    ASSERT_TRUE(std::holds_alternative<server::capped::Frame>(frame)) << cap;
    EXPECT_LE(std::get<server::capped::Frame>(frame).text.capacity(), cap);
  }
  for (std::uint64_t cap : {len - 1, len / 2, std::uint64_t{0}}) {
    const auto frame = protocol::encode_envelope_capped("a", msg, cap);
    ASSERT_TRUE(std::holds_alternative<server::capped::TooLarge>(frame)) << cap;
    EXPECT_EQ(std::get<server::capped::TooLarge>(frame).bytes_over, len - cap);
  }
}

TEST(FrameCapWriter, KeepsUpToTheCapThenOnlyCounts) {
  server::FrameCapWriter w(10);
  EXPECT_EQ(w.write("abcdef"), 6u);
  EXPECT_EQ(w.write("ghij"), 4u);
  EXPECT_EQ(w.buffer(), "abcdefghij");
  EXPECT_FALSE(w.over_cap());

  EXPECT_EQ(w.write("k"), 1u);
  EXPECT_TRUE(w.over_cap());
  EXPECT_TRUE(w.buffer().empty());
  EXPECT_EQ(w.buffer().capacity(), std::string().capacity());  // storage given back

  EXPECT_EQ(w.write("xy"), 2u);
  EXPECT_EQ(w.write(""), 0u);
  EXPECT_TRUE(w.buffer().empty());
  EXPECT_EQ(w.written(), 13u);
}

// The crossing write is not split: 3 + 4 is over 5, so even the two bytes that had room are
// dropped, while all seven are counted.
TEST(FrameCapWriter, AWriteThatCrossesTheCapKeepsNothing) {
  server::FrameCapWriter w(5);
  w.write("abc");
  w.write("defg");
  EXPECT_TRUE(w.buffer().empty());
  EXPECT_EQ(w.written(), 7u);
}

TEST(FrameCapWriter, NeverReservesPastTheCap) {
  for (std::uint64_t cap : {1000u, 1024u, 4097u}) {
    server::FrameCapWriter w(cap);
    std::string expected;
    // Stops before a write would cross, so the buffer is never dropped. Doubling a capacity above
    // 500 would pass a cap of 1000; the writer must take the cap instead.
    while (w.written() + 7 <= cap) {
      w.write("1234567");
      expected += "1234567";
      ASSERT_LE(w.buffer().capacity(), cap);
    }
    EXPECT_EQ(w.buffer(), expected);
  }
}

TEST(FrameCapWriter, ReserveStopsAtTheCapAndKeepsTheBytes) {
  server::FrameCapWriter w(1000);
  w.write("abc");
  w.reserve(600);
  EXPECT_EQ(w.buffer(), "abc");
  EXPECT_GE(w.buffer().capacity(), 600u);
  EXPECT_LE(w.buffer().capacity(), 1000u);
  w.reserve(50);  // never shrinks
  EXPECT_GE(w.buffer().capacity(), 600u);
  w.reserve(1'000'000);
  // Exact equality holds because the bytes move into a fresh string reserved at the target;
  // growing in place could round up.
  EXPECT_EQ(w.buffer().capacity(), 1000u);
  w.write(std::string(997, 'x'));
  EXPECT_EQ(w.buffer().size(), 1000u);
  EXPECT_FALSE(w.over_cap());

  w.write("y");
  ASSERT_TRUE(w.over_cap());
  w.reserve(10);  // nothing once over the cap
  EXPECT_EQ(w.buffer().capacity(), std::string().capacity());
  EXPECT_EQ(w.written(), 1001u);
}

TEST(RefuseOversizeHydrate, ErrorMessageAndWarningCarryTheCorrelation) {
  LogCapture log;
  const auto msg = server::refuse_oversize_hydrate("agent-9", "corr-3", 123456789);
  // The raw string needs the x delimiter, since the message itself contains a parenthesis followed
  // by a quote.
  EXPECT_EQ(protocol::to_json(msg),
            R"x({"type":"error","code":"hydrateFailed","message":"history too large to send in one frame (corr=corr-3)"})x");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(std::regex_match(
      log.lines()[0],
      std::regex(R"(\[vantory\] \S+ WARN corrald\.hydrate_refused agent=agent-9 corr=corr-3 reason=frameCap bytes_over=123456789)")))
      << log.lines()[0];
}

TEST(HydrateText, SummaryFormatsTimesAndAbsentValues) {
  // `before` and `write` are left unset to show as "-", whereas an encode time of zero is a real
  // value and prints 0. The read time of 1234.567 ms rounds to 1234.57.
  server::HydrateTiming t{.agent = "a1",
                          .corr = "c1",
                          .records = 10,
                          .skipped = 1,
                          .elided = 2,
                          .window_start = 4096,
                          .read = 1234567us,
                          .prefix = 2s,
                          .parse = 500us,
                          .encode = 0ns,
                          .bytes = 777};
  EXPECT_EQ(server::hydrate_summary_text(t),
            "hydrate agent=a1 records=10 skipped=1 elided=2 window_start=4096 before=- read_ms=1234.57 "
            "prefix_ms=2000 parse_ms=0.5 encode_ms=0 write_ms=- bytes=777 corr=c1");

  t.before = 99;
  t.write = 1ns * 12'344'999;  // below the half: 12.34
  t.encode = 25us;             // a half: away from zero
  EXPECT_EQ(server::hydrate_summary_text(t),
            "hydrate agent=a1 records=10 skipped=1 elided=2 window_start=4096 before=99 read_ms=1234.57 "
            "prefix_ms=2000 parse_ms=0.5 encode_ms=0.03 write_ms=12.34 bytes=777 corr=c1");
}

TEST(HydrateText, FailureNamesTheErrorKindOrNoHome) {
  EXPECT_EQ(server::hydrate_failure_text("a1", "NotFound"), "hydrate_failed agent=a1 reason=NotFound");
  EXPECT_EQ(server::hydrate_failure_text("a1", std::nullopt), "hydrate_failed agent=a1 reason=noHome");
}

}  // namespace
}  // namespace encode_test
