#include "engine/child/muse/status.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <optional>
#include <string>

namespace muse_status_test {
namespace {

json::Value parse(std::string_view text) { return boost::json::parse(text); }
std::string text(const std::optional<json::Value>& v) { return v ? boost::json::serialize(*v) : "-"; }

struct Slots {
  std::string usage, token_usage, context_usage;
};
Slots slots(const child::MuseStatus& s) { return {text(s.usage), text(s.token_usage), text(s.context_usage)}; }

TEST(MuseStatus, EachMessageFillsItsSlotOrNone) {
  const std::string kept_usage = R"({"method":"usage/changed","params":{"window":1}})";
  struct Case {
    const char* message;
    const char* usage;  // "=" keeps the seeded usage
    const char* token_usage;
    const char* context_usage;
  };
  const Case cases[] = {
      {R"({"method":"usage/changed","params":{}})", "=", "-", "-"},
      {R"({"method":"usage/changed","params":{"weekly":{"used":3}}})",
       R"({"method":"usage/changed","params":{"weekly":{"used":3}}})", "-", "-"},
      {R"({"method":"usage/changed","params":{"window":null,"x":1}})",
       R"({"method":"usage/changed","params":{"window":null,"x":1}})", "-", "-"},
      {R"({"method":"usage/changed","params":[{"window":1}]})", "=", "-", "-"},
      {R"({"method":"usage/changed"})", "=", "-", "-"},
      {R"({"method":"vantory/usage","params":{"usage":{}}})", "=", "-", "-"},
      {R"({"method":"vantory/usage","params":{"usage":"full"}})", "=", "-", "-"},
      {R"({"method":"vantory/usage","params":{"usage":{"window":2}}})",
       R"({"method":"vantory/usage","params":{"usage":{"window":2}}})", "-", "-"},
      // Token and context usage take any params, or none.
      {R"({"jsonrpc":"2.0","method":"session/tokenUsage"})", "=", R"({"jsonrpc":"2.0","method":"session/tokenUsage"})",
       "-"},
      {R"({"method":"session/contextUsage","params":{"usedTokens":9}})", "=", "-",
       R"({"method":"session/contextUsage","params":{"usedTokens":9}})"},
      {R"({"method":"Session/tokenUsage","params":{}})", "=", "-", "-"},
      {R"({"method":7,"params":{"window":1}})", "=", "-", "-"},
      {R"({"result":{"window":1}})", "=", "-", "-"},
  };
  for (const Case& c : cases) {
    child::MuseStatus status;
    status.usage = parse(kept_usage);
    child::muse_remember_status(status, parse(c.message));
    const Slots got = slots(status);
    EXPECT_EQ(got.usage, std::string(c.usage) == "=" ? kept_usage : c.usage) << c.message;
    EXPECT_EQ(got.token_usage, c.token_usage) << c.message;
    EXPECT_EQ(got.context_usage, c.context_usage) << c.message;
  }
}

TEST(MuseStatus, NewerMessageReplacesOnlyItsSlot) {
  child::MuseStatus status;
  child::muse_remember_status(status, parse(R"({"method":"session/tokenUsage","params":{"n":1}})"));
  child::muse_remember_status(status, parse(R"({"method":"usage/changed","params":{"window":"a"}})"));
  child::muse_remember_status(status, parse(R"({"method":"session/tokenUsage","params":{"n":2}})"));
  child::muse_remember_status(status, parse(R"({"method":"vantory/usage","params":{"usage":{"weekly":"b"}}})"));
  const Slots got = slots(status);
  EXPECT_EQ(got.usage, R"({"method":"vantory/usage","params":{"usage":{"weekly":"b"}}})");
  EXPECT_EQ(got.token_usage, R"({"method":"session/tokenUsage","params":{"n":2}})");
  EXPECT_EQ(got.context_usage, "-");
}

TEST(MuseStatus, UsageWindows) {
  struct Case {
    const char* message;
    std::optional<std::pair<const char*, const char*>> want;  // window, weekly ("-" absent)
  };
  const Case cases[] = {
      {R"({"method":"usage/changed","params":{"window":{"pct":5},"weekly":null}})", {{R"({"pct":5})", "null"}}},
      {R"({"method":"usage/changed","params":{"weekly":2}})", {{"-", "2"}}},
      {R"({"method":"usage/changed","params":{}})", {{"-", "-"}}},
      {R"({"method":"usage/changed","params":"x"})", {{"-", "-"}}},
      {R"({"method":"usage/changed"})", std::nullopt},
      {R"({"params":{"window":1}})", {{"1", "-"}}},
      {R"({"method":"vantory/usage","params":{"usage":{"window":1,"weekly":2},"window":9}})", {{"1", "2"}}},
      {R"({"method":"vantory/usage","params":{"usage":"full"}})", {{"-", "-"}}},
      {R"({"method":"vantory/usage","params":{"usage":{}}})", {{"-", "-"}}},
      {R"({"method":"vantory/usage","params":{"window":1}})", std::nullopt},
      {R"({"method":"vantory/usage","params":[{"usage":{}}]})", std::nullopt},
      {R"({"method":"vantory/usage"})", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = child::usage_windows(parse(c.message));
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.message;
    if (!got) continue;
    EXPECT_EQ(text(got->window), c.want->first) << c.message;
    EXPECT_EQ(text(got->weekly), c.want->second) << c.message;
  }
  // Equal windows compare equal however the messages differ otherwise, so the
  // driver sees no change.
  EXPECT_EQ(child::usage_windows(parse(R"({"method":"usage/changed","params":{"window":1,"at":2}})")),
            child::usage_windows(parse(R"({"method":"vantory/usage","params":{"usage":{"window":1}}})")));
  EXPECT_NE(child::usage_windows(parse(R"({"method":"usage/changed","params":{"window":1}})")),
            child::usage_windows(parse(R"({"method":"usage/changed","params":{"window":1,"weekly":1}})")));
}

TEST(MuseStatus, StampObservedAt) {
  const struct {
    const char* message;
    std::uint64_t ms;
    const char* want;
  } cases[] = {
      {R"({"a":1})", 5, R"({"a":1,"vantory_observed_at_ms":5})"},
      {R"({"vantory_observed_at_ms":1,"a":1})", 18446744073709551615u,
       R"({"vantory_observed_at_ms":18446744073709551615,"a":1})"},
      {R"([1,{"a":1}])", 5, R"([1,{"a":1}])"},
      {R"("x")", 5, R"("x")"},
  };
  for (const auto& c : cases) {
    const json::Value message = parse(c.message);
    EXPECT_EQ(text(child::stamp_observed_at(message, c.ms)), c.want) << c.message;
    EXPECT_EQ(text(message), text(parse(c.message))) << "the message itself is left as it was";
  }
}

}  // namespace
}  // namespace muse_status_test
