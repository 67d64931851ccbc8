#include "agents-plugin/history_and_disk/attachments/canonical.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace attachments {
namespace {

namespace fs = std::filesystem;

TEST(InsertCanonicalPaths, ResolvesWhatExistsAndKeepsTheRest) {
  testing_support::TempDir tmp("attachments");
  // The temporary folder itself may lie behind a link (/tmp on some systems).
  const std::string root = fs::canonical(tmp.path()).string();
  fs::create_directories(root + "/real/sub");
  std::ofstream(root + "/real/sub/shot.png") << "png";
  fs::create_directory_symlink(root + "/real", root + "/link");
  fs::create_symlink(root + "/gone", root + "/dangling");

  const std::string canonical = root + "/real/sub/shot.png";
  struct Case {
    std::string given;
    std::string want;
  };
  const Case cases[] = {
      {canonical, canonical},
      {root + "/link/sub/shot.png", canonical},          // through a real symlink
      {root + "/real/./sub/shot.png", canonical},        // a "." component
      {root + "/real/sub/../sub//shot.png", canonical},  // ".." and a doubled separator
      {root + "/real/missing.png", root + "/real/missing.png"},  // missing: as given
      {root + "/dangling", root + "/dangling"},                   // a link to nothing
      {root + "/real/./nope/../x", root + "/real/./nope/../x"},   // not even normalised
      {"", ""},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    PathSet set;
    insert_canonical_paths(set, std::vector<std::string>{c.given});
    EXPECT_EQ(set, PathSet{c.want}) << c.given;
  }

  // A relative path is resolved against the working folder.
  const fs::path before = fs::current_path();
  fs::current_path(root + "/link");
  PathSet relative;
  insert_canonical_paths(relative, std::vector<std::string>{"sub/shot.png", "./sub/none"});
  fs::current_path(before);
  EXPECT_EQ(relative, (PathSet{canonical, "./sub/none"}));

  // Many spellings of one file are held once; what is already there stays.
  PathSet set{"/kept"};
  insert_canonical_paths(set, std::vector<std::string>{canonical, root + "/link/sub/shot.png",
                                                       root + "/real/./sub/shot.png", "/kept"});
  EXPECT_EQ(set, (PathSet{"/kept", canonical}));
}

}  // namespace
}  // namespace attachments
