/*
 * Checks the record reading rules by running JSON text through the real reader and comparing
 * rendered text. Most tests are tables of input and expected output: check passes each input to
 * run, which parses it and hands the buffered value to a step that renders either the result or "!
 * " and the failure's description. Exact failure wording is therefore part of what is tested, and
 * a change to a message in the conversions shows up here. Only the number kinds inside a Value are
 * inspected directly, because text can't tell them all apart.
 */
#include "json/record.hpp"

#include <array>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "json/reader.hpp"

namespace json {
namespace {

// Reads `text` and runs `step` on it; answers the step's rendering or
// "! <description>".
std::string run(std::string_view text, const std::function<std::string(const Buffered&)>& step) {
  // Declared before the value read with it, so it is still alive while `step` runs. The step
  // answers an owning string, so the result does not depend on the arena after the return.
  Arena arena;
  auto v = read_document(text, arena);
  // The extra "syntax" keeps a text that failed to parse from passing as an expected conversion
  // failure.
  if (!v) return "! syntax: " + v.error().description;
  return step(*v);
}

// Callers name T themselves, as in render<bool>(...): a lambda is not a std::function, so T can't
// be deduced through the second parameter.
template <class T>
std::string render(const Result<T>& r, const std::function<std::string(const T&)>& show) {
  return r ? show(*r) : "! " + r.error().description;
}

struct Case {
  std::string_view text;
  std::string_view want;
};

// EXPECT_EQ lets the remaining rows run after a mismatch, and the streamed text tells which input
// failed.
void check(std::span<const Case> cases, const std::function<std::string(const Buffered&)>& step) {
  for (const auto& c : cases) EXPECT_EQ(run(c.text, step), c.want) << c.text;
}

TEST(Record, Describe) {
  // The floating point rows cover both paths in describe: 2.0 prints as "2" and needs ".0" added,
  // while 1.5 and 1e+300 already show what they are.
  const Case cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"5", "integer `5`"},
      {"-1", "integer `-1`"},
      {"2.0", "floating point `2.0`"},
      {"1.5", "floating point `1.5`"},
      {"1e300", "floating point `1e+300`"},
      {R"("a\"b")", R"(string "a\"b")"},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  check(cases, [](const Buffered& v) { return describe(v); });
}

TEST(Record, IntegerConversionsKeepTheirRanges) {
  auto num = [](auto v) { return fmt::format("{}", v); };
  // The rows sit on both sides of the limit: 4294967295 is the last value accepted, 4294967296 the
  // first refused. 1.0 and 1e3 are whole numbers but are read as floating point, so they fail by
  // type and not by range.
  const Case u32_cases[] = {
      {"0", "0"},
      {"4294967295", "4294967295"},
      {"4294967296", "! invalid value: integer `4294967296`, expected u32"},
      {"-1", "! invalid value: integer `-1`, expected u32"},
      {"1.0", "! invalid type: floating point `1.0`, expected u32"},
      {"1e3", "! invalid type: floating point `1000.0`, expected u32"},
      {R"("2")", R"(! invalid type: string "2", expected u32)"},
      {"null", "! invalid type: null, expected u32"},
  };
  check(u32_cases, [&](const Buffered& v) { return render<std::uint32_t>(to_u32(v), num); });
  // One past the 64-bit maximum no longer fits an integer and arrives as floating point, so the
  // failure changes from an invalid value to an invalid type.
  const Case u64_cases[] = {
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "! invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {"-9223372036854775808", "! invalid value: integer `-9223372036854775808`, expected u64"},
      {"12.0", "! invalid type: floating point `12.0`, expected u64"},
  };
  check(u64_cases, [&](const Buffered& v) { return render<std::uint64_t>(to_u64(v), num); });
  // 9223372036854775808 still fits unsigned and so reaches the range check in to_i64. -0 is read
  // as floating point, which keeps its sign, and is refused by type.
  const Case i64_cases[] = {
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775807", "9223372036854775807"},
      {"9223372036854775808", "! invalid value: integer `9223372036854775808`, expected i64"},
      {"-0", "! invalid type: floating point `-0.0`, expected i64"},
  };
  check(i64_cases, [&](const Buffered& v) { return render<std::int64_t>(to_i64(v), num); });
}

TEST(Record, TextBooleanAndListConversions) {
  // Nothing is coerced: 0 and the text "true" are both refused as booleans.
  const Case bool_cases[] = {
      {"true", "true"},
      {"false", "false"},
      {"0", "! invalid type: integer `0`, expected a boolean"},
      {R"("true")", R"(! invalid type: string "true", expected a boolean)"},
      {"null", "! invalid type: null, expected a boolean"},
  };
  check(bool_cases, [](const Buffered& v) {
    return render<bool>(to_bool(v), [](bool b) { return std::string(b ? "true" : "false"); });
  });
  const Case string_cases[] = {
      {R"("")", ""},
      {R"("x\u00e9")", "x\u00e9"},
      {"1", "! invalid type: integer `1`, expected a string"},
      {"[]", "! invalid type: sequence, expected a string"},
  };
  check(string_cases, [](const Buffered& v) {
    return render<std::string>(to_string(v), [](const std::string& s) { return s; });
  });
  const Case list_cases[] = {
      {"[]", ""},
      {R"(["a","b"])", "a|b|"},
      {R"(["a",1])", "! invalid type: integer `1`, expected a string"},
      {R"({"a":"b"})", "! invalid type: map, expected a sequence"},
      {"null", "! invalid type: null, expected a sequence"},
  };
  // A bar follows each item, so the number of items can be read from the output: two strings give
  // "a|b|".
  check(list_cases, [](const Buffered& v) {
    return render<std::vector<std::string>>(to_string_list(v), [](const auto& list) {
      std::string out;
      for (const auto& s : list) out += s + "|";
      return out;
    });
  });
  // Map keys are data: a key named again keeps its last value, and the map is
  // ordered by key bytes.
  const Case map_cases[] = {
      {R"({"b":"1","a":"2","b":"3","B":"4"})", "B=4 a=2 b=3 "},
      {R"({"a":1})", "! invalid type: integer `1`, expected a string"},
      {R"([["a","b"]])", "! invalid type: sequence, expected a map"},
  };
  // Pairs are printed in the map's own order, so the expected text also fixes the sorting: "B"
  // (0x42) comes before "a" (0x61) although it is given last.
  check(map_cases, [](const Buffered& v) {
    return render<std::map<std::string, std::string>>(to_string_map(v), [](const auto& map) {
      std::string out;
      for (const auto& [k, s] : map) out += k + "=" + s + " ";
      return out;
    });
  });
}

TEST(Record, AnyValueKeepsKindsOrderAndLastOfRepeatedKeys) {
  const Case cases[] = {
      {R"({"b":1,"a":{"y":[1,-1,1.0,"s",null,true]},"b":2})", R"({"b":2,"a":{"y":[1,-1,1E0,"s",null,true]}})"},
      {R"({"k":{"x":1},"k":[2]})", R"({"k":[2]})"},
      {"null", "null"},
      {R"("\ud83d\ude00")", "\"\U0001F600\""},
  };
  // 1.0 comes out as 1E0, which shows that it stayed a double; as an integer it would print as 1.
  // In the first row "b" keeps its place at the front but carries the later value, 2.
  check(cases, [](const Buffered& v) {
    return render<Value>(to_value(v), [](const Value& j) { return boost::json::serialize(j); });
  });
  // Works on the values themselves, since int64 and uint64 holding the same number serialize to
  // the same text.
  Arena arena;
  auto v = read_document("[1, -1, 1.0, 18446744073709551615]", arena);
  ASSERT_TRUE(v);
  auto list = to_value_list(*v);
  ASSERT_TRUE(list);
  // Stops the test on a wrong size, because the checks below index up to 3.
  ASSERT_EQ(list->size(), 4u);
  EXPECT_TRUE((*list)[0].is_uint64());
  EXPECT_TRUE((*list)[1].is_int64());
  EXPECT_TRUE((*list)[2].is_double());
  EXPECT_EQ((*list)[3].as_uint64(), 18446744073709551615u);
}

// A record of three fields: required `a` (u32), optional `b` (text),
// defaulted `c` (boolean, false).
std::string read_abc(const Buffered& v) {
  // The order here matters twice: the indexes 0, 1 and 2 used below refer to it, and so do the
  // positions in the array form.
  static constexpr Field kFields[] = {{"a", Presence::required}, {"b", Presence::optional}, {"c", Presence::defaulted}};
  auto f = Fields::match(v, "struct Abc", kFields);
  if (!f) return "! " + f.error().description;
  // All three fields are converted before any result is looked at, and the failures are then
  // tested in field order. When several fields are bad, the one declared first is reported.
  auto a = f->required(0, to_u32);
  auto b = f->optional(1, to_string);
  auto c = f->defaulted(2, to_bool, false);
  if (!a) return "! " + a.error().description;
  if (!b) return "! " + b.error().description;
  if (!c) return "! " + c.error().description;
  // `b` is an optional inside a result: the arrow goes through the result, and value_or then
  // prints "-" for a field that is absent or null.
  return fmt::format("a={} b={} c={}", *a, b->value_or("-"), *c);
}

TEST(Record, FieldsByKeyAndByPosition) {
  // Null is treated differently by presence: {"a":1,"b":null} reads as if `b` were absent, while
  // null for `a` or `c` reaches the conversion and fails there. In the array form [1] is long
  // enough because the last required field is at index 0, yet the failure for [] still names all 3
  // elements.
  const Case cases[] = {
      {R"({"a":1})", "a=1 b=- c=false"},
      {R"({"c":true,"zz":[{"deep":1}],"b":"x","a":2})", "a=2 b=x c=true"},
      {R"({"a":1,"b":null})", "a=1 b=- c=false"},
      {R"({"A":1})", "! missing field `a`"},
      {R"({"b":"x"})", "! missing field `a`"},
      {R"({"a":1,"a":1})", "! duplicate field `a`"},
      {R"({"a":1,"c":false,"c":true})", "! duplicate field `c`"},
      {R"({"a":null})", "! invalid type: null, expected u32"},
      {R"({"a":1,"c":null})", "! invalid type: null, expected a boolean"},
      {R"({"a":1,"b":5})", "! invalid type: integer `5`, expected a string"},
      {"[1]", "a=1 b=- c=false"},
      {R"([1,"x",true])", "a=1 b=x c=true"},
      {"[1,null]", "a=1 b=- c=false"},
      {"[]", "! invalid length 0, expected struct Abc with 3 elements"},
      {R"([1,"x",true,4])", "! invalid length 4, expected struct Abc with 3 elements"},
      {"[null]", "! invalid type: null, expected u32"},
      {R"("abc")", R"(! invalid type: string "abc", expected struct Abc)"},
      {"null", "! invalid type: null, expected struct Abc"},
  };
  check(cases, read_abc);
  // One field: "1 element"; a required field after an optional one fixes the least length.
  static constexpr Field kOne[] = {{"x", Presence::required}};
  static constexpr Field kLate[] = {{"x", Presence::optional}, {"y", Presence::required}};
  const Case length_cases[] = {
      {"[1,2]", "! invalid length 2, expected struct One with 1 element"},
      {"[]", "! invalid length 0, expected struct One with 1 element"},
  };
  // No conversion runs here, so "ok" only means that the length was accepted.
  check(length_cases, [](const Buffered& v) {
    auto f = Fields::match(v, "struct One", kOne);
    return f ? std::string("ok") : "! " + f.error().description;
  });
  // `y` is required at index 1, so two elements are needed. [null] is too short, and in [null,1]
  // the null merely holds the place of `x`.
  const Case late_cases[] = {
      {"[null]", "! invalid length 1, expected struct Late with 2 elements"},
      {"[null,1]", "ok"},
  };
  check(late_cases, [](const Buffered& v) {
    auto f = Fields::match(v, "struct Late", kLate);
    return f ? std::string("ok") : "! " + f.error().description;
  });
}

TEST(Record, SplitTag) {
  // With six names an unknown variant is answered with the full list, and the valid indexes are 0
  // to 5.
  static constexpr std::array<std::string_view, 6> kNames = {"a", "b", "c", "d", "e", "f"};
  auto split = [](bool accept_index) {
    // Captured by value, because the inner lambda is used after the outer call and its parameter
    // are gone.
    return [accept_index](const Buffered& v) {
      auto t = split_tag(v, "kind", kNames, "internally tagged enum Six", accept_index);
      if (!t) return "! " + t.error().description;
      // The count shows what happened to the tag. An object keeps it, so x, kind and y give 3
      // members; an array loses it, so ["c",1,2] leaves 2 items.
      return fmt::format("{} body={}", kNames[t->index],
                         t->body.kind() == Kind::array ? fmt::format("{} items", t->body.items().size())
                                                        : fmt::format("{} members", t->body.members().size()));
    };
  };
  // Without accept_index a number is no identifier at all, so 1 fails by type although it would be
  // a valid index. Names are matched by exact case, so "B" is unknown.
  const Case by_name[] = {
      {R"({"kind":"b"})", "b body=1 members"},
      {R"({"x":1,"kind":"f","y":2})", "f body=3 members"},
      {R"(["c",1,2])", "c body=2 items"},
      {R"(["a"])", "a body=0 items"},
      {"[]", "! missing field `kind`"},
      {R"({"x":1})", "! missing field `kind`"},
      {R"({"kind":"a","kind":"a"})", "! duplicate field `kind`"},
      {R"({"kind":"B"})", "! unknown variant `B`, expected one of `a`, `b`, `c`, `d`, `e`, `f`"},
      {R"({"kind":1})", "! invalid type: integer `1`, expected variant identifier"},
      {R"({"kind":null})", "! invalid type: null, expected variant identifier"},
      {R"("a")", R"(! invalid type: string "a", expected internally tagged enum Six)"},
  };
  check(by_name, split(false));
  // 5 is the last index accepted and 6 the first refused, as an invalid value. -1 and 1.0 are not
  // unsigned integers and fail by type instead. Names go on working next to indexes, as the "e"
  // row shows.
  const Case by_index[] = {
      {R"({"kind":0})", "a body=1 members"},
      {"[5]", "f body=0 items"},
      {R"({"kind":6})", "! invalid value: integer `6`, expected variant index 0 <= i < 6"},
      {R"({"kind":-1})", "! invalid type: integer `-1`, expected variant identifier"},
      {R"({"kind":1.0})", "! invalid type: floating point `1.0`, expected variant identifier"},
      {R"({"kind":"e"})", "e body=1 members"},
  };
  check(by_index, split(true));
}

}  // namespace
}  // namespace json
