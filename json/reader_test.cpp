#include "json/reader.hpp"

#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/monotonic_resource.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "json/record.hpp"
#include "json/writer.hpp"

namespace json {
namespace {

// A buffered value written out with its kinds visible: 5 (uint), -5 (sint),
// 5.0r (real), strings quoted with their raw bytes, objects with every member.
std::string show(const Buffered& v) {
  switch (v.kind()) {
    case Kind::null: return "null";
    case Kind::boolean: return v.as_bool() ? "true" : "false";
    case Kind::uint: return fmt::format("{}", v.as_uint());
    case Kind::sint: return fmt::format("{}", v.as_sint());
    case Kind::real: return fmt::format("{}r", v.as_real());
    case Kind::string: return fmt::format("\"{}\"", v.as_string());
    case Kind::array: {
      std::string out = "[";
      for (const Buffered& item : v.items()) out += (out.size() > 1 ? "," : "") + show(item);
      return out + "]";
    }
    case Kind::object: {
      std::string out = "{";
      for (const Member& m : v.members()) out += fmt::format("{}{}:{}", out.size() > 1 ? "," : "", m.key, show(m.value));
      return out + "}";
    }
  }
  return "?";
}

struct Accept {
  std::string_view text;
  std::string_view shown;
};

TEST(Reader, AcceptsStrictJson) {
  const Accept cases[] = {
      // Numbers: integers keep their sign class, anything with a fraction or exponent is real.
      {"0", "0"},
      {"-0", "-0r"},
      {"-0.0", "-0r"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e+19r"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9.223372036854776e+18r"},
      {"1.0", "1r"},
      {"1e2", "100r"},
      {"1E+2", "100r"},
      {"-1.5e-3", "-0.0015r"},
      {"0.5", "0.5r"},
      {"1e-400", "0r"},
      {"-1e-400", "-0r"},
      {"1.7976931348623157e308", "1.7976931348623157e+308r"},
      // Strings and escapes.
      {R"("")", R"("")"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\"\\/\b\f\n\r\t\""},
      {R"("\u00e9\u20AC")", "\"\u00e9\u20ac\""},
      {R"("\ud83d\ude00")", "\"\U0001F600\""},
      {R"("\uDBFF\uDFFF")", "\"\U0010FFFF\""},
      {"\"\u00e9\u20ac\U0001F600\U0010FFFF\"", "\"\u00e9\u20ac\U0001F600\U0010FFFF\""},
      {R"("a long plain run of text then \n an escape after sixteen bytes")",
       "\"a long plain run of text then \n an escape after sixteen bytes\""},
      {"\"0123456789abcdef0123456789abcdef\u00e9tail\"", "\"0123456789abcdef0123456789abcdef\u00e9tail\""},
  };
  for (const auto& c : cases) {
    Arena arena;
    auto v = read_document(c.text, arena);
    ASSERT_TRUE(v) << c.text << ": " << v.error().description;
    EXPECT_EQ(show(*v), c.shown) << c.text;
  }
}

TEST(Reader, AcceptsStructure) {
  const Accept cases[] = {
      {" \t\r\n[ ] ", "[]"},
      {"{}", "{}"},
      {R"({ "a" : [1, -2, 3.5, true, false, null, "s"], "b": {"c": {}} })",
       R"({a:[1,-2,3.5r,true,false,null,"s"],b:{c:{}}})"},
      // Buffered objects keep every member in reading order, duplicates included.
      {R"({"k":1,"j":2,"k":3})", "{k:1,j:2,k:3}"},
      {R"({"\u006b":1})", "{k:1}"},
      {R"([[[]],[{}]])", "[[[]],[{}]]"},
  };
  for (const auto& c : cases) {
    Arena arena;
    auto v = read_document(c.text, arena);
    ASSERT_TRUE(v) << c.text << ": " << v.error().description;
    EXPECT_EQ(show(*v), c.shown) << c.text;
  }
}

TEST(Reader, NulEscapeAndPlainStringsAreViewsOfTheInput) {
  Arena arena;
  const std::string_view text = R"(["plain", "with\u0000nul"])";
  auto v = read_document(text, arena);
  ASSERT_TRUE(v);
  const std::string_view plain = v->items()[0].as_string();
  EXPECT_GE(plain.data(), text.data());
  EXPECT_LT(plain.data(), text.data() + text.size());
  EXPECT_EQ(v->items()[1].as_string(), std::string_view("with\0nul", 8));
}

struct Refuse {
  std::string_view text;
  std::string_view description;  // a part of the failure's description
  std::size_t line = 1;
};

TEST(Reader, RefusesWhatStrictJsonForbids) {
  const Refuse cases[] = {
      {"", "end of input"},
      {"   ", "end of input"},
      {"01", "leading zero"},
      {"-01", "leading zero"},
      {"-", "expected a digit"},
      {"1.", "after the decimal point"},
      {"1.e5", "after the decimal point"},
      {".5", "expected a value"},
      {"+1", "expected a value"},
      {"1e", "exponent"},
      {"1e+", "exponent"},
      {"NaN", "expected a value"},
      {"Infinity", "expected a value"},
      {"-Infinity", "expected a digit"},
      {"1e400", "out of range"},
      {"-1e400", "out of range"},
      {"0x10", "trailing characters"},
      {"tru", "expected `true`"},
      {"nul", "expected `null`"},
      {"True", "expected a value"},
      {"[1,]", "trailing comma"},
      {R"({"a":1,})", "trailing comma"},
      {"[1 2]", "expected `,` or `]`"},
      {R"({"a" 1})", "expected `:`"},
      {"{1:2}", "string key"},
      {"{'a':1}", "string key"},
      {"// c\n1", "expected a value"},
      {"/* c */ 1", "expected a value"},
      {"[1] // c", "trailing characters"},
      {"1 2", "trailing characters"},
      {"[", "end of input"},
      {"{\"a\":1", "expected `,` or `}`"},
      {R"("abc)", "end of input inside a string"},
      {R"("\x")", "invalid escape"},
      {R"("\u12")", "four hex digits"},
      {R"("\u12G4")", "four hex digits"},
      {R"("\ud800")", "lone leading surrogate"},
      {R"("\ud800\u0041")", "lone leading surrogate"},
      {R"("\ud800\ud800")", "lone leading surrogate"},
      {R"("\udc00")", "lone trailing surrogate"},
      {"\"a\tb\"", "control character"},
      {"\"a\nb\"", "control character"},
      {"\"\x01\"", "control character"},
      {"\"\x80\"", "invalid UTF-8"},            // continuation byte alone
      {"\"\xc0\xaf\"", "invalid UTF-8"},        // overlong
      {"\"\xe0\x80\xaf\"", "invalid UTF-8"},    // overlong
      {"\"\xed\xa0\x80\"", "invalid UTF-8"},    // surrogate
      {"\"\xf4\x90\x80\x80\"", "invalid UTF-8"},  // above U+10FFFF
      {"\"\xf5\x80\x80\x80\"", "invalid UTF-8"},
      {"\"\xe2\x82\"", "invalid UTF-8"},        // cut short
      {"\"0123456789abcdef0123456789\xff\"", "invalid UTF-8"},
      // Lines count the line feeds before the point where reading stopped.
      {"[\n1,\n\n x]", "expected a value", 4},
      {"{\n\"a\": \"x\ny\"}", "control character", 2},
      {"[1,\n2]\n\n3", "trailing characters", 4},
  };
  for (const auto& c : cases) {
    Arena arena;
    auto v = read_document(c.text, arena);
    ASSERT_FALSE(v) << c.text << " read as " << show(*v);
    EXPECT_NE(v.error().description.find(c.description), std::string::npos)
        << c.text << ": " << v.error().description;
    EXPECT_EQ(v.error().line, c.line) << c.text;
  }
}

std::string nested(int levels, std::string_view inner = "") {
  std::string out;
  for (int i = 0; i < levels; ++i) out += (i % 2 == 0) ? "[" : "{\"k\":";
  out += inner.empty() ? "0" : inner;
  for (int i = levels - 1; i >= 0; --i) out += (i % 2 == 0) ? "]" : "}";
  return out;
}

TEST(Reader, NestingLimit) {
  Arena arena;
  EXPECT_TRUE(read_document(nested(kMaxDepth), arena));
  auto deep = read_document(nested(kMaxDepth + 1), arena);
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().description.find("nesting"), std::string::npos);
  // A caller-chosen limit and a starting depth count the same way.
  EXPECT_TRUE(read_document(nested(3), arena, 3));
  EXPECT_FALSE(read_document(nested(4), arena, 3));
  const std::string two = nested(2), three = nested(3);
  Reader reader(two, arena);
  EXPECT_TRUE(reader.read_value(1, 3));
  Reader deeper(three, arena);
  EXPECT_FALSE(deeper.read_value(1, 3));
  // Far beyond the limit the failure comes without exhausting the stack.
  EXPECT_FALSE(read_document(nested(1000000), arena));
}

// The document read straight into the ordered value equals the buffered
// reading made a value, kinds and member order included, and a refused text
// fails the same way at the same place.
TEST(Reader, ReadValueIntoMatchesTheBufferedReading) {
  const std::string_view texts[] = {
      "0", "-0", "12345678", "123456789", "1234567890123456", "12345678901234567", "1234567890123456789",
      "12345678901234567890", "18446744073709551615", "18446744073709551616", "99999999999999999999",
      "-1234567890123456789", "-9223372036854775808", "-9223372036854775809", "12345678.25", "1234567812345678e2",
      "[12345678,1,123456789012,7]", "1e-400", R"("\ud83d\ude00 and \u00e9")", "\"caf\u00e9\"",
      R"({"k":1,"j":2,"k":3})", R"({"a":{"x":1,"x":{"y":[1,2]}},"b":[],"a":{"z":null}})",
      R"({"\u006b":1,"k":2})", R"([[[]],[{}],{"e":{}}])",
      // Refused, with the same text, line and offset.
      "", "01", "1.", "1e400", "[1,]", R"({"a":1,})", "[1 2]", R"({"a" 1})", "{1:2}", "tru", "\"\x80\"",
      R"("\ud800")", "[\n1,\n\n x]", "{\"a\":1", "[12345678", "123456789x",
  };
  for (const std::string_view text : texts) {
    Arena arena;
    Reader buffered_reader(text, arena);
    auto buffered = buffered_reader.read_value(0);
    Reader reader(text, arena);
    boost::json::monotonic_resource resource;
    Value direct(boost::json::storage_ptr{&resource});
    auto r = reader.read_value_into(direct, 0);
    ASSERT_EQ(r.has_value(), buffered.has_value()) << text;
    if (!r) {
      EXPECT_EQ(r.error().description, buffered.error().description) << text;
      EXPECT_EQ(r.error().line, buffered.error().line) << text;
      EXPECT_EQ(reader.error_offset(), buffered_reader.error_offset()) << text;
      continue;
    }
    EXPECT_EQ(reader.offset(), buffered_reader.offset()) << text;
    auto expected = to_value(*buffered);
    ASSERT_TRUE(expected);
    EXPECT_EQ(direct.kind(), expected->kind()) << text;
    std::string a, b;
    StringSink sa(a), sb(b);
    Writer wa(sa), wb(sb);
    wa.value(direct);
    wb.value(*expected);
    EXPECT_EQ(a, b) << text;
    EXPECT_EQ(direct.storage().get(), &resource) << text;
  }
  // A repeated key keeps its first place and takes its last value.
  Arena arena;
  Reader reader(R"({"k":1,"j":2,"k":{"n":3}})", arena);
  Value v;
  ASSERT_TRUE(reader.read_value_into(v, 0));
  ASSERT_TRUE(v.is_object());
  ASSERT_EQ(v.get_object().size(), 2u);
  EXPECT_EQ(v.get_object().begin()->key(), "k");
  EXPECT_EQ(v.get_object().begin()->value(), (Object{{"n", 3}}));
}

// The value's own text is given exactly when the writer writes those bytes
// for the value read: any other spelling (white space, an escape the writer
// does not use, a number in another form, a key given twice) gives none.
TEST(Reader, ReadValueIntoAsWrittenGivesTheTextTheWriterWouldWrite) {
  struct Case {
    std::string_view text;
    bool as_written;
  };
  const Case cases[] = {
      {R"({"type":"event","seq":7,"pad":"xxxx"})", true},
      {R"([true,false,null,{},[],"",0,-5,18446744073709551615,-9223372036854775808])", true},
      {"{\"k\":\"caf\xc3\xa9 \x7f /\"}", true},
      // Escapes: the writer's own, and every other way of spelling the same text.
      {R"("\"\\\b\f\n\r\t\u0000\u0001\u001f")", true},
      {R"("\/")", false},
      {R"("\u00e9")", false},
      {R"("\u0041")", false},
      {R"("\u0022")", false},
      {R"("\u000a")", false},
      {R"("\u001F")", false},
      {R"("\ud83d\ude00")", false},
      {R"({"\u0061":1})", false},
      // Numbers: the writer's spelling of the double read, or an integer as it stands.
      {"[1.5,0.25,-0.0,1000.0,1e16,2.5e-7,1.8446744073709552e19]", true},
      {"1.50", false},
      {"1e3", false},
      {"1E16", false},
      {"1e+16", false},
      {"-0", false},
      {"18446744073709551616", false},
      {"-9223372036854775809", false},
      {"1e-400", false},
      // White space anywhere inside the value.
      {R"({"a": 1})", false},
      {R"({"a":1 })", false},
      {"[1,\n2]", false},
      {"[ ]", false},
      // A key given twice in one object; the same key in nested or sibling objects is no repeat.
      {R"({"k":1,"j":2,"k":3})", false},
      {R"({"k":{"k":1},"j":[{"k":2},{"k":3}]})", true},
      {R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"j":10,"k":11,"a":12})", false},
      {R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"j":10,"k":11,"l":12})", true},
      {R"([{"a":{"x":1,"y":{"z":[{"p":1,"p":2}]}}}])", false},
  };
  for (const auto& c : cases) {
    for (const std::string_view around : {"", " \n\t"}) {
      const std::string text = std::string(around) + std::string(c.text) + std::string(around) + ",";
      Arena arena;
      Reader reader(text, arena);
      Value v;
      auto r = reader.read_value_into_as_written(v, 0);
      ASSERT_TRUE(r) << c.text << ": " << r.error().description;
      EXPECT_EQ(r->has_value(), c.as_written) << c.text;
      EXPECT_EQ(compact(v) == c.text, c.as_written) << c.text << " written as " << compact(v);
      if (*r) {
        EXPECT_EQ(**r, c.text);
      }
      // What follows the value is the caller's.
      EXPECT_EQ(text.substr(reader.offset()), std::string(around) + ",") << c.text;
    }
  }
  // A refused text fails as read_value_into fails, and the reader is ready
  // for the next value: a later read judges its own text alone.
  Arena arena;
  Reader bad("[1 x]", arena);
  Value v;
  auto refused = bad.read_value_into_as_written(v, 0);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().description.find("expected `,` or `]`"), std::string::npos);
  Reader twice(R"({"a": 1} {"b":2})", arena);
  auto first = twice.read_value_into_as_written(v, 0);
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  auto second = twice.read_value_into_as_written(v, 0);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, std::optional<std::string_view>(R"({"b":2})"));
}

