// Reading a provider kind from a command argument.
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "agents-plugin/workspace_store/workspace/records.hpp"

namespace workspace {
namespace {

// Any string reads, with an unlisted or differently cased spelling giving unknown. An object reads
// only with exactly one member whose value is null; its key is then treated like a string.
TEST(AgentKindArgument, SpellingsFormsAndFailures) {
  struct Row {
    std::string_view json;
    std::optional<AgentKind> want;  // nullopt: the read fails
  };
  const Row rows[] = {
      {R"("claude")", AgentKind::claude},
      {R"("codex")", AgentKind::codex},
      {R"("muse")", AgentKind::muse},
      {R"("gemini")", AgentKind::unknown},
      {R"("Claude")", AgentKind::unknown},
      {R"("")", AgentKind::unknown},
      {R"({"claude":null})", AgentKind::claude},
      {R"({"gemini":null})", AgentKind::unknown},
      {R"({"claude":1})", std::nullopt},
      {R"({"gemini":"x"})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"claude":null,"codex":null})", std::nullopt},
      {R"(["claude"])", std::nullopt},
      {"1", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& row : rows) {
    // parse throws on malformed text, so each row must hold valid JSON; the failures tested here
    // are of shape only.
    const auto got = agent_kind_from_value(boost::json::parse(row.json));
    if (row.want) {
      ASSERT_TRUE(got.has_value()) << row.json << ": " << got.error();
      EXPECT_EQ(*got, *row.want) << row.json;
    } else {
      // The streamed part runs only when the check fails, that is when a value is present, so *got
      // is not read from an error.
      EXPECT_FALSE(got.has_value()) << row.json << " read as " << spelling(*got);
    }
  }
}

}  // namespace
}  // namespace workspace
