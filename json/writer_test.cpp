/*
 * Checks the text that the json number formatter, the quoting function and the compact and pretty
 * writers produce. Smaller pieces are compared with literal text or a slow reference, and the
 * plain string sink's output then serves as the yardstick for the buffer sink, which takes another
 * path to the same bytes. A third kind of sink refuses bytes past a budget, to show that a writer
 * stops calling its sink after the first refusal. Long texts, paddings and nesting depths are
 * chosen to move tokens across the edges of words, runs and blocks.
 */
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>

namespace {

// Runs one value through a fresh compact writer. A writer that is not ok marks the test as failed,
// but the text so far is still returned for the caller's comparison.
std::string write_value(const json::Value& v) {
  std::string out;
  json::StringSink sink(out);
  json::Writer w(sink);
  w.value(v);
  EXPECT_TRUE(w.ok());
  return out;
}

struct DoubleCase {
  double value;
  const char* text;
};

TEST(FormatDouble, LaysOutShortestDigits) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const DoubleCase cases[] = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {2.5, "2.5"},
      {-2.5, "-2.5"},
      {10.0, "10.0"},
      {0.1, "0.1"},
      {0.001234, "0.001234"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1234567890123456.7, "1234567890123456.8"},
      {1.234e33, "1.234e33"},
      {-1.234e33, "-1.234e33"},
      {0.30000000000000004, "0.30000000000000004"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {kInf, "null"},
      {-kInf, "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  // Comparing text rather than numbers is what tells -0.0 from 0.0 and 1.0 from a bare 1.
  for (const auto& c : cases) EXPECT_EQ(json::format_double(c.value).view(), c.text) << c.text;
}

// Any finite double must read back bit for bit and look like a float, not an integer.
TEST(FormatDouble, RandomBitPatternsReadBack) {
  // The fixed seed makes each run test the same sequence, so a failure can be repeated.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200000; ++i) {
    const double d = std::bit_cast<double>(rng());
    // Patterns with all eleven exponent bits set are infinities or NaN, about one in 2048, and do
    // not read back from null.
    if (!std::isfinite(d)) continue;
    // Naming the result keeps it alive for as long as the view taken from it is read.
    const json::NumberText held = json::format_double(d);
    const std::string_view text = held.view();
    ASSERT_NE(text.find_first_of(".e"), std::string_view::npos) << text;
    double back = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(ec, std::errc()) << text;
    // from_chars stops quietly at the first character it cannot use, so the end pointer must be
    // checked to rule out trailing text.
    ASSERT_EQ(ptr, text.data() + text.size()) << text;
    // Bits are compared because == would accept 0.0 where -0.0 was written.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(d)) << text;
  }
}

TEST(Quote, EscapesOnlyWhatJsonRequires) {
  const struct {
    // A std::string, not a C string, so that the row starting with a zero byte keeps its length of
    // 3.
    std::string in;
    const char* out;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"q\"b\\t\t\x01\xc3\xa9", R"("q\"b\\t\t\u0001é")"},
      {"\b\f\n\r", R"("\b\f\n\r")"},
      {std::string("\0\x1f\x0b", 3), R"("\u0000\u001f\u000b")"},
      {"/\x7f", "\"/\x7f\""},
      {"\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"\"\"\"", R"("\"\"\"")"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::quote(c.in), c.out) << c.out;
}

TEST(Quote, EveryControlByteHasAnEscape) {
  for (int b = 0; b < 0x20; ++b) {
    const std::string q = json::quote(std::string(1, static_cast<char>(b)));
    // Index 0 is the opening quote, so an escape has to begin at index 1.
    ASSERT_EQ(q[1], '\\') << b;
  }
  for (int b = 0x20; b < 0x100; ++b) {
    // These two take a backslash and would give four bytes instead of three.
    if (b == '"' || b == '\\') continue;
    // Three bytes are the two quotes and the byte itself. This also holds for 0x80 to 0xff, which
    // are not valid UTF-8 on their own and still pass through.
    ASSERT_EQ(json::quote(std::string(1, static_cast<char>(b))).size(), 3u) << b;
  }
}

// Clean words are skipped eight bytes at a time; a byte that needs escaping must
// be found at any offset, next to neighbours that differ from it by one bit.
TEST(Quote, FindsEscapesAtEveryOffsetOfLongTexts) {
  // The reference works one byte at a time with no skipping, so any difference from it points at
  // the word-wise search.
  auto slow = [](std::string_view s) {
    std::string out = "\"";
    // The unsigned type matters: as a negative char, a byte from 0x80 up would pass the test below
    // 0x20 and be escaped.
    for (unsigned char c : s) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '\n') {
        out += "\\n";
      } else if (c < 0x20) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += c == '\t' ? "\\t" : c == '\b' ? "\\b" : c == '\f' ? "\\f" : c == '\r' ? "\\r" : buf;
      } else {
        out += static_cast<char>(c);
      }
    }
    return out + "\"";
  };
  // Near misses surround the bytes that need escapes: '#' is '"' with one bit changed, ']' is '\\'
  // with one bit changed, and 0xa2 and 0xdc are the same two with the high bit set. Space is the
  // first byte above the control range, 0x1f the last one in it.
  const char specials[] = {'"', '\\', '\x1f', '\0', '\n', ' ', '!', '#', '[', ']', '\x7f', '\x80', '\xa2', '\xdc', '\xff'};
  // One filler is plain ASCII and the other has its high bit set, so the special byte is tried
  // among both kinds of neighbour.
  for (char fill : {'a', '\xc3'}) {
    // Lengths up to 24 cover three whole words as well as each leftover tail of one to seven
    // bytes.
    for (std::size_t len = 1; len <= 24; ++len) {
      for (std::size_t at = 0; at < len; ++at) {
        for (char special : specials) {
          std::string s(len, fill);
          s[at] = special;
          ASSERT_EQ(json::quote(s), slow(s)) << len << " " << at << " " << int(special);
        }
      }
    }
  }
}

