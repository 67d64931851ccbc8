#include "agents-plugin/clones/removal/cleanup/footprint.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "json/record.hpp"

namespace cleanup {
namespace {

json::Result<Footprint> read_footprint(std::string_view text) {
  json::Arena arena;
  json::Buffered v;
  VANTORY_TRY(v, json::read_document(text, arena));
  return Footprint::from_value(v);
}

json::Result<Phase> read_phase(std::string_view text) {
  json::Arena arena;
  json::Buffered v;
  VANTORY_TRY(v, json::read_document(text, arena));
  return phase_from_value(v);
}

TEST(CleanupFootprint, ReaderTable) {
  struct Case {
    std::string_view text;
    std::optional<Footprint> want;  // nullopt: the read fails
    std::string_view failure;       // part of the failure text
  };
  const Case cases[] = {
      {R"({"host":"local","roots":[]})", Footprint{"local", {}, std::nullopt, {}}, ""},
      {R"({"host":"local","roots":[{"path":"/tmp"}],"project":null})",
       Footprint{"local", {{"/tmp", false}}, std::nullopt, {}}, ""},
      {R"({"siblings":[{"prefix":".vantory-","dir":"/w","note":1}],"project":"p1",)"
       R"("roots":[{"ifEmpty":true,"path":"/a","x":{"y":[]}},{"path":"/b","ifEmpty":false}],)"
       R"("host":"h-2","extra":[1,{"z":null}]})",
       Footprint{"h-2", {{"/a", true}, {"/b", false}}, "p1", {{"/w", ".vantory-"}}}, ""},
      {R"({"host":"local","roots":[],"siblings":[]})", Footprint{"local", {}, std::nullopt, {}}, ""},
      // The array form, at every level; trailing optional members may be left off.
      {R"(["local",[["/tmp",true]]])", Footprint{"local", {{"/tmp", true}}, std::nullopt, {}}, ""},
      {R"(["local",[["/tmp"]],"p",[["/w","pre"]]])", Footprint{"local", {{"/tmp", false}}, "p", {{"/w", "pre"}}}, ""},
      {R"(["local",[],null])", Footprint{"local", {}, std::nullopt, {}}, ""},
      {R"(["local"])", std::nullopt, "invalid length 1, expected struct Footprint with 4 elements"},
      {R"([])", std::nullopt, "invalid length 0, expected struct Footprint with 4 elements"},
      {R"(["local",[],null,[],5])", std::nullopt, "invalid length 5, expected struct Footprint with 4 elements"},
      {R"({"host":"local","roots":[[]]})", std::nullopt, "invalid length 0, expected struct Root with 2 elements"},
      {R"({"host":"local","roots":[["/a",true,1]]})", std::nullopt, "invalid length 3, expected struct Root with 2 elements"},
      {R"({"host":"local","roots":[],"siblings":[["/w"]]})", std::nullopt,
       "invalid length 1, expected struct Siblings with 2 elements"},
      // Missing members: "host" is named before "roots".
      {R"({})", std::nullopt, "missing field `host`"},
      {R"({"roots":[]})", std::nullopt, "missing field `host`"},
      {R"({"host":"local"})", std::nullopt, "missing field `roots`"},
      {R"({"host":"local","roots":[{"ifEmpty":true}]})", std::nullopt, "missing field `path`"},
      {R"({"host":"local","roots":[],"siblings":[{"dir":"/w"}]})", std::nullopt, "missing field `prefix`"},
      {R"({"host":"local","roots":[],"siblings":[{"prefix":"p"}]})", std::nullopt, "missing field `dir`"},
      // Wrong kinds.
      {R"({"host":"local","roots":[{"path":"/tmp","ifEmpty":"yes"}]})", std::nullopt,
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"host":"local","roots":[{"path":"/tmp","ifEmpty":null}]})", std::nullopt,
       "invalid type: null, expected a boolean"},
      {R"({"host":null,"roots":[]})", std::nullopt, "invalid type: null, expected a string"},
      {R"({"host":"local","roots":null})", std::nullopt, "invalid type: null, expected a sequence"},
      {R"({"host":"local","roots":[],"siblings":null})", std::nullopt, "invalid type: null, expected a sequence"},
      {R"({"host":"local","roots":[],"project":7})", std::nullopt, "invalid type: integer `7`, expected a string"},
      {R"({"host":"local","roots":["/tmp"]})", std::nullopt, "invalid type: string \"/tmp\", expected struct Root"},
      {R"("local")", std::nullopt, "invalid type: string \"local\", expected struct Footprint"},
      // The first bad element fails the whole footprint.
      {R"({"host":"local","roots":[{"path":"/ok"},{"path":1},{"nopath":1}]})", std::nullopt,
       "invalid type: integer `1`, expected a string"},
      // Repeated members, at every level.
      {R"({"host":"a","host":"b","roots":[]})", std::nullopt, "duplicate field `host`"},
      {R"({"host":"a","roots":[],"project":null,"project":"p"})", std::nullopt, "duplicate field `project`"},
      {R"({"host":"a","roots":[{"path":"/a","ifEmpty":true,"ifEmpty":false}]})", std::nullopt,
       "duplicate field `ifEmpty`"},
      {R"({"host":"a","roots":[],"siblings":[{"dir":"/w","prefix":"p","dir":"/v"}]})", std::nullopt,
       "duplicate field `dir`"},
  };
  for (const Case& c : cases) {
    const auto got = read_footprint(c.text);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().description;
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_NE(got.error().description.find(c.failure), std::string::npos) << c.text << ": " << got.error().description;
    }
  }
}

