#include "agents-plugin/clones/paths/clone_names/scratch_name.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace agents::clone {
namespace {

TEST(CloneScratchNames, MadeAndReadBack) {
  EXPECT_EQ(scratch_name(kTrashPrefix, "my-app", 12, 3), ".trash-my-app-12-3");
  EXPECT_EQ(scratch_name(kBuildingPrefix, "a1", 7, 0), ".building-a1-7-0");
  EXPECT_TRUE(scratch_name(kTrashPrefix, "a1", 7, 0).starts_with(scratch_stem(kTrashPrefix, "a1")));

  struct Case {
    const char* name;
    std::optional<std::string> folder;
  };
  const Case cases[] = {
      {".trash-my-app-12-3", "my-app"},
      {".trash-a-1-0-12-3", "a-1-0"},  // the last two parts are the id and the counter
      {".trash-x-12-", std::nullopt},  // empty counter
      {".trash-x--3", std::nullopt},   // empty id
      {".trash--12-3", std::nullopt},  // empty folder name
      {".trash-x-1a-3", std::nullopt},
      {".trash-x-12-3 ", std::nullopt},
      {".trash-12-3", std::nullopt},   // no folder name part at all
      {".building-x-12-3", std::nullopt},
      {"x.trash-12-3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_scratch_name(c.name, kTrashPrefix), c.folder) << c.name;
}

}  // namespace
}  // namespace agents::clone
