/*
 * Checks the contained walk and the two link resolvers on a real tree built anew for each test.
 * The fixture makes a root with inner, climbing, absolute and looping links beside an outside
 * folder, and root() lends its descriptor to the calls. Results are compared as component lists
 * and, where a directory comes back open, by device and inode through same_file. Descriptor counts
 * around the calls show that successes and failures alike leave nothing open.
 */
#include "agents-plugin/clones/copy/clone_nested/walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/clones/copy/clone_nested/test_fixture.hpp"
#include "testing/files.hpp"
#include "testing/shell.hpp"
#include "testing/temp_dir.hpp"

namespace cn_walk_test {

namespace fs = std::filesystem;
using clone_nested::ContainedRoot;
using clone_nested::ContainError;
using clone_nested::UniqueFd;
using cn_fixture::open_fds;
using Names = std::vector<std::string>;

// root/ holds a/ and b/inner/, a file f, and links: a/link -> ../b, a/up ->
// ../../outside (climbs), a/out -> <outside> and a/in -> <root>/b (absolute),
// loop1 <-> loop2, and the chain l1 -> l2 -> ... -> l41 -> b. outside/ lies
// beside root/.
class ContainedWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "a");
    fs::create_directories(root_ / "b" / "inner");
    fs::create_directories(outside_);
    testing_support::spill(root_ / "f", "file");
    // Needs the folder to exist already, and comes before the links because a/in is written with
    // it. The temporary folder may itself be reached through links, so root_ alone might not
    // match.
    canonical_ = cn_fixture::canonical(root_);
    fs::create_symlink("../b", root_ / "a" / "link");
    fs::create_symlink("../../outside", root_ / "a" / "up");
    fs::create_symlink(outside_, root_ / "a" / "out");
    fs::create_symlink(canonical_ + "/b", root_ / "a" / "in");
    fs::create_symlink("loop2", root_ / "loop1");
    fs::create_symlink("loop1", root_ / "loop2");
    // A walk from l2 meets l2 to l41, which is 40 links, and one from l1 meets 41, so the two
    // starts lie on either side of kWalkLinks.
    for (int i = 1; i <= 41; ++i)
      fs::create_symlink(i == 41 ? std::string("b") : "l" + std::to_string(i + 1), root_ / ("l" + std::to_string(i)));
    root_fd_ = UniqueFd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root_fd_);
  }

  // the deep tree's paths are too long for the temporary folder's own removal
  void TearDown() override { EXPECT_TRUE(testing_support::sh_ok("rm -rf " + testing_support::sh_quote(root_))); }

  // The descriptor is only lent; root_fd_ keeps owning it, so a ContainedRoot must not outlive the
  // fixture.
  ContainedRoot root() const { return ContainedRoot{canonical_, root_fd_.get()}; }

  // Declared first because root_ and outside_ are initialized from it, in declaration order.
  const testing_support::TempDir base_;
  const fs::path root_ = base_.path() / "root";
  const fs::path outside_ = base_.path() / "outside";
  std::string canonical_;
  UniqueFd root_fd_;
};

// What a walk gave: the walked names, or the failure's code and text.
struct Want {
  // No value means that a failure is expected, and then code and text_has apply. An empty text_has
  // is found in any text, so it checks nothing.
  std::optional<Names> walked;
  std::string code = "";
  std::string text_has = "";
};