TEST(CleanupPhase, ReaderTable) {
  struct Case {
    std::string_view text;
    std::optional<Phase> want;
    std::string_view failure;
  };
  const Case cases[] = {
      {R"("preflight")", Phase::preflight, ""},
      {R"("deleting")", Phase::deleting, ""},
      {R"({"deleting":null})", Phase::deleting, ""},
      {R"({"preflight":null})", Phase::preflight, ""},
      {R"("Deleting")", std::nullopt, "unknown variant `Deleting`, expected `preflight` or `deleting`"},
      {R"({"done":null})", std::nullopt, "unknown variant `done`, expected `preflight` or `deleting`"},
      {R"({"deleting":true})", std::nullopt, "invalid type: boolean `true`, expected unit"},
      {R"({})", std::nullopt, "invalid value: map, expected map with a single key"},
      {R"({"deleting":null,"preflight":null})", std::nullopt, "invalid value: map, expected map with a single key"},
      {R"({"deleting":null,"deleting":null})", std::nullopt, "invalid value: map, expected map with a single key"},
      {R"(null)", std::nullopt, "invalid type: null, expected string or map"},
      {R"(1)", std::nullopt, "invalid type: integer `1`, expected string or map"},
      {R"(["deleting"])", std::nullopt, "invalid type: sequence, expected string or map"},
  };
  for (const Case& c : cases) {
    const auto got = read_phase(c.text);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().description;
      EXPECT_EQ(*got, *c.want) << c.text;
      EXPECT_EQ(spelling(*got), c.want == Phase::deleting ? "deleting" : "preflight");
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_NE(got.error().description.find(c.failure), std::string::npos) << c.text << ": " << got.error().description;
    }
  }
}

// The marker reader holds the settings as parsed values.
TEST(CleanupFootprint, ParsedValuesReadByTheSameRules) {
  json::Value fp = {{"host", "local"}, {"roots", json::Array{json::Value{{"path", "/tmp"}, {"ifEmpty", true}}}},
                    {"project", nullptr}, {"unknown", {{"deep", json::Array{1, 2.5, -3}}}}};
  const auto got = Footprint::from_value(fp);
  ASSERT_TRUE(got.has_value()) << got.error().description;
  EXPECT_EQ(*got, (Footprint{"local", {{"/tmp", true}}, std::nullopt, {}}));

  fp.as_object().erase("host");
  const auto missing = Footprint::from_value(fp);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().description, "missing field `host`");

  EXPECT_EQ(phase_from_value(json::Value("deleting")), Phase::deleting);
  EXPECT_EQ(phase_from_value(json::Value{{"preflight", nullptr}}), Phase::preflight);
  EXPECT_FALSE(phase_from_value(json::Value(5)).has_value());
}

}  // namespace
}  // namespace cleanup
