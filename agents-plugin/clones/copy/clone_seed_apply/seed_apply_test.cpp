/*
 * Runs seed_apply on real folders and a real git repository below a temporary folder, and checks
 * the outcomes returned, the bytes left on disk and the lines logged. An outcome alone does not
 * tell a copied file from a skipped one, so the tests also read the files or the counts in the
 * summary line. The fixture makes the four folders; each test fills them, builds a plan with
 * from_project and from_sibling, and compares with outcomes from done and refused. The link tests
 * list the outside folder before and after the seed: any write through a link would show as a
 * difference. One of them runs a second thread that shares only the folders and a stop flag with
 * the test.
 */
#include "agents-plugin/clones/copy/clone_seed_apply/seed_apply.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/enginelog/log_capture.hpp"
#include "testing/files.hpp"
#include "testing/own_home.hpp"
#include "testing/shell.hpp"
#include "testing/temp_dir.hpp"

namespace seed_apply_test {

namespace fs = std::filesystem;
using agents::clone::seed_apply;
using agents::clone::SeededFile;
using agents::clone::SeedOutcome;
using testing_support::kGit;
using testing_support::sh_ok;
using testing_support::sh_quote;
using testing_support::slurp;
using testing_support::spill;

// A fatal assertion leaves only the function it stands in, so after a failed command the calling
// test goes on with the failure recorded.
void run(const std::string& line) { ASSERT_TRUE(sh_ok(line)) << line; }

// Sets access and modification time alike; a link at `file` would be stamped itself, not its
// target.
void set_mtime(const fs::path& file, time_t sec, long nsec) {
  const struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << file;
}

// Every entry below `dir` (links not followed) with its bytes, a link's text or "dir".
std::map<std::string, std::string> listing(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // An error ends the walk and what was found so far is returned, so a missing folder gives an
  // empty map. Links to folders are listed but not entered.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(dir).string();
    std::error_code type_ec;
    const auto type = it->symlink_status(type_ec).type();
    // The link test comes first and works on the entry itself: slurp would follow a link and
    // report the target's bytes, hiding that a link stands there.
    if (type == fs::file_type::symlink) out[rel] = "link " + fs::read_symlink(it->path(), type_ec).string();
    else if (type == fs::file_type::directory) out[rel] = "dir";
    else out[rel] = slurp(it->path());
  }
  return out;
}

int temporaries_in(const fs::path& dir) {
  int n = 0;
  // Each match adds 1 (a bool in a sum). The test looks at the last path component, so a temporary
  // left in a subfolder such as "sub" counts too.
  for (const auto& [rel, what] : listing(dir)) n += fs::path(rel).filename().string().starts_with(".vy-promote-");
  return n;
}

// Stands for a copy and for a skip alike: both have done set and no refusal.
SeedOutcome done(std::string rel) { return SeedOutcome{std::move(rel), std::nullopt, true}; }
SeedOutcome refused(std::string rel, std::string code) { return SeedOutcome{std::move(rel), std::move(code), false}; }

// A project folder, a sibling clone, the clone being seeded (a git
// repository) and a folder outside all of them.
class SeedApply : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const fs::path& dir : {project_, sibling_, clone_, outside_}) fs::create_directories(dir);
    // The tracked paths come from git, which has to find a repository in the clone.
    run(std::string(kGit) + " init -q " + sh_quote(clone_));
  }

  // The two helpers differ in the folder and in the closing flag, which is true for a sibling's
  // file; the flag decides which skip rules apply.
  SeededFile from_project(std::string rel) const { return SeededFile{std::move(rel), project_, false}; }
  SeededFile from_sibling(std::string rel) const { return SeededFile{std::move(rel), sibling_, true}; }

  const testing_support::OwnHome home_;
  // Members are built in the order they are declared, so base_ has to stay above the four paths
  // made from it.
  const testing_support::TempDir base_;
  const fs::path project_ = base_.path() / "project";
  const fs::path sibling_ = base_.path() / "sibling";
  const fs::path clone_ = base_.path() / "clone";
  const fs::path outside_ = base_.path() / "outside";
  testing_support::LogCapture log_;
};

