#include "kit/posix_file.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace kit {
namespace {

namespace fs = std::filesystem;

std::string pf_read(const fs::path& path) {
  auto bytes = read_regular_file(path);
  return bytes ? *bytes : "<unreadable>";
}

TEST(ReplaceThrough, ReplacesWholeOrLeavesTheFileAndNoTemporary) {
  testing_support::TempDir dir;
  const fs::path target = dir.path() / "state.json", tmp = dir.path() / "state.tmp42";
  ASSERT_TRUE(replace_through(target, tmp, "first"));
  ASSERT_TRUE(replace_through(target, tmp, "second"));
  EXPECT_EQ(pf_read(target), "second");
  EXPECT_FALSE(fs::exists(tmp));

  // The rename fails (a directory stands at the target): the old content
  // of a file elsewhere is not touched and the temporary file goes.
  const fs::path blocked = dir.path() / "blocked";
  fs::create_directories(blocked / "inside");
  const auto refused = replace_through(blocked, tmp, "third");
  ASSERT_FALSE(refused);
  EXPECT_NE(describe(refused.error()).find("rename"), std::string::npos) << describe(refused.error());
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_TRUE(fs::is_directory(blocked / "inside"));

  // A temporary name that is a link is never written through.
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_symlink(elsewhere, tmp);
  EXPECT_FALSE(replace_through(target, tmp, "fourth"));
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_EQ(pf_read(target), "second");
}

}  // namespace
}  // namespace kit