TEST(Writer, PlacesCommasAndColonsAcrossNesting) {
  std::string out;
  json::StringSink sink(out);
  json::Writer w(sink);
  w.begin_object();
  w.key("a");
  w.begin_array();
  w.u64(18446744073709551615ull);
  // The lowest value is built by subtraction because 9223372036854775808 does not fit in a signed
  // literal.
  w.i64(-9223372036854775807ll - 1);
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  // Raw text is copied as it stands, inner spaces included, yet counts as one array element and
  // gets commas like the others.
  w.raw(R"({ "x" : 1 })");
  w.null();
  w.end_array();
  w.key("k\"ey");
  w.boolean(false);
  w.key("f");
  w.f64(std::nan(""));
  w.key("s");
  w.string("v");
  w.end_object();
  EXPECT_EQ(out, R"({"a":[18446744073709551615,-9223372036854775808,{},[],{ "x" : 1 },null],"k\"ey":false,"f":null,"s":"v"})");
}

TEST(Writer, ValueKeepsInsertionOrderAndNumberKinds) {
  json::Object payload;
  payload["b"] = 1;
  payload["a"] = json::Array{2.5, std::int64_t{10}, std::uint64_t{10}, -3, 1.0, nullptr, true, "x\ty"};
  // Assigning to an existing key replaces its value but keeps its place, so "b" is still expected
  // before "a".
  payload["b"] = json::Object{{"z", std::numeric_limits<double>::infinity()}};
  EXPECT_EQ(write_value(payload), R"({"b":{"z":null},"a":[2.5,10,10,-3,1.0,null,true,"x\ty"]})");
}

// Refuses once `budget` bytes have been taken.
template <class Result>
struct BudgetSink {
  std::string taken;
  std::size_t budget;
  int calls_after_refusal = 0;
  bool refused = false;
  Result write(std::string_view bytes) {
    // The refusing call itself is not counted, since the flag is set further down. Any count above
    // zero therefore means the writer came back after being refused.
    if (refused) ++calls_after_refusal;
    // A write that does not fit is refused whole: with a budget of 5 and 3 bytes taken, another 3
    // bytes leave the total at 3.
    if (taken.size() + bytes.size() > budget) {
      refused = true;
      // The sink reports refusal in one of two ways, false or a count shorter than what was
      // offered, and the writer has to understand both.
      if constexpr (std::is_same_v<Result, bool>) return false;
      else return 0;
    }
    taken.append(bytes);
    if constexpr (std::is_same_v<Result, bool>) return true;
    else return bytes.size();
  }
};

