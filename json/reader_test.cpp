#include "json/reader.hpp"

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
