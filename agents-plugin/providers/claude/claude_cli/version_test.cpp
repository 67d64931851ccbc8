// A provider version's text and the reading of its numbers: digits only,
// each fitting 32 bits, exactly three of them.
#include "agents-plugin/providers/claude/claude_cli/version.hpp"

#include <gtest/gtest.h>

namespace claude_cli_version_test {

using claude_cli::CliVersion;

TEST(CliVersionText, ReadsAndWritesThreeNumbersAndAPreRelease) {
  EXPECT_EQ((CliVersion{2, 1, 5, "rc1"}).text(), "2.1.5-rc1");
  EXPECT_EQ((CliVersion{2, 1, 5, std::nullopt}).text(), "2.1.5");
  struct Row {
    std::string_view text;
    std::optional<CliVersion> read;
  };
  const Row rows[] = {
      {"2.1.5", CliVersion{2, 1, 5, std::nullopt}},
      {"2.1.5-rc1", CliVersion{2, 1, 5, "rc1"}},
      {"4294967295.0.1", CliVersion{4294967295u, 0, 1, std::nullopt}},
      {"4294967296.0.1", std::nullopt},  // over 32 bits
      {"2.1a.5", std::nullopt},
      {"1..3", std::nullopt},
      {"+1.2.3", std::nullopt},
      {"1.-2.3", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(CliVersion::parse(row.text), row.read);
    if (row.read) {
      EXPECT_EQ(row.read->text(), row.text);
    }
  }
}

}  // namespace claude_cli_version_test
