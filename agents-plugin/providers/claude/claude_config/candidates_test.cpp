// The settings candidates that are read: unreadable files and invalid JSON
// are passed over.
#include "agents-plugin/providers/claude/claude_config/candidates.hpp"

#include <map>

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

namespace claude_config_candidates_test {
namespace {

using claude_config::SettingsCandidate;

TEST(ParsedCandidates, InvalidJsonIsSkipped) {
  // The trailing comma makes the first text invalid JSON, and the third file is readable but
  // empty, so both get past the read and fail at the parse. The array shows that a document need
  // not be an object.
  const std::map<std::string, std::string> files = {
      {"/w/.claude/settings.local.json", R"({"model":"opus",})"},
      {"/w/.claude/settings.json", R"({"permissions":{"defaultMode":"auto"}})"},
      {"/h/.claude/settings.json", ""},
      {"/h/.claude.json", "[1,2]"},
  };
  std::vector<std::string> asked;
  // Notes the path before looking it up, so a missing file is counted as asked for too.
  const auto read = [&](const std::filesystem::path& p) -> std::optional<std::string> {
    asked.push_back(p.string());
    const auto it = files.find(p.string());
    if (it == files.end()) return std::nullopt;
    return it->second;
  };
  const std::vector<SettingsCandidate> candidates = {{"/w/.claude/settings.local.json", "projectLocal"},
                                                     {"/w/.claude/settings.json", "project"},
                                                     {"/w/missing.json", "project"},
                                                     {"/h/.claude/settings.json", "user"},
                                                     {"/h/.claude.json", "user"}};
  const auto parsed = claude_config::parsed_candidates(candidates, read);
  // Of five candidates three drop out: the trailing comma, the path that is not in the map and the
  // empty file. The scopes below show that the two left kept their order and their own labels.
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[0].scope, "project");
  EXPECT_EQ(boost::json::serialize(parsed[0].document), R"({"permissions":{"defaultMode":"auto"}})");
  EXPECT_EQ(parsed[1].scope, "user");
  EXPECT_EQ(boost::json::serialize(parsed[1].document), "[1,2]");
  EXPECT_EQ(asked.size(), candidates.size()) << "every candidate is read, in order";
  EXPECT_TRUE(claude_config::parsed_candidates({}, read).empty());
}

}  // namespace
}  // namespace claude_config_candidates_test
