#include "agents-plugin/providers/claude/quota/quota.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "json/writer.hpp"

namespace quota {
namespace {

constexpr std::string_view kEmpty = R"({"fiveHour":null,"sevenDay":null,"scoped":null,"ageMs":0})";

// The reading a text reads as, written back; or "! " and the failure.
std::string read_back(std::string_view text) {
  auto snapshot = read_optional_snapshot(text);
  if (!snapshot) return "! " + snapshot.error().description;
  std::string out;
  write_optional_snapshot(out, *snapshot);
  return out;
}

TEST(Quota, ReadsAndWritesBack) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"null", "null"},
      {" null\n", "null"},
      {"{}", kEmpty},
      {R"({"fiveHour":null,"sevenDay":null,"scoped":null,"ageMs":0})", kEmpty},
      {R"({"ageMs":1500,"scoped":{"label":"Opus","percent":12.5,"resetsAt":null},)"
       R"("fiveHour":{"percent":42,"resetsAt":"2024-05-01T15:00:00Z","label":null}})",
       R"({"fiveHour":{"percent":42.0,"resetsAt":"2024-05-01T15:00:00Z","label":null},"sevenDay":null,)"
       R"("scoped":{"percent":12.5,"resetsAt":null,"label":"Opus"},"ageMs":1500})"},
      // Unknown members are skipped at both levels, whatever they hold.
      {R"({"provider":{"x":[1,{"y":null}]},"fiveHour":{"utilization":"n/a","percent":0,"extra":[true]},"note":null})",
       R"({"fiveHour":{"percent":0.0,"resetsAt":null,"label":null},"sevenDay":null,"scoped":null,"ageMs":0})"},
      // "percent" takes any number; null is a value that was not finite.
      {R"({"sevenDay":{"percent":-3}})",
       R"({"fiveHour":null,"sevenDay":{"percent":-3.0,"resetsAt":null,"label":null},"scoped":null,"ageMs":0})"},
      {R"({"sevenDay":{"percent":1e2}})",
       R"({"fiveHour":null,"sevenDay":{"percent":100.0,"resetsAt":null,"label":null},"scoped":null,"ageMs":0})"},
      {R"({"sevenDay":{"percent":null,"label":"week"}})",
       R"({"fiveHour":null,"sevenDay":{"percent":null,"resetsAt":null,"label":"week"},"scoped":null,"ageMs":0})"},
      {R"({"ageMs":18446744073709551615})",
       R"({"fiveHour":null,"sevenDay":null,"scoped":null,"ageMs":18446744073709551615})"},
      // The positional form of both records.
      {R"([[12.5,"2024-05-01T15:00:00Z","5h"],null,[null],7])",
       R"({"fiveHour":{"percent":12.5,"resetsAt":"2024-05-01T15:00:00Z","label":"5h"},"sevenDay":null,)"
       R"("scoped":{"percent":null,"resetsAt":null,"label":null},"ageMs":7})"},
      {"[]", kEmpty},

      {R"({"fiveHour":{}})", "! missing field `percent`"},
      {R"({"fiveHour":{"label":"5h"}})", "! missing field `percent`"},
      {R"({"fiveHour":[]})", "! invalid length 0, expected struct QuotaWindow with 3 elements"},
      {R"({"fiveHour":{"percent":"50"}})", R"(! invalid type: string "50", expected f64)"},
      {R"({"fiveHour":{"percent":true}})", "! invalid type: boolean `true`, expected f64"},
      {R"({"fiveHour":{"percent":1,"percent":2}})", "! duplicate field `percent`"},
      {R"({"fiveHour":{"percent":1,"resetsAt":5}})", "! invalid type: integer `5`, expected a string"},
      {R"({"fiveHour":{"percent":1,"label":[]}})", "! invalid type: sequence, expected a string"},
      {R"({"fiveHour":5})", "! invalid type: integer `5`, expected struct QuotaWindow"},
      {R"({"fiveHour":null,"fiveHour":null})", "! duplicate field `fiveHour`"},
      {R"({"ageMs":-1})", "! invalid value: integer `-1`, expected u64"},
      {R"({"ageMs":1.5})", "! invalid type: floating point `1.5`, expected u64"},
      {R"({"ageMs":null})", "! invalid type: null, expected u64"},
      {R"({"ageMs":1,"ageMs":1})", "! duplicate field `ageMs`"},
      {R"("x")", R"(! invalid type: string "x", expected struct QuotaSnapshot)"},
      {"[null,null,null,0,1]", "! invalid length 5, expected struct QuotaSnapshot with 4 elements"},
      {"{} {}", "! trailing characters after the value, expected the end of input"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_back(c.text), c.want) << c.text;
}

TEST(Quota, NonFinitePercentIsWrittenAndReadBack) {
  QuotaSnapshot s;
  s.five_hour = QuotaWindow{std::numeric_limits<double>::quiet_NaN(), "2024-05-01T15:00:00Z", std::nullopt};
  s.seven_day = QuotaWindow{std::numeric_limits<double>::infinity(), std::nullopt, "week"};
  s.scoped = QuotaWindow{100.0 / 3.0, std::nullopt, "Opus \"max\""};
  s.age_ms = 42;
  std::string text;
  write_optional_snapshot(text, s);
  EXPECT_EQ(text,
            R"({"fiveHour":{"percent":null,"resetsAt":"2024-05-01T15:00:00Z","label":null},)"
            R"("sevenDay":{"percent":null,"resetsAt":null,"label":"week"},)"
            R"("scoped":{"percent":33.333333333333336,"resetsAt":null,"label":"Opus \"max\""},"ageMs":42})");

  // The cache the application wrote itself reads back whole.
  auto back = read_optional_snapshot(text);
  ASSERT_TRUE(back.has_value()) << back.error().description;
  ASSERT_TRUE(back->has_value());
  const QuotaSnapshot& r = **back;
  ASSERT_TRUE(r.five_hour && r.seven_day && r.scoped);
  EXPECT_TRUE(std::isnan(r.five_hour->percent));
  EXPECT_EQ(r.five_hour->resets_at, "2024-05-01T15:00:00Z");
  EXPECT_TRUE(std::isnan(r.seven_day->percent));
  EXPECT_EQ(r.seven_day->label, "week");
  EXPECT_EQ(r.scoped->percent, 100.0 / 3.0);
  EXPECT_EQ(r.scoped->label, "Opus \"max\"");
  EXPECT_EQ(r.age_ms, 42u);
  std::string again;
  write_optional_snapshot(again, *back);
  EXPECT_EQ(again, text);
}

TEST(Quota, WindowMemberInEitherWriter) {
  const std::optional<QuotaWindow> window = QuotaWindow{7.25, std::nullopt, "5h"};
  std::string compact;
  {
    json::StringSink sink(compact);
    json::Writer w(sink);
    w.begin_object();
    write_window_member(w, "fiveHour", window);
    write_window_member(w, "sevenDay", std::nullopt);
    w.end_object();
  }
  EXPECT_EQ(compact, R"({"fiveHour":{"percent":7.25,"resetsAt":null,"label":"5h"},"sevenDay":null})");

  std::string pretty;
  {
    json::StringSink sink(pretty);
    json::PrettyWriter w(sink);
    w.begin_object();
    write_window_member(w, "fiveHour", window);
    w.end_object();
  }
  EXPECT_EQ(pretty, "{\n  \"fiveHour\": {\n    \"percent\": 7.25,\n    \"resetsAt\": null,\n    \"label\": \"5h\"\n  }\n}");
}

}  // namespace
}  // namespace quota