TEST_F(ContainedWalk, WalksOnlyInsideTheRoot) {
  struct Case {
    Names components;
    Want want;
  };
  // The empty list must give the root itself with no names walked. A plain file fails as "not a
  // directory" because it is no link and the open's error is passed on.
  const Case cases[] = {
      {{}, {Names{}}},
      {{"b", "inner"}, {Names{"b", "inner"}}},
      {{"f"}, {std::nullopt, "ioError", "not a directory"}},
      {{"f", "x"}, {std::nullopt, "ioError", "not a directory"}},
      {{"a", "link"}, {Names{"b"}}},
      {{"a", "link", "inner"}, {Names{"b", "inner"}}},
      {{"a", "in", "inner"}, {Names{"b", "inner"}}},
      {{"a", "up"}, {std::nullopt, "symlinkEscape"}},
      {{"a", "out"}, {std::nullopt, "symlinkEscape"}},
      {{"loop1"}, {std::nullopt, "symlinkEscape"}},
      {{"l2"}, {Names{"b"}}},                     // 40 links
      {{"l1"}, {std::nullopt, "symlinkEscape"}},  // 41
      {{"missing"}, {std::nullopt, "ioError", "entity not found"}},
      {{"a", ".."}, {std::nullopt, "ioError", "not a single name"}},
      {{"a/link"}, {std::nullopt, "ioError", "not a single name"}},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& name : c.components) label += "/" + name;
    // Read outside the inner block, so that the walk's result and its descriptor are gone at the
    // second count.
    const std::size_t before = open_fds();
    {
      const auto walked = clone_nested::contained_walk_copy(root(), c.components, false);
      if (c.want.walked) {
        ASSERT_TRUE(walked.has_value()) << label << ": " << walked.error().text();
        EXPECT_EQ(walked->walked, *c.want.walked) << label;
        // Rebuilds the expected place from the link-free names; comparing device and inode then
        // proves that the descriptor and the list agree.
        fs::path at = root_;
        for (const std::string& name : *c.want.walked) at /= name;
        EXPECT_TRUE(cn_fixture::same_file(walked->dir.get(), at)) << label;
        // Matters most for the empty walk, where handing back the root's own descriptor would let
        // the result close it.
        EXPECT_NE(walked->dir.get(), root_fd_.get()) << label;
        EXPECT_EQ(::fcntl(walked->dir.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << label;
      } else {
        ASSERT_FALSE(walked.has_value()) << label;
        EXPECT_EQ(walked.error().code(), c.want.code) << label;
        EXPECT_NE(walked.error().text().find(c.want.text_has), std::string::npos) << label << ": " << walked.error().text();
      }
    }
    EXPECT_EQ(open_fds(), before) << label;
  }
  EXPECT_GE(::fcntl(root_fd_.get(), F_GETFD), 0);  // the root's descriptor stays the caller's
}

TEST_F(ContainedWalk, CreatesMissingDirectoriesInsideTheRoot) {
  const std::size_t before = open_fds();
  {
    // "a" opens and "link" is swapped for "b". Then "new" and "deeper" are each found missing,
    // made and taken again, so both appear in b/ and not in a/.
    const auto made = clone_nested::contained_walk_copy(root(), {"a", "link", "new", "deeper"}, true);
    ASSERT_TRUE(made.has_value()) << made.error().text();
    EXPECT_EQ(made->walked, (Names{"b", "new", "deeper"}));
    EXPECT_TRUE(cn_fixture::same_file(made->dir.get(), root_ / "b" / "new" / "deeper"));
    // through a link that leaves the root nothing is made
    const auto refused = clone_nested::contained_walk_copy(root(), {"a", "out", "made"}, true);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ContainError::Kind::SymlinkEscape);
  }
  EXPECT_EQ(open_fds(), before);
  // The refusal comes while "out" is being resolved, before "made" is taken from the queue, so no
  // mkdir reaches the outside folder.
  EXPECT_TRUE(fs::is_empty(outside_));
}