// The whole document is 138 bytes, so each budget runs out inside it: before the first byte, near
// the first key, within the long string, or just after it. The key and string written afterwards
// must not reach the sink either.
template <class Result>
void check_refusal_stops_writing() {
  json::Value v = json::Object{{"long", std::string(100, 'x')}, {"list", json::Array{1, 2, 3}}, {"more", "yz"}};
  for (std::size_t budget : {0u, 5u, 40u, 110u}) {
    BudgetSink<Result> sink{{}, budget};
    json::Writer w(sink);
    w.value(v);
    w.key("after");
    w.string("refusal");
    EXPECT_FALSE(w.ok()) << budget;
    EXPECT_FALSE(w.status().has_value()) << budget;
    EXPECT_EQ(sink.calls_after_refusal, 0) << budget;
    EXPECT_LE(sink.taken.size(), budget);
  }
}

TEST(Writer, StopsAtTheFirstRefusalOfABoolSink) { check_refusal_stops_writing<bool>(); }
TEST(Writer, StopsAtTheFirstShortCountOfACountingSink) { check_refusal_stops_writing<std::size_t>(); }

// `v` behind a string of `pad` bytes, then a raw text and an object with an
// escaped key, through a plain sink (one write per token) and through a lent
// buffer that starts at its smallest size after what its string held.
void expect_lent_buffer_matches_plain(const json::Value& v, std::size_t pad) {
  // Both writers run the same calls, so any difference in the result comes from the sink path.
  const auto write = [&](auto& w) {
    w.begin_array();
    w.string(std::string(pad, 'p'));
    w.value(v);
    w.raw(R"({"raw":[1]})");
    w.begin_object();
    w.key("k\"\n");
    w.i64(-1);
    w.end_object();
    w.end_array();
  };
  std::string plain;
  json::StringSink plain_sink(plain);
  json::Writer plain_writer(plain_sink);
  write(plain_writer);

  std::string in_place = "kept:";
  {
    // The inner scope destroys writer and sink before in_place is compared, so the check sees the
    // string as the sink finally leaves it.
    json::StringBufferSink sink(in_place, 1);
    json::Writer writer(sink);
    write(writer);
    EXPECT_TRUE(writer.ok());
  }
  // The 5 is the length of "kept:". Sizes are asserted first, and the next check uses == inside
  // EXPECT_TRUE so that a mismatch does not print megabytes of text.
  ASSERT_EQ(in_place.size(), 5 + plain.size()) << pad;
  EXPECT_TRUE(in_place == "kept:" + plain) << pad;
}

