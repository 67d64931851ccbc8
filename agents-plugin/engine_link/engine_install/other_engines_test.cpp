/*
 * Checks the walk over install names in a temporary folder: which file names it yields, how the
 * current name is left out, and how a folder that cannot be opened differs from one that can.
 */
#include "agents-plugin/engine_link/engine_install/other_engines.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace keeper {
namespace {

// Directory order is not fixed, so the names are sorted before they are compared.
std::vector<std::string> drain(OtherEngineNames walk) {
  std::vector<std::string> out;
  while (auto name = walk.next()) out.push_back(*name);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(OtherEngineNames, YieldsInstallNamesButTheCurrentOne) {
  testing_support::TempDir tmp("other-engines");
  // Two names fit. The others have nothing after the last dash, an x for the number, a tail that
  // is not hexadecimal, no tail, or another shape altogether.
  for (const char* name : {"vantory-engine-12-abc123", "vantory-engine-13-ff", "vantory-engine-14-", "vantory-engine-x-ab",
                           "vantory-engine-15-xyz", "current.json", "vantory-engine-16"})
    std::ofstream(tmp.path() / name) << "";
  EXPECT_EQ(drain(other_engine_names(tmp.path(), std::string("vantory-engine-13-ff"))),
            (std::vector<std::string>{"vantory-engine-12-abc123"}));
  // With no current name nothing is held back, so the 13 build appears too.
  EXPECT_EQ(drain(other_engine_names(tmp.path(), std::nullopt)),
            (std::vector<std::string>{"vantory-engine-12-abc123", "vantory-engine-13-ff"}));
  EXPECT_EQ(drain(other_engine_names(tmp.path() / "missing", std::nullopt)), std::vector<std::string>{});
  // The prune reports a folder it cannot open; an empty one is no failure.
  EXPECT_FALSE(other_engine_names(tmp.path(), std::nullopt).open_error());
  EXPECT_EQ(other_engine_names(tmp.path() / "missing", std::nullopt).open_error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace keeper