TEST_F(ContainedWalk, SettlesWithinFourThousandNinetySixSteps) {
  // 4,096 nested directories "d", made relative to each other (their path is longer than PATH_MAX)
  {
    // A duplicate, since `at` moves down the tree and root_fd_ has to remain on the root.
    UniqueFd at(::dup(root_fd_.get()));
    for (int i = 0; i < 4096; ++i) {
      ASSERT_EQ(::mkdirat(at.get(), "d", 0700), 0) << i;
      at = UniqueFd(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(at) << i;
    }
  }
  // Counted after the block above has closed the descriptor of the deepest directory.
  const std::size_t before = open_fds();
  {
    // Without links or missing names one component costs one step, so 4096 names use up exactly
    // kWalkSteps.
    const Names deepest(4096, "d");
    const auto walked = clone_nested::contained_walk_copy(root(), deepest, false);
    ASSERT_TRUE(walked.has_value()) << walked.error().text();
    EXPECT_EQ(walked->walked.size(), 4096u);
    Names further = deepest;
    // The tree has no 4097th directory, yet the error is not "not found": the step count is
    // checked before the name is opened.
    further.push_back("d");
    const auto unsettled = clone_nested::contained_walk_copy(root(), further, false);
    ASSERT_FALSE(unsettled.has_value());
    EXPECT_EQ(unsettled.error().text(), "contained walk did not settle");
  }
  EXPECT_EQ(open_fds(), before);
}

TEST_F(ContainedWalk, ResolvesLinkTextsBelowTheRoot) {
  // The alias leads to the root under a path that does not begin with canonical_, so only the
  // realpath branch can place it.
  fs::create_directory_symlink(root_, base_.path() / "alias");
  const std::string alias = (base_.path() / "alias").string();
  struct Case {
    Names base;
    std::string text;
    std::optional<Names> want;
  };
  // An empty text names the link's own folder. From "a", the first ".." reaches the root and the
  // second would leave it. The canonical path followed by "/../outside" starts like the root but
  // is refused for climbing.
  const Case cases[] = {
      {{"a"}, "../b/./inner", Names{"b", "inner"}},
      {{"a"}, "", Names{"a"}},
      {{"a"}, "../../x", std::nullopt},
      {{}, canonical_ + "/b", Names{"b"}},
      {{}, canonical_, Names{}},
      {{}, canonical_ + "/../outside", std::nullopt},
      {{}, alias + "/b/inner", Names{"b", "inner"}},  // resolved, then found below the root
      {{}, outside_.string(), std::nullopt},
      {{}, "/no/such/place", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(clone_nested::resolve_link_target(canonical_, c.base, c.text), c.want) << c.text;
}

TEST_F(ContainedWalk, FollowsLinkChainsToTheirEnd) {
  fs::create_symlink("../f", root_ / "a" / "tofile");
  // Two links in a row: "twice" gives a/tofile, whose "../f" read from "a" gives f. The chain ends
  // there with no parent names and the name "f".
  fs::create_symlink("a/tofile", root_ / "twice");
  struct Case {
    Names base;
    std::string text;
    Want want;  // walked: the target's folder, with its name last
  };
  // In "link/inner" the link is a parent and is followed by the walk; in "a/link" it is the last
  // name and is followed by the chain loop. Both must report the place below b without the link.
  const Case cases[] = {
      {{}, "twice", {Names{"f"}}},
      {{}, "a/link", {Names{"b"}}},
      {{"a"}, "link/inner", {Names{"b", "inner"}}},
      {{}, "nothing", {std::nullopt, "missing"}},
      {{"a"}, "..", {std::nullopt, "missing"}},  // the root itself
      {{}, "f/x", {std::nullopt, "missing"}},
      {{}, "/etc", {std::nullopt, "symlinkEscape"}},
      {{}, "../x", {std::nullopt, "symlinkEscape"}},
      {{}, "a/up", {std::nullopt, "symlinkEscape"}},
      {{}, "loop1", {std::nullopt, "symlinkEscape"}},
  };
  for (const Case& c : cases) {
    const std::size_t before = open_fds();
    {
      const auto end = clone_nested::resolve_link_chain(root(), c.base, c.text);
      if (c.want.code == "symlinkEscape") {
        ASSERT_FALSE(end.has_value()) << c.text;
        EXPECT_EQ(end.error().kind, ContainError::Kind::SymlinkEscape) << c.text;
      } else {
        ASSERT_TRUE(end.has_value()) << c.text << ": " << end.error().text();
        // "missing" is only a label of this table: the call succeeds and returns an empty
        // optional, which differs from an error.
        if (!c.want.walked) {
          EXPECT_FALSE(end->has_value()) << c.text;
        } else {
          ASSERT_TRUE(end->has_value()) << c.text;
          // Parent names and final name are joined to fit Want; for {"b", "inner"} the open folder
          // checked below is b.
          Names got = (*end)->parent.walked;
          got.push_back((*end)->name);
          EXPECT_EQ(got, *c.want.walked) << c.text;
          fs::path folder = root_;
          for (const std::string& name : (*end)->parent.walked) folder /= name;
          EXPECT_TRUE(cn_fixture::same_file((*end)->parent.dir.get(), folder)) << c.text;
        }
      }
    }
    EXPECT_EQ(open_fds(), before) << c.text;
  }
}

}  // namespace cn_walk_test
