#include "kit/posix_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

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

// The cap is the caller's; a file past it is refused before anything is
// read, whatever size it reports (a sparse one of 1 TB holds no memory's worth).
TEST(ReadRegularFile, RefusesPastTheCallersCapAndALinkWhenAsked) {
  testing_support::TempDir dir;
  const fs::path four = dir.path() / "four", huge = dir.path() / "huge", link = dir.path() / "link";
  std::ofstream(four, std::ios::binary) << "four";
  {
    std::ofstream created(huge);
  }
  ASSERT_EQ(::truncate(huge.c_str(), off_t{1} << 40), 0);
  fs::create_symlink(four, link);
  struct Case {
    const char* name;
    fs::path path;
    std::size_t cap;
    LastLink links;
    std::expected<std::string, int> want;
  };
  const Case cases[] = {
      {"at the cap", four, 4, LastLink::Follow, "four"},
      {"one past the cap", four, 3, LastLink::Follow, std::unexpected(EFBIG)},
      {"a sparse terabyte", huge, std::size_t{1} << 20, LastLink::Follow, std::unexpected(EFBIG)},
      {"a link followed", link, 4, LastLink::Follow, "four"},
      {"a link refused", link, 4, LastLink::Refuse, std::unexpected(ELOOP)},
      {"a file where links are refused", four, kWholeFile, LastLink::Refuse, "four"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_regular_file(c.path, c.cap, c.links), c.want) << c.name;
}

}  // namespace
}  // namespace kit