TEST_F(SeedApply, CopiesWhatThePlanNeedsAndSkipsWhatTheCloneKeeps) {
  // Checked before anything else is seeded, while the log is still empty: an empty plan adds no
  // summary line.
  EXPECT_TRUE(seed_apply({}, clone_).empty());
  EXPECT_TRUE(log_.lines().empty());

  spill(project_ / ".env", "A=1\n");
  fs::create_directories(project_ / "config");
  spill(project_ / "config" / "local.json", "{}");  // its folder missing in the clone
  spill(project_ / "tracked.txt", "project's");
  spill(clone_ / "tracked.txt", "committed");
  // git ls-files reads the index, so the add is what makes tracked.txt a tracked path.
  run(std::string(kGit) + " -C " + sh_quote(clone_) + " add tracked.txt && " + std::string(kGit) + " -C " +
      sh_quote(clone_) + " commit -qm one");
  spill(sibling_ / "sib.txt", "sibling's");
  spill(clone_ / "sib.txt", "clone's");
  spill(sibling_ / "sibnew.txt", "from the sibling");
  spill(project_ / "same.txt", "project");
  spill(clone_ / "same.txt", "clone's");  // same size and time, other bytes: taken for unchanged
  // "project" and "clone's" are seven bytes each, so with equal times only the bytes differ, and
  // those are not compared.
  set_mtime(project_ / "same.txt", 1650000000, 42);
  set_mtime(clone_ / "same.txt", 1650000000, 42);
  // 14 bytes against 3: the sizes differ, so the file is copied whatever the two times are.
  spill(project_ / "changed.txt", "new and longer");
  spill(clone_ / "changed.txt", "old");
  // A folder stands where the plan wants a file; the copy has to fail and leave the folder alone.
  spill(project_ / "dir", "a file here");
  fs::create_directories(clone_ / "dir");

  const std::vector<SeededFile> plan = {
      from_project(".env"),        from_project("../escape"),  from_project("gone.txt"),
      from_project("tracked.txt"), from_sibling("sib.txt"),    from_sibling("sibnew.txt"),
      from_project("same.txt"),    from_project("changed.txt"), from_project("dir"),
      from_project("config/local.json"),
  };
  // In plan order, one outcome for each file: the refusal in second place and the failure in ninth
  // do not keep the later files from being handled.
  const std::vector<SeedOutcome> want = {
      done(".env"),        refused("../escape", "unsafeRelpath"), done("gone.txt"),
      done("tracked.txt"), done("sib.txt"),                        done("sibnew.txt"),
      done("same.txt"),    done("changed.txt"),                    refused("dir", "ioError"),
      done("config/local.json"),
  };
  EXPECT_EQ(seed_apply(plan, clone_), want);

  EXPECT_EQ(slurp(clone_ / ".env"), "A=1\n");
  EXPECT_EQ(slurp(clone_ / "config" / "local.json"), "{}");
  EXPECT_FALSE(fs::exists(clone_ / "gone.txt"));
  // Joined to the clone's path, "../escape" would land here, beside the clone.
  EXPECT_FALSE(fs::exists(base_.path() / "escape"));
  EXPECT_EQ(slurp(clone_ / "tracked.txt"), "committed");
  EXPECT_EQ(slurp(clone_ / "sib.txt"), "clone's");
  EXPECT_EQ(slurp(clone_ / "sibnew.txt"), "from the sibling");
  EXPECT_EQ(slurp(clone_ / "same.txt"), "clone's");
  EXPECT_EQ(slurp(clone_ / "changed.txt"), "new and longer");
  EXPECT_TRUE(fs::is_directory(clone_ / "dir"));
  EXPECT_EQ(temporaries_in(clone_), 0);

  // The whole line is compared, which also fixes that this warning does not name the path.
  EXPECT_EQ(log_.matching("refusing unsafe relpath"),
            std::vector<std::string>{"[vantory] WARN seed_apply: refusing unsafe relpath"});
  EXPECT_EQ(log_.matching("seed_apply: copy"),
            std::vector<std::string>{"[vantory] WARN seed_apply: copy dir failed: destination is not a regular file"});
  const auto summary = log_.matching("INFO seed_apply ");
  // Ten planned files: .env, changed.txt, config/local.json and sibnew.txt are copied; gone.txt,
  // tracked.txt, sib.txt and same.txt are skipped; ../escape and dir fail. The names are sorted by
  // bytes, not in plan order, and the comparison stops at dur_ms= because the duration varies.
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_TRUE(summary[0].starts_with("[vantory] INFO seed_apply clone=" + clone_.string() +
                                     " seeded=4 skipped=4 failed=2 names=[.env,changed.txt,config/local.json,"
                                     "sibnew.txt] dur_ms="))
      << summary[0];
}

