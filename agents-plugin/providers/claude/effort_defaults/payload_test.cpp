#include "agents-plugin/providers/claude/effort_defaults/payload.hpp"

#include <map>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace effort_defaults {
namespace {

TEST(EffortDefaultsPayload, WritesTheExactText) {
  struct Row {
    std::map<std::string, std::string> models;
    std::string_view want;
  };
  std::map<std::string, std::string> inserted;
  inserted.emplace("sonnet", "high");
  inserted.emplace("Opus", "max");
  inserted.emplace("opus", "default");
  const Row rows[] = {
      {{}, "{}"},
      {inserted, R"({"Opus":"max","opus":"default","sonnet":"high"})"},
      {{{"m\"1", "a\nb"}}, R"({"m\"1":"a\nb"})"},
      {{{"m\xff", "lo\xc3w"}}, "{\"m\xef\xbf\xbd\":\"lo\xef\xbf\xbdw\"}"},
  };
  for (const auto& row : rows) EXPECT_EQ(payload_json(row.models), row.want);
}

}  // namespace
}  // namespace effort_defaults