// Generated values in the writer's form and spelled otherwise: the text is
// given for each exactly when writing the value gives the same bytes.
TEST(Reader, ReadValueIntoAsWrittenAgreesWithTheWriterOnGeneratedValues) {
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  auto next = [&](std::uint64_t n) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state % n;
  };
  const std::string_view strings[] = {R"("a")", R"("\n")", R"("\u0007")", R"("\u00e9")", R"("\/")", "\"\xc3\xa9\"",
                                      R"("\u001F")", R"("x\"y")"};
  const std::string_view numbers[] = {"0", "-1", "7", "1.5", "1.50", "1e2", "100.0", "-0", "-0.0", "3e-5", "3.0e-5"};
  const std::string_view keys[] = {"a", "b", "c", "a"};
  std::function<std::string(int)> gen = [&](int depth) -> std::string {
    const std::string ws = next(12) == 0 ? " " : "";
    switch (depth > 3 ? next(3) : next(5)) {
      case 0: return std::string(strings[next(std::size(strings))]);
      case 1: return std::string(numbers[next(std::size(numbers))]);
      case 2: return next(2) ? "true" : "null";
      case 3: {
        std::string out = "[";
        for (std::uint64_t i = 0, n = next(4); i < n; ++i) out += (i ? "," + ws : ws) + gen(depth + 1);
        return out + "]";
      }
      default: {
        std::string out = "{";
        for (std::uint64_t i = 0, n = next(4); i < n; ++i)
          out += std::string(i ? "," : "") + "\"" + std::string(keys[next(std::size(keys))]) + "\":" + ws + gen(depth + 1);
        return out + "}";
      }
    }
  };
  int given = 0;
  int withheld = 0;
  for (int round = 0; round < 3000; ++round) {
    const std::string text = gen(0);
    Arena arena;
    Reader reader(text, arena);
    Value v;
    auto r = reader.read_value_into_as_written(v, 0);
    ASSERT_TRUE(r) << text;
    const bool same = compact(v) == text;
    ASSERT_EQ(r->has_value(), same) << text << " written as " << compact(v);
    (same ? given : withheld) += 1;
  }
  // Both answers came up often enough to mean something.
  EXPECT_GT(given, 300);
  EXPECT_GT(withheld, 300);
}

