/*
 * Runs both listings on real repositories built in a temporary folder and compares the paths they
 * give. Each test creates its repository first, then adds files, so that these stay outside git's
 * index. Results are sorted before comparison, and the rules for generated folder names are
 * checked without git.
 */
#include "agents-plugin/clones/paths/untracked_listing/listing.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/files.hpp"
#include "testing/own_home.hpp"
#include "testing/shell.hpp"
#include "testing/temp_dir.hpp"

namespace listing_test {
namespace {

namespace fs = std::filesystem;
using agents::clone::ignored_listing;
using agents::clone::is_generated_dir_name;
using agents::clone::untracked_listing;
using testing_support::kGit;
using testing_support::sh_ok;
using testing_support::sh_quote;
using testing_support::spill;

void run(const std::string& line) { ASSERT_TRUE(sh_ok(line)) << line; }

// Creates the parent folders first, so a test can name a deep file in one call.
void put(const fs::path& file, std::string_view bytes = "x") {
  fs::create_directories(file.parent_path());
  spill(file, bytes);
}

// The empty commit gives the repository a history without adding a file, so whatever a test writes
// later is untracked or ignored.
void init_repo(const fs::path& at) {
  run(std::string(kGit) + " init -q " + sh_quote(at) + " && " + std::string(kGit) + " -C " + sh_quote(at) +
      " commit -q --allow-empty -m one");
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class Listing : public ::testing::Test {
 protected:
  testing_support::OwnHome home_;
  testing_support::TempDir dir_;
};

// A wholly ignored folder holding everything a walk must tell apart: plain
// files deep down, a link, generated folders, a nested repository, a name
// that is not UTF-8; beside it an ignored generated folder, an ignored
// repository and a plain ignored file.
TEST_F(Listing, IgnoredFoldersAreWalkedWithoutGeneratedFoldersAndNestedRepositoriesListedOnce) {
  const fs::path clone = dir_.path() / "clone";
  init_repo(clone);
  // "dep/" is both ignored and a repository, so it must come back as one entry and not be walked.
  spill(clone / ".gitignore", ".env\nsecrets/\nnode_modules/\ndep/\n");
  put(clone / ".env");
  put(clone / "secrets" / "key.pem");
  put(clone / "secrets" / "a" / "b" / "deep.txt");
  // The walk does not follow links, so the link is listed under its own name beside the file that
  // it leads to.
  fs::create_symlink("key.pem", clone / "secrets" / "link");
  put(clone / "secrets" / "node_modules" / "pkg.js");
  put(clone / "secrets" / "out" / "o.txt");
  put(clone / "secrets" / "outer" / "kept.txt");  // merely begins with "out"
  init_repo(clone / "secrets" / "vendored");
  put(clone / "secrets" / "vendored" / "inside.txt");
  // The byte 0xFF never occurs in UTF-8. The walk skips such a name without setting walk_error,
  // which is why that flag is still expected to be false.
  put(clone / "secrets" / "bad\xff-name");
  put(clone / "node_modules" / "x.js");
  init_repo(clone / "dep");
  put(clone / "dep" / "file.txt");
  put(clone / "tracked-later.txt");  // untracked, not ignored

  const auto listing = ignored_listing(clone);
  ASSERT_TRUE(listing.has_value());
  EXPECT_FALSE(listing->walk_error);
  // The '/' at the end marks a nested repository; inside.txt and file.txt do not appear because
  // those folders are not entered.
  EXPECT_EQ(sorted(listing->paths),
            (std::vector<std::string>{".env", "dep/", "secrets/a/b/deep.txt", "secrets/key.pem", "secrets/link",
                                      "secrets/outer/kept.txt", "secrets/vendored/"}));
}

TEST_F(Listing, UntrackedListingNamesAnUnignoredNestedRepositoryAsItsFolder) {
  const fs::path clone = dir_.path() / "clone";
  init_repo(clone);
  spill(clone / ".gitignore", ".env\n");
  put(clone / ".env");
  put(clone / "notes" / "todo.md");
  init_repo(clone / "sub");
  put(clone / "sub" / "inner.txt");

  const auto untracked = untracked_listing(clone);
  ASSERT_TRUE(untracked.has_value());
  // .gitignore shows up because it was never committed, while .env is ignored and belongs to the
  // other listing.
  EXPECT_EQ(sorted(*untracked), (std::vector<std::string>{".gitignore", "notes/todo.md", "sub/"}));
}

// No repository is made here, so git fails and both calls give none, which a caller can tell apart
// from an empty list.
TEST_F(Listing, AFolderWhereGitFailsHasNoListings) {
  const fs::path plain = dir_.path() / "plain";
  put(plain / "file.txt");
  EXPECT_EQ(ignored_listing(plain), std::nullopt);
  EXPECT_EQ(untracked_listing(plain), std::nullopt);
}

TEST(ListingNames, GeneratedFolderNamesAreWholeCaseSensitiveComponents) {
  for (const char* name : {"out", "dist", "node_modules", ".venv", "__pycache__", ".parcel-cache", ".wf-cache"})
    EXPECT_TRUE(is_generated_dir_name(name)) << name;
  // "a/out" and "out/" are refused for their '/', since the function takes a single name and not a
  // path.
  for (const char* name : {"", "outer", "Out", "Build", "a/out", "out/", "node_modules2", ".git"})
    EXPECT_FALSE(is_generated_dir_name(name)) << name;
}

}  // namespace
}  // namespace listing_test
