/*
 * Checks the option conversions through their public functions: text to value, value back to text,
 * and JSON to value. The text cases run from tables that pair an input with the wanted value, and
 * the accepted spellings stand next to near misses that must read as Unknown. The JSON cases also
 * pin the exact error texts, so a change of wording in the readers or in `describe` shows up here.
 */
#include "agents-plugin/workspace_store/workspace/option_names.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <vector>

namespace option_names_test {

namespace {

using workspace::ClaudeEffort;
using workspace::ClaudeModel;
using workspace::PermissionMode;

// The near misses depart from "opus" in one way each: letter case, a space before, a space after,
// a prefix. "default" is among them because the effort and mode tables accept it and the model
// table does not.
TEST(OptionNames, TextConversionIsExact) {
  struct ModelCase {
    const char* text;
    ClaudeModel want;
  };
  for (const ModelCase& c : std::vector<ModelCase>{{"opus", ClaudeModel::Opus},
                                                   {"sonnet", ClaudeModel::Sonnet},
                                                   {"fable", ClaudeModel::Fable},
                                                   {"Opus", ClaudeModel::Unknown},
                                                   {" opus", ClaudeModel::Unknown},
                                                   {"opus ", ClaudeModel::Unknown},
                                                   {"claude-opus", ClaudeModel::Unknown},
                                                   {"default", ClaudeModel::Unknown},
                                                   {"", ClaudeModel::Unknown}})
    EXPECT_EQ(workspace::claude_model_from(c.text), c.want) << '"' << c.text << '"';

  // In contrast to the model cases, "default" has a value of its own here and must not be mixed up
  // with Unknown.
  struct EffortCase {
    const char* text;
    ClaudeEffort want;
  };
  for (const EffortCase& c : std::vector<EffortCase>{{"default", ClaudeEffort::Default},
                                                     {"low", ClaudeEffort::Low},
                                                     {"medium", ClaudeEffort::Medium},
                                                     {"high", ClaudeEffort::High},
                                                     {"xhigh", ClaudeEffort::XHigh},
                                                     {"max", ClaudeEffort::Max},
                                                     {"XHigh", ClaudeEffort::Unknown},
                                                     {"x-high", ClaudeEffort::Unknown},
                                                     {"HIGH", ClaudeEffort::Unknown},
                                                     {"", ClaudeEffort::Unknown}})
    EXPECT_EQ(workspace::claude_effort_from(c.text), c.want) << '"' << c.text << '"';

  // "bypass" is the beginning of an accepted text, so this case fails if the lookup ever matches
  // by prefix.
  struct ModeCase {
    const char* text;
    PermissionMode want;
  };
  for (const ModeCase& c : std::vector<ModeCase>{{"auto", PermissionMode::Auto},
                                                 {"default", PermissionMode::Default},
                                                 {"acceptEdits", PermissionMode::AcceptEdits},
                                                 {"plan", PermissionMode::Plan},
                                                 {"bypassPermissions", PermissionMode::BypassPermissions},
                                                 {"acceptedits", PermissionMode::Unknown},
                                                 {"bypass", PermissionMode::Unknown},
                                                 {"", PermissionMode::Unknown}})
    EXPECT_EQ(workspace::permission_mode_from(c.text), c.want) << '"' << c.text << '"';
}

// Goes from value to text and back, which catches a table row whose spelling leads to another
// value. The lists are written by hand: a new enumerator is covered only once it is added to them.
// The `*` needs a filled optional, hence Unknown is checked apart.
TEST(OptionNames, NamesRoundTripAndUnknownHasNone) {
  for (ClaudeModel m : {ClaudeModel::Opus, ClaudeModel::Sonnet, ClaudeModel::Fable})
    EXPECT_EQ(workspace::claude_model_from(*workspace::alias(m)), m);
  for (ClaudeEffort e : {ClaudeEffort::Default, ClaudeEffort::Low, ClaudeEffort::Medium, ClaudeEffort::High,
                         ClaudeEffort::XHigh, ClaudeEffort::Max})
    EXPECT_EQ(workspace::claude_effort_from(*workspace::name(e)), e);
  for (PermissionMode p : {PermissionMode::Auto, PermissionMode::Default, PermissionMode::AcceptEdits,
                           PermissionMode::Plan, PermissionMode::BypassPermissions})
    EXPECT_EQ(workspace::permission_mode_from(*workspace::name(p)), p);
  EXPECT_FALSE(workspace::alias(ClaudeModel::Unknown));
  EXPECT_FALSE(workspace::name(ClaudeEffort::Unknown));
  EXPECT_FALSE(workspace::name(PermissionMode::Unknown));
  // Default has a name but is not explicit; Unknown has neither. Both sides of that difference are
  // held here.
  EXPECT_FALSE(workspace::is_explicit(ClaudeEffort::Default));
  EXPECT_FALSE(workspace::is_explicit(ClaudeEffort::Unknown));
  EXPECT_TRUE(workspace::is_explicit(ClaudeEffort::XHigh));
}

TEST(OptionNames, JsonReadingKeepsUnknownNamesAndRefusesOtherShapes) {
  // The parsed document is a temporary that dies when the lambda returns. That works because the
  // result holds an enumeration value or an error string of its own, with no view into the
  // document.
  auto read_effort = [](const char* text) { return workspace::claude_effort_from_value(boost::json::parse(text)); };
  auto read_mode = [](const char* text) { return workspace::permission_mode_from_value(boost::json::parse(text)); };

  EXPECT_EQ(read_effort(R"("xhigh")").value(), ClaudeEffort::XHigh);
  EXPECT_EQ(read_effort(R"({"max":null})").value(), ClaudeEffort::Max);
  // An unlisted name in a correct shape is a success with the value Unknown, not an error.
  EXPECT_EQ(read_effort(R"("turbo")").value(), ClaudeEffort::Unknown);
  EXPECT_EQ(read_mode(R"("plan")").value(), PermissionMode::Plan);
  EXPECT_EQ(read_mode(R"("acceptedits")").value(), PermissionMode::Unknown);

  // Three separate refusals: a value that is neither string nor map, a single key whose value is
  // not null, and a map with two keys.
  EXPECT_EQ(read_effort("3").error(), "invalid type: integer `3`, expected string or map");
  EXPECT_EQ(read_mode(R"({"plan":1})").error(), "invalid type: integer `1`, expected unit");
  EXPECT_EQ(read_mode(R"({"a":null,"b":null})").error(), "invalid value: map, expected map with a single key");
}

}  // namespace

}  // namespace option_names_test