TEST(Reader, ReadValueIntoNestingLimit) {
  Arena arena;
  const std::string ok = nested(kMaxDepth), deep = nested(kMaxDepth + 1);
  Reader fits(ok, arena);
  Value v;
  EXPECT_TRUE(fits.read_value_into(v, 0));
  Reader too_deep(deep, arena);
  auto r = too_deep.read_value_into(v, 0);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().description.find("nesting"), std::string::npos);
}

TEST(Reader, IndentationRunsOfAnyLength) {
  // Runs of spaces after line breaks, shorter and longer than 16 bytes, with
  // tabs and carriage returns among them, and at the very end of the text.
  for (const int width : {0, 1, 7, 15, 16, 17, 31, 32, 33, 70}) {
    const std::string pad(static_cast<std::size_t>(width), ' ');
    const std::string text = "{\n" + pad + "\"a\": [\n" + pad + pad + "1,\r\n" + pad + "\t 2\n" + pad + "],\n" + pad +
                             "\"b\":\n" + pad + "null\n}\n" + pad;
    Arena arena;
    auto v = read_document(text, arena);
    ASSERT_TRUE(v) << width << ": " << v.error().description;
    EXPECT_EQ(show(*v), "{a:[1,2],b:null}") << width;
    const std::string bad = "[\n" + pad + "1,\n" + pad + pad + "x]";
    auto refused = read_document(bad, arena);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().line, 3u) << width;
  }
}