// The compact writer's in-place path writes what the plain path writes: every
// decimal width of both integer kinds, keys and strings clean and escaped at
// every offset of the lent buffer's first run and its blocks, texts longer
// than a block, and escapes on either side of a block's end.
TEST(Writer, LentBufferWritesWhatThePlainSinkGets) {
  json::Array numbers{std::uint64_t{0}, std::int64_t{0}, std::numeric_limits<std::uint64_t>::max(),
                      std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()};
  std::uint64_t low = 1;  // 10^(digits - 1)
  for (int digits = 1; digits <= 20; ++digits) {
    // Each round adds the smallest and largest number of that many digits, such as 100 and 999 for
    // three. The largest 20-digit number would overflow, so the type's maximum stands in.
    const std::uint64_t high = digits == 20 ? std::numeric_limits<std::uint64_t>::max() : low * 10 - 1;
    numbers.emplace_back(low);
    numbers.emplace_back(high);
    // 10^18, with 19 digits, still fits a signed 64-bit integer but 10^19 does not. The nines stop
    // one step earlier, as nineteen of them are already too large.
    if (digits <= 19) {
      numbers.emplace_back(static_cast<std::int64_t>(low));
      numbers.emplace_back(-static_cast<std::int64_t>(low));
      if (digits <= 18) numbers.emplace_back(-static_cast<std::int64_t>(high));
    }
    // Another multiplication after the last round would wrap around.
    if (digits < 20) low *= 10;
  }
  std::string every_17th(600, 'e');
  // Since 17 leaves 1 when divided by 4, successive positions take the four special bytes in turn.
  for (std::size_t i = 0; i < every_17th.size(); i += 17) every_17th[i] = "\"\\\n\x01"[i % 4];
  const std::string texts[] = {"",
                               "a",
                               "thirty-one bytes of a clean key",
                               std::string(300, 'x'),
                               "\"",
                               "\\",
                               "\n\t\b\f\r\x01\x1f",
                               "a\"b",
                               std::string(40, 'y') + "\x7f\x80\xff\n",
                               every_17th};
  json::Object small{{"numbers", numbers}, {"doubles", json::Array{0.5, -0.0, 1e300, std::nan("")}},
                     {"flags", json::Array{true, false, nullptr, json::Object(), json::Array()}}};
  json::Array strings;
  for (const std::string& t : texts) {
    // Each text serves as key and as value, since the two may be written by different code.
    small.emplace(t, t);
    strings.emplace_back(t);
  }
  small.emplace("strings", strings);
  // A text just past the first run, and one of many tokens, at every offset.
  const json::Value tiny = json::Array{7, "x\n"};
  // Growing the pad by one byte moves each later token along by one, so token starts, escapes and
  // ends all get their turn at a boundary.
  for (std::size_t pad = 0; pad <= 300; ++pad) {
    expect_lent_buffer_matches_plain(tiny, pad);
    expect_lent_buffer_matches_plain(small, pad);
  }

  // Blocks grow from 64 KiB to 1 MiB; longer tokens get a block of their own.
  std::string spaced(70'000, 's');
  for (std::size_t i = 0; i < spaced.size(); i += 997) spaced[i] = '\n';
  std::string long_escaped(1'500'000, 'l');
  for (std::size_t i = 0; i < long_escaped.size(); i += 100'000) long_escaped[i] = '"';
  // At 1.5 million bytes the clean and the escaped text both exceed the largest block; the
  // 70,000-byte one exceeds only the smallest.
  json::Array big{small, spaced, std::string(1'500'000, 'c'), long_escaped, small};
  big.emplace_back(json::Object{{spaced, 1}, {std::string(1'200'000, 'K'), spaced}});
  for (std::size_t i = 0; i < 2000; ++i) big.emplace_back(std::string(i % 700, 'r'));
  // The last two pads end on either side of 64 KiB, which is 65,536 bytes.
  for (const std::size_t pad : {0u, 1u, 251u, 65'000u, 65'600u}) expect_lent_buffer_matches_plain(big, pad);
}

TEST(PrettyWriter, TwoSpaceIndentationWithoutTrailingNewline) {
  json::Object inner;
  inner["k"] = "line\nbreak";
  inner["empty"] = json::Object();
  json::Object root;
  root["a"] = 1;
  root["list"] = json::Array{json::Value(true), json::Value(nullptr), json::Value(-2), json::Value(2.5), json::Value(inner),
                             json::Value(json::Array())};
  root["o"] = json::Object();
  EXPECT_EQ(json::pretty(json::Value(root)),
            "{\n"
            "  \"a\": 1,\n"
            "  \"list\": [\n"
            "    true,\n"
            "    null,\n"
            "    -2,\n"
            "    2.5,\n"
            "    {\n"
            "      \"k\": \"line\\nbreak\",\n"
            "      \"empty\": {}\n"
            "    },\n"
            "    []\n"
            "  ],\n"
            "  \"o\": {}\n"
            "}");
  // Empty containers stay on one line, and a lone scalar gets neither indentation nor a newline.
  EXPECT_EQ(json::pretty(json::Value(json::Object())), "{}");
  EXPECT_EQ(json::pretty(json::Value("x")), "\"x\"");
}

TEST(PrettyWriter, LongAndEscapedTokensAndDeepNesting) {
  // Keys and strings past the short-token path, and indentation past the
  // prepared run of spaces, are written the same way.
  const std::string long_text(300, 'x');
  json::Value v = json::Object{{long_text + "\"", long_text}};
  // Each round wraps the value once more, which puts the object at depth 80, 160 spaces in, and
  // its key at 162.
  for (int i = 0; i < 80; ++i) v = json::Array{v};
  const std::string out = json::pretty(v);
  std::string expected;
  for (int i = 0; i < 80; ++i) expected += std::string(2 * i, ' ') + "[\n";
  expected += std::string(160, ' ') + "{\n" + std::string(162, ' ') + "\"" + long_text + "\\\"\": \"" + long_text + "\"\n" +
              std::string(160, ' ') + "}";
  // The newline goes before each closing bracket, so the expected text ends without one.
  for (int i = 79; i >= 0; --i) expected += "\n" + std::string(2 * i, ' ') + "]";
  EXPECT_EQ(out, expected);
}

// The buffer sink's in-place path writes exactly what the plain sink gets,
// across integer lengths, escapes, long tokens, deep indentation and growth
// from a tiny first size; it appends after what the string held.
TEST(PrettyWriter, BufferSinkWritesWhatThePlainSinkGets) {
  json::Array numbers;
  // The values lie around 8 and 16 digits, with the last number of one length next to the first of
  // a longer one.
  for (const std::uint64_t u : {0ull, 7ull, 10ull, 99999999ull, 100000000ull, 123456789ull, 9999999999999999ull,
                                10000000000000000ull, 10000000000000001ull, 12345678901234567890ull,
                                18446744073709551615ull})
    numbers.emplace_back(u);
  for (const std::int64_t i : {std::int64_t{-1}, std::int64_t{-100000000}, std::int64_t{-1234567890123456789},
                               std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()})
    numbers.emplace_back(i);
  json::Value v = json::Object{{"numbers", numbers},
                               {"escaped \"key\"\n", "tab\there"},
                               {std::string(200, 'k'), std::string(500, 's')},
                               {"short", "0123456789abcdef0"},
                               {"empty", json::Object()}};
  // Placing "n" after the nested object makes the writer return to each outer indentation and go
  // on there.
  for (int i = 0; i < 40; ++i) v = json::Object{{"level", v}, {"n", i}};
  std::string plain;
  json::StringSink plain_sink(plain);
  json::PrettyWriter plain_writer(plain_sink);
  plain_writer.value(v);

  std::string in_place = "kept:";
  {
    json::StringBufferSink sink(in_place, 1);
    json::PrettyWriter writer(sink);
    writer.value(v);
  }
  EXPECT_EQ(in_place, "kept:" + plain);
  EXPECT_EQ(json::pretty(v), plain);

  // The two paths could agree on the same wrong digits, so the numbers are also checked against
  // literal text.
  std::string compact;
  json::StringSink compact_sink(compact);
  json::Writer compact_writer(compact_sink);
  compact_writer.value(json::Value(numbers));
  EXPECT_EQ(compact,
            "[0,7,10,99999999,100000000,123456789,9999999999999999,10000000000000000,10000000000000001,"
            "12345678901234567890,18446744073709551615,-1,-100000000,-1234567890123456789,"
            "-9223372036854775808,9223372036854775807]");
}

// A byte that needs an escape is found at every offset of texts around the
// block sizes of the clean-text check; bytes from 0x7f up stand as they are.
TEST(PrettyWriter, FindsEscapesAtEveryOffsetOfMidLengthTexts) {
  for (std::size_t len = 1; len <= 40; ++len) {
    for (std::size_t at = 0; at < len; ++at) {
      for (const char c : {'"', '\\', '\n', '\x1f', '\x01', '\x7f', '\x80', '\xff', ' '}) {
        std::string text(len, 'a');
        text[at] = c;
        // A lone string printed prettily has no layout around it and must equal quote's result;
        // the next check repeats this for keys.
        EXPECT_EQ(json::pretty(json::Value(text)), json::quote(text)) << len << " " << at << " " << int(c);
        EXPECT_EQ(json::pretty(json::Value(json::Object{{text, 1}})), "{\n  " + json::quote(text) + ": 1\n}")
            << len << " " << at << " " << int(c);
      }
    }
  }
}

}  // namespace
