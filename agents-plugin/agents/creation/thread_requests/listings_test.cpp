#include "agents-plugin/agents/creation/thread_requests/listings.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace thread_requests {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> drain(RequestFiles walk) {
  std::vector<std::string> out;
  while (auto path = walk.next()) out.push_back(path->filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ThreadRequestListings, RegularFilesFollowLinksAndJsonFilesAreVisibleJson) {
  testing_support::TempDir tmp("request-listing");
  const fs::path& dir = tmp.path();
  for (const char* name : {"r1.json", ".x.json", ".json", "notes.txt"}) std::ofstream(dir / name) << "{}";
  fs::create_directory(dir / "a.json");
  fs::create_directory(tmp.path() / "elsewhere");
  std::ofstream(dir / "elsewhere" / "target.json") << "{}";
  fs::create_symlink(dir / "elsewhere" / "target.json", dir / "link.json");
  fs::create_symlink(dir / "nowhere", dir / "dangling.json");
  EXPECT_EQ(drain(regular_files(dir)),
            (std::vector<std::string>{".json", ".x.json", "link.json", "notes.txt", "r1.json"}));
  EXPECT_EQ(drain(json_files(dir)), (std::vector<std::string>{"link.json", "r1.json"}));
  EXPECT_EQ(drain(json_files(dir / "missing")), std::vector<std::string>{});
}

}  // namespace
}  // namespace thread_requests