TEST(Reader, SkipsValuesOfAnyDepth) {
  Arena arena;
  const std::string text = nested(1000000, R"({"a":[1,-2.5e3,"\ud83d\ude00",true,false,null,{}]})") + " ,";
  Reader reader(text, arena);
  ASSERT_TRUE(reader.skip_value());
  EXPECT_TRUE(reader.consume(','));
  EXPECT_TRUE(reader.at_end());
}

TEST(Reader, SkipStillRefusesMalformedJson) {
  const Refuse cases[] = {
      {"[1,]", "trailing comma"},
      {R"({"a":1,})", "trailing comma"},
      {"[1 2]", "expected `,` or `]`"},
      {R"({"a":1 "b":2})", "expected `,` or `}`"},
      {R"({"a" 1})", "expected `:`"},
      {"{1:1}", "string key"},
      {"[01]", "leading zero"},
      {R"(["\ud800"])", "lone leading surrogate"},
      {"[\"\xc0\xaf\"]", "invalid UTF-8"},
      {"[nul]", "expected `null`"},
      {"[[[", "end of input"},
      {"[\n[1\n}", "expected `,` or `]`", 3},
  };
  for (const auto& c : cases) {
    Arena arena;
    Reader reader(c.text, arena);
    auto r = reader.skip_value();
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().description.find(c.description), std::string::npos)
        << c.text << ": " << r.error().description;
    EXPECT_EQ(r.error().line, c.line) << c.text;
  }
}

TEST(Reader, StructuralCalls) {
  Arena arena;
  Reader reader(" {\n \"k\\u0041\" : 1 }", arena);
  EXPECT_TRUE(reader.consume('{'));
  EXPECT_FALSE(reader.consume('}'));
  auto key = reader.read_string();
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "kA");
  EXPECT_TRUE(reader.consume(':'));
  auto value = reader.read_value(1);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->as_uint(), 1u);
  EXPECT_EQ(reader.with_line(Failure{"x", 0}).line, 2u);
  EXPECT_EQ(reader.with_line(Failure{"x", 7}).line, 7u);
  EXPECT_TRUE(reader.consume('}'));
  EXPECT_TRUE(reader.at_end());
  EXPECT_FALSE(reader.consume('}'));
  EXPECT_FALSE(reader.read_string());
}

}  // namespace
}  // namespace json
