// Reading the "state" of a mod status file.
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "agents-plugin/providers/shared/mod_status/status.hpp"

namespace mod_status {
namespace {

// Feeds whole JSON texts through the text overload, so that parser failures and state failures are
// covered by one table. Each row expects either a state or a part of the error description.
TEST(ModStateReading, SpellingsFormsAndFailures) {
  // The tail shared by the unknown-name failures. It also fixes the order in which the spellings
  // are listed.
  constexpr std::string_view kUnknown = ", expected one of `ready`, `error`, `notLoaded`";
  struct Row {
    std::string text;
    // Empty when reading must fail; failure is compared only then.
    std::optional<ModState> want;
    std::string failure;  // a part of the failure's description
  };
  const Row rows[] = {
      {R"("ready")", ModState::ready, ""},
      {R"("error")", ModState::error, ""},
      {" \n\"notLoaded\"\t", ModState::not_loaded, ""},
      {R"("not\u004coaded")", ModState::not_loaded, ""},
      {R"({"notLoaded":null})", ModState::not_loaded, ""},
      {R"({ "ready" : null })", ModState::ready, ""},
      // spellings are exact
      {R"("Ready")", std::nullopt, "unknown variant `Ready`" + std::string(kUnknown)},
      {R"("not_loaded")", std::nullopt, "unknown variant `not_loaded`" + std::string(kUnknown)},
      {R"("")", std::nullopt, "unknown variant ``" + std::string(kUnknown)},
      {R"({"Ready":null})", std::nullopt, "unknown variant `Ready`" + std::string(kUnknown)},
      // the object form holds one spelling with null
      {R"({"ready":1})", std::nullopt, "invalid type: integer `1`, expected unit"},
      {R"({"ready":{}})", std::nullopt, "invalid type: map, expected unit"},
      {R"({})", std::nullopt, "expected map with a single key"},
      {R"({"ready":null,"error":null})", std::nullopt, "expected map with a single key"},
      {R"({"ready":null,"ready":null})", std::nullopt, "expected map with a single key"},
      // other kinds
      {R"(["ready"])", std::nullopt, "invalid type: sequence, expected string or map"},
      {"null", std::nullopt, "invalid type: null, expected string or map"},
      {"true", std::nullopt, "invalid type: boolean `true`, expected string or map"},
      {"0", std::nullopt, "invalid type: integer `0`, expected string or map"},
      // the text itself
      {R"("ready" "error")", std::nullopt, "trailing characters after the value"},
      {"", std::nullopt, "expected a value, found end of input"},
      {"\"read\xff\"", std::nullopt, "invalid UTF-8"},
      {"{\"ready\":" + std::string(127, '[') + std::string(127, ']') + "}", std::nullopt,
       "nesting deeper than 127 levels"},
      {"{\"ready\":" + std::string(126, '[') + std::string(126, ']') + "}", std::nullopt,
       "invalid type: sequence, expected unit"},
  };
  for (const auto& row : rows) {
    // The string_view selects the overload that parses text.
    const auto got = read_mod_state(std::string_view(row.text));
    if (row.want) {
      // The streamed message is evaluated only when the assertion fails, which is the one case
      // where got holds an error to read.
      ASSERT_TRUE(got.has_value()) << row.text << ": " << got.error().description;
      EXPECT_EQ(*got, *row.want) << row.text;
    } else {
      // This has to be an ASSERT: it leaves the test before error() is called on a result that
      // holds a state.
      ASSERT_FALSE(got.has_value()) << row.text;
      // Searches for a part of the description, so a row need not spell out the whole message,
      // such as the "invalid value: map" in front of "expected map with a single key".
      EXPECT_NE(got.error().description.find(row.failure), std::string::npos)
          << row.text << "\n  got: " << got.error().description << "\n want: " << row.failure;
    }
  }
}

}  // namespace
}  // namespace mod_status
