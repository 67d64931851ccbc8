/*
 * Runs the line-by-line copy on real files in a temporary directory and checks content, permission
 * bits and the kind of error reported.
 */
#include "engine/path_rewrite/rewrite_copy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace rewrite_copy_test {

namespace fs = std::filesystem;
using testing_support::slurp;
using testing_support::spill;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  // Gives 0 when stat fails, so a missing file cannot pass for one with mode 0640.
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(RewriteCopy, RewritesEachLineKeepsTheUnfinishedLastAndTakesTheSourceBits) {
  testing_support::TempDir dir;
  const fs::path src = dir.path() / "src.jsonl";
  const fs::path dst = dir.path() / "dst.jsonl";
  // A long line crosses the 8 KiB buffers; a bad line stays as it is.
  const std::string long_text(20'000, 'z');
  spill(src, "{\"cwd\":\"/home/a/proj\",\"k\":\"/home/a/proj/x\"}\n"
             "not json /home/a/proj\n"
             "{\"t\":\"" + long_text + " /home/a/proj\"}\n"
             "{\"cwd\":\"/home/a/proj\"}");
  ::chmod(src.c_str(), 0640);
  // The old destination differs in content and mode, so a result that kept either one would be
  // noticed.
  spill(dst, "old content that must go");
  ::chmod(dst.c_str(), 0666);
  const auto rules = path_rewrite::Rules{}.push("/home/a/proj", "/work/x");
  ASSERT_TRUE(path_rewrite::rewrite_copy(src, dst, rules).has_value());
  EXPECT_EQ(slurp(dst), "{\"cwd\":\"/work/x\",\"k\":\"/work/x/x\"}\n"
                        "not json /home/a/proj\n"
                        "{\"t\":\"" + long_text + " /work/x\"}\n"
                        "{\"cwd\":\"/work/x\"}");
  // Neither the old 0666 nor the 0600 used at creation may remain.
  EXPECT_EQ(mode_of(dst), 0640U);
}

TEST(RewriteCopy, AMissingSourceLeavesTheDestinationAlone) {
  testing_support::TempDir dir;
  const fs::path dst = dir.path() / "dst.jsonl";
  spill(dst, "keep");
  const auto r = path_rewrite::rewrite_copy(dir.path() / "missing", dst, path_rewrite::Rules{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, kit::IoKind::NotFound);
  // Holds because the source is opened before the destination is removed.
  EXPECT_EQ(slurp(dst), "keep");
}

TEST(RewriteCopy, ADestinationThatCannotBeMadeIsAnError) {
  testing_support::TempDir dir;
  spill(dir.path() / "src", "{}\n");
  spill(dir.path() / "file", "x");
  // A regular file stands where a directory is needed, so removing the old destination already
  // fails, with an error other than "nothing there".
  const auto r = path_rewrite::rewrite_copy(dir.path() / "src", dir.path() / "file" / "dst", path_rewrite::Rules{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, kit::IoKind::NotADirectory);
}

}  // namespace rewrite_copy_test