TEST_F(SeedApply, AReplaceKeepsTheDestinationsOwnerAndTakesTheSourcesMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving the fixture another owner needs root";
  // 17 bytes here and 6 in the clone, so the first seed copies even if both files got the same
  // time.
  spill(project_ / ".env", "NEW=longer value\n");
  fs::permissions(project_ / ".env", static_cast<fs::perms>(0640));
  spill(clone_ / ".env", "OLD=1\n");
  ASSERT_EQ(::chown((clone_ / ".env").c_str(), 65534, 65534), 0);
  // Differs from the source's 0640, so the mode found afterwards shows which file it was taken
  // from.
  fs::permissions(clone_ / ".env", static_cast<fs::perms>(0600));

  EXPECT_EQ(seed_apply({from_project(".env")}, clone_), std::vector<SeedOutcome>{done(".env")});
  struct stat st {};
  ASSERT_EQ(::lstat((clone_ / ".env").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  // The mask drops the file type bits and keeps the permission bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(slurp(clone_ / ".env"), "NEW=longer value\n");
  EXPECT_EQ(temporaries_in(clone_), 0);

  // the copy has the source's time: the next seed leaves it
  EXPECT_EQ(seed_apply({from_project(".env")}, clone_), std::vector<SeedOutcome>{done(".env")});
  // The outcome would be the same after a second copy; only skipped=1 in the last line shows that
  // nothing was written.
  EXPECT_NE(log_.lines().back().find(" seeded=0 skipped=1 failed=0 names=[] "), std::string::npos)
      << log_.lines().back();
}

TEST_F(SeedApply, NeverWritesThroughALinkAtTheLeafOrAbove) {
  spill(outside_ / "secret", "outside bytes");
  fs::create_directories(outside_ / "dir");
  spill(outside_ / "dir" / ".env", "outside too");
  fs::create_symlink(outside_ / "secret", clone_ / ".env");
  fs::create_symlink(outside_ / "dir", clone_ / "sub");
  spill(project_ / ".env", "project");
  spill(sibling_ / ".env", "sibling");
  fs::create_directories(project_ / "sub");
  spill(project_ / "sub" / ".env", "project");
  fs::create_directories(sibling_ / "sub");
  spill(sibling_ / "sub" / "new", "sibling");
  // Taken once the outside folder is complete, so a new file, a changed one or a missing one
  // breaks the comparison below.
  const auto before = listing(outside_);

  // The same link at .env gives two results: the project's file is refused, while the sibling's is
  // skipped because a link already counts as something there. "sub/new" does not exist outside, so
  // a write through "sub" would create it.
  const std::vector<SeededFile> plan = {from_project(".env"), from_sibling(".env"), from_project("sub/.env"),
                                        from_sibling("sub/new")};
  const std::vector<SeedOutcome> want = {refused(".env", "symlinkEscape"), done(".env"),
                                         refused("sub/.env", "symlinkEscape"), refused("sub/new", "symlinkEscape")};
  EXPECT_EQ(seed_apply(plan, clone_), want);
  EXPECT_EQ(listing(outside_), before);
  // Three lines for four files: the sibling's .env is a skip, not a refusal, and logs no such
  // line.
  EXPECT_EQ(log_.matching("seed.refused"),
            (std::vector<std::string>{"[vantory] WARN seed.refused rel=.env reason=symlinkEscape",
                                      "[vantory] WARN seed.refused rel=sub/.env reason=symlinkEscape",
                                      "[vantory] WARN seed.refused rel=sub/new reason=symlinkEscape"}));
}

// A second thread swaps links to outside in and out of the clone's ".env"
// and "sub" while the seed runs again and again.
TEST_F(SeedApply, NeverWritesThroughALinkThatComesAndGoes) {
  spill(outside_ / "secret", "outside bytes");
  fs::create_directories(outside_ / "dir");
  spill(outside_ / "dir" / ".env", "outside too");
  const auto before = listing(outside_);
  spill(project_ / ".env", "project env");
  fs::create_directories(project_ / "sub");
  spill(project_ / "sub" / ".env", "project sub env");
  fs::create_directories(clone_ / "sub");
  // The swap partners. An exchange needs both names to exist, so the one for .env fails, without
  // harm, until the first seed has copied that file.
  fs::create_symlink(outside_ / "dir", clone_ / "sub-alt");
  fs::create_symlink(outside_ / "secret", clone_ / ".env-alt");

  std::atomic<bool> stop = false;
  std::thread swapper([&] {
    // The swaps go through this descriptor, with names relative to the clone folder.
    const int dir = ::open(clone_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const auto is_link = [dir](const char* name) {
      struct stat st {};
      return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    };
    while (!stop) {
      ::renameat2(dir, ".env", dir, ".env-alt", RENAME_EXCHANGE);
      ::renameat2(dir, "sub", dir, "sub-alt", RENAME_EXCHANGE);
      // symlinkat fails on a name that exists, so the new link is made as .env-new and renamed
      // over .env-alt, which replaces it in one step.
      if (!is_link(".env") && !is_link(".env-alt")) {  // a copy replaced the link: plant it again
        ::symlinkat((outside_ / "secret").c_str(), dir, ".env-new");
        ::renameat(dir, ".env-new", dir, ".env-alt");
      }
    }
    ::close(dir);
  });
  std::size_t rounds = 0;
  std::size_t copies = 0;
  std::size_t escapes = 0;
  // A race has no fixed number of rounds that provokes it, so the loop runs for a set time and the
  // counts below show whether both cases came up.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < until) {
    ++rounds;
    // Round 3 stamps 1600000003, while a copy from an earlier round carries 1600000002 at most.
    set_mtime(project_ / ".env", 1600000000 + static_cast<time_t>(rounds), 0);  // never taken for unchanged
    set_mtime(project_ / "sub" / ".env", 1600000000 + static_cast<time_t>(rounds), 0);
    for (const SeedOutcome& o : seed_apply({from_project(".env"), from_project("sub/.env")}, clone_)) {
      copies += o.done;
      // An empty optional equals no string, so files that were done add nothing here.
      escapes += o.refusal == "symlinkEscape";
    }
  }
  stop = true;
  // No fatal assertion may stand directly between the thread's start and this join: leaving the
  // test early would destroy a joinable thread, which terminates the program. The checks below
  // also need the swapping to have ended.
  swapper.join();

  EXPECT_EQ(listing(outside_), before);
  EXPECT_EQ(slurp(outside_ / "secret"), "outside bytes");
  // Both counts must be above zero: without a copy or without a refusal, the unchanged outside
  // folder would prove little.
  EXPECT_GT(copies, 0u) << rounds << " rounds";
  EXPECT_GT(escapes, 0u) << rounds << " rounds";
  EXPECT_EQ(temporaries_in(clone_), 0);
}

TEST_F(SeedApply, TheSummaryShowsTheFirstTwentyFourNamesInByteOrder) {
  std::vector<SeededFile> plan;
  // Counts down, so the plan's order is the reverse of the order expected in the summary.
  for (int i = 29; i >= 0; --i) {
    char name[8];
    // The zero padding makes byte order equal number order; unpadded, f10 would sort before f2.
    std::snprintf(name, sizeof name, "f%02d", i);
    spill(project_ / name, name);
    plan.push_back(from_project(name));
  }
  seed_apply(plan, clone_);
  std::string names;
  // Names f00 to f23 are listed; the other 6 of the 30 appear only as "+6 more".
  for (int i = 0; i < 24; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "f%02d", i);
    names += (i ? "," : "") + std::string(name);
  }
  const auto summary = log_.matching("INFO seed_apply ");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_NE(summary[0].find(" seeded=30 skipped=0 failed=0 names=[" + names + ",+6 more] dur_ms="),
            std::string::npos)
      << summary[0];
}

}  // namespace seed_apply_test
