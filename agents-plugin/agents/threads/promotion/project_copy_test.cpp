// The project file copy against a hostile clone and a hostile project: links
// out of either tree, unsafe and ".git" paths, loops, walks that never settle,
// over-long link texts, folders where files go; nothing may be written
// outside the project, and the sound cases copy files and links.
#include "agents-plugin/agents/threads/promotion/project_copy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "agents-plugin/clones/paths/fingerprints/fingerprint.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"
#include "agents-plugin/agents/threads/promotion/test_world.hpp"

namespace promotion_copy_test {
namespace {

namespace fs = std::filesystem;
using testing_support::slurp;

using promotion_testing::code_of;
using promotion_testing::tree_of;
using promotion_testing::World;
// The tests call this for paths such as "nested/deep/made.txt" without making the folders first,
// so they rely on the helper creating missing parents.
const auto& spill = promotion_testing::put;

// One call carries every row below, good and bad mixed, so the test also shows that a refused path
// neither stops the run nor disturbs the results of its neighbours.
TEST(PromoteFilesToProject, AdversarialTreesGiveTheirCodesAndWriteNothingOutside) {
  World w;
  spill(w.outside / "keep", "outside\n");
  const fs::path& c = w.clone;
  const fs::path& p = w.project;
  // clone side
  spill(c / "new.txt", "new\n");
  spill(c / "nested/deep/made.txt", "made\n");
  // Equal bytes on both sides: the inode comparison further down needs this pair to show that the
  // copy leaves an identical file alone.
  spill(c / "same.txt", "same\n");
  spill(p / "same.txt", "same\n");
  spill(c / "differs.txt", "AAAA\n");
  spill(p / "differs.txt", "BBBB\n");
  fs::create_symlink("/etc", c / "etc");
  fs::create_symlink("/etc/hostname", c / "hostname");
  fs::create_directories(c / "sub");
  // Two steps up from clone/sub is the folder above the clone, so relative link text has to be
  // resolved from the link's own folder to be caught.
  fs::create_symlink("../../outside/keep", c / "sub/climb");
  // Here the link is a folder on the way to the requested name, not the name itself; "escdir/keep"
  // must fail although its last part is a regular file.
  fs::create_symlink(w.outside, c / "escdir");
  fs::create_symlink("loop_b", c / "loop_a");
  fs::create_symlink("loop_a", c / "loop_b");
  fs::create_symlink(std::string(1025, 'a'), c / "long");
  fs::create_directories(c / "folder");
  spill(c / "folder/inside", "x\n");
  // The mirror of "folder": the clone has a file where the project has a directory, which must
  // stay a directory.
  spill(c / "isdir_there", "file\n");
  fs::create_directories(p / "isdir_there");
  spill(c / "plink", "through a link\n");
  // The target does not exist, so a write that followed this link would create outside/planted.
  // That makes the mistake visible as a new entry instead of a changed one.
  fs::create_symlink(w.outside / "planted", p / "plink");
  spill(c / "pdir/f", "through a folder link\n");
  fs::create_symlink(w.outside, p / "pdir");
  fs::create_directories(c / "docs/release");
  fs::create_symlink("release", c / "docs/latest");
  // The target exists nowhere; the row expects "ok" because a link is copied as its text, which
  // only has to stay inside the tree.
  fs::create_symlink("gone", c / "docs/dangling");
  fs::create_symlink("docs/release", c / "samelink");
  // Same link text on both sides counts as promoted. The next pair has different texts, and there
  // the project's link is kept and the path refused.
  fs::create_symlink("docs/release", p / "samelink");
  fs::create_symlink("docs/release", c / "otherlink");
  fs::create_symlink("docs", p / "otherlink");
  fs::create_symlink("docs/release", c / "dirlink");
  fs::create_directories(p / "dirlink");
  // inside the clone, but above the project from where the link lands there
  fs::create_directories(c / "a/b");
  fs::create_symlink("a/b", c / "hop");
  // In the clone, two steps up from a/b is the clone's root, so the target is new.txt inside it.
  // In the project the link would lie directly in "hop", where two steps up is already the
  // project's parent. Judging the link by its place in the clone alone would let this through.
  fs::create_symlink("../../new.txt", c / "a/b/up");
  // A request below a regular file finds nothing in the clone, so "file_parent/x" is treated like
  // a deleted path: promoted, with nothing written.
  spill(c / "file_parent", "a file\n");
  // a walk that never settles: L names 510 folders down, whose M names L again
  std::string chain;
  fs::path bottom = c;
  // The chain's text is 510 names and 509 slashes, 1019 characters. It stays shorter than the 1025
  // of "long", so this case fails on the length of the walk and not on the length of a link.
  for (int i = 0; i < 510; ++i) {
    chain += (i ? "/e" : "e");
    bottom /= "e";
  }
  fs::create_directories(bottom);
  fs::create_symlink(chain, c / "L");
  // An absolute target that still lies in the clone: the walk may follow it back to L, so leaving
  // the tree is not what stops it.
  fs::create_symlink((c / "L").string(), bottom / "M");
  std::string restless = "L";
  // L and nine M's make ten trips down the chain, about 5100 folders to enter, from a request of
  // only 21 characters.
  for (int i = 0; i < 9; ++i) restless += "/M";
  restless += "/f";

  // Taken after the whole setup and before the copy, so that any difference later comes from the
  // copy itself.
  const auto before = tree_of(w.outside);
  // Replacing the file by a rename would give it another inode even with equal bytes, so the
  // number is kept to tell "left alone" from "rewritten the same".
  const ino_t same_ino = fs::status(p / "same.txt").type() == fs::file_type::regular
                             ? [&] { struct stat s {}; ::stat((p / "same.txt").c_str(), &s); return s.st_ino; }()
                             : 0;
  struct Row {
    std::string rel;
    std::string code;
  };
  // Results are matched to these rows by index, so the order matters. The last row repeats the
  // first: by then the project already has the file, and a duplicate must still get a result of
  // its own.
  const std::vector<Row> rows = {
      {"new.txt", "ok"},
      {"nested/deep/made.txt", "ok"},
      {"same.txt", "ok"},
      {"differs.txt", "ok"},
      {"etc", "symlinkEscape"},
      {"etc/passwd", "symlinkEscape"},
      {"hostname", "symlinkEscape"},
      {"sub/climb", "symlinkEscape"},
      {"escdir/keep", "symlinkEscape"},
      {"loop_a", "symlinkEscape"},
      {"loop_a/x", "symlinkEscape"},
      {"long", "ioError"},
      {"folder", "ioError"},
      {"isdir_there", "ioError"},
      {"plink", "symlinkEscape"},
      {"pdir/f", "symlinkEscape"},
      {"docs/latest", "ok"},
      {"docs/dangling", "ok"},
      {"samelink", "ok"},
      {"otherlink", "symlinkEscape"},
      {"dirlink", "ioError"},
      {"hop/up", "symlinkEscape"},
      {restless, "ioError"},
      {"deleted.txt", "ok"},
      {"file_parent/x", "ok"},
      {"x/.GIT/config", "unsafeRelpath"},
      {"x/.g\u200bit/config", "unsafeRelpath"},
      {"a/../b", "unsafeRelpath"},
      {"./a", "unsafeRelpath"},
      {"/etc/x", "unsafeRelpath"},
      {"", "unsafeRelpath"},
      {"new.txt", "ok"},
  };
  std::vector<std::string> rels;
  for (const Row& r : rows) rels.push_back(r.rel);

  // Must exist before the call, since the log lines counted at the end are written during it.
  testing_support::LogCapture log;
  const auto results = promotion::promote_files_to_project(p.string(), c.string(), rels);
  ASSERT_EQ(results.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(results[i].rel, rows[i].rel);
    EXPECT_EQ(code_of(results[i]), rows[i].code) << rows[i].rel.substr(0, 40);
    EXPECT_EQ(results[i].ok, !results[i].code.has_value());
  }

  EXPECT_EQ(tree_of(w.outside), before);
  // Asks about the entry itself without following it, so even a dangling link made there would be
  // noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(w.outside / "planted")));
  EXPECT_EQ(slurp(p / "new.txt"), "new\n");
  EXPECT_EQ(slurp(p / "nested/deep/made.txt"), "made\n");
  EXPECT_EQ(slurp(p / "differs.txt"), "AAAA\n");
  struct stat s {};
  ::stat((p / "same.txt").c_str(), &s);
  EXPECT_EQ(s.st_ino, same_ino);  // identical: not rewritten
  EXPECT_EQ(fs::read_symlink(p / "docs/latest"), "release");
  EXPECT_EQ(fs::read_symlink(p / "docs/dangling"), "gone");
  EXPECT_EQ(fs::read_symlink(p / "otherlink"), "docs");
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(p / "isdir_there")));
  for (const char* absent : {"etc", "hostname", "sub/climb", "loop_a", "long", "folder", "deleted.txt",
                             "file_parent", "x", "L"})  // "hop" is made: the link's folder comes first
    EXPECT_FALSE(fs::exists(fs::symlink_status(p / absent))) << absent;
  // Hidden names at the top of the project would be leftovers of an unfinished copy; subfolders
  // are not searched.
  for (const auto& e : fs::directory_iterator(p))
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();

  // One line for each of the six "unsafeRelpath" rows.
  EXPECT_EQ(log.matching("refusing unsafe relpath").size(), 6u);
  EXPECT_EQ(log.matching("refusing unsafe relpath \"x/.GIT/config\"").size(), 1u);
  EXPECT_EQ(log.matching("WARN promote.refused rel=plink reason=symlinkEscape").size(), 1u);
  // Five rows share the code "ioError". These messages tell them apart: one for the long text, one
  // for the restless walk, one for the folder as source and two for "isdir_there" and "dirlink",
  // where the project has a directory in the way.
  EXPECT_EQ(log.matching("failed to copy \"long\": ").size(), 1u);
  EXPECT_EQ(log.matching("link text too long").size(), 1u);
  EXPECT_EQ(log.matching("contained walk did not settle").size(), 1u);
  EXPECT_EQ(log.matching("failed to copy \"folder\": source is not a regular file").size(), 1u);
  EXPECT_EQ(log.matching("destination is not a regular file").size(), 2u);
}

// Equal content is not enough to skip a file: a differing mode counts as a change too. The second
// path shows that a link may take the place of a regular file, whereas a differing link already in
// the project is refused.
TEST(PromoteFilesToProject, AFileReplacesALinkInTheCloneAndTheModeFollows) {
  World w;
  spill(w.clone / "run.sh", "#!/bin/sh\n");
  fs::permissions(w.clone / "run.sh", fs::perms(0755));
  spill(w.project / "run.sh", "#!/bin/sh\n");  // same bytes, other mode: rewritten
  fs::permissions(w.project / "run.sh", fs::perms(0644));
  spill(w.project / "cfg", "old\n");
  fs::create_directories(w.clone / "conf");
  spill(w.clone / "conf/real", "real\n");
  fs::create_symlink("conf/real", w.clone / "cfg");  // the link replaces the project's regular file
  const auto results = promotion::promote_files_to_project(w.project.string(), w.clone.string(), {"run.sh", "cfg"});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0].ok);
  EXPECT_TRUE(results[1].ok);
  EXPECT_EQ(fs::status(w.project / "run.sh").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(fs::read_symlink(w.project / "cfg"), "conf/real");
}

// A path missing from an existing clone is "ok", as "deleted.txt" shows above. With the clone's
// root gone, absence proves nothing about the single file, so each path has to fail.
TEST(PromoteFilesToProject, AMissingCloneFolderFailsEachPathWithIoError) {
  World w;
  const auto results =
      promotion::promote_files_to_project(w.project.string(), (w.base / "nowhere").string(), {"a", "b/c"});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(code_of(results[0]), "ioError");
  EXPECT_EQ(code_of(results[1]), "ioError");
}

// With the clone's baseline, a project file that is no longer the copy the
// clone was made from is never written over; one that still is, is.
TEST(PromoteFilesToProject, WithABaselineAProjectFileChangedSinceIsACollision) {
  World w;
  // Holds fingerprints for two of the four paths. The baseline for ".env" is that of "A=1", which
  // neither side has any more, while "kept.txt" in the project still matches its own.
  agents::clone::Fingerprints seeded;
  seeded.assign(".env", agents::clone::bytes_fingerprint("A=1\n"));
  seeded.assign("kept.txt", agents::clone::bytes_fingerprint("K=1\n"));
  spill(w.project / ".env", "A=person\n");  // changed in the project since
  spill(w.clone / ".env", "A=agent\n");
  spill(w.project / "kept.txt", "K=1\n");  // as seeded
  spill(w.clone / "kept.txt", "K=2\n");
  spill(w.project / "unknown.txt", "U=1\n");  // no fingerprint of its seed
  spill(w.clone / "unknown.txt", "U=2\n");
  spill(w.clone / "new.txt", "N=1\n");  // nothing to write over
  testing_support::LogCapture log;
  const auto results = promotion::promote_files_to_project(
      w.project.string(), w.clone.string(), {".env", "kept.txt", "unknown.txt", "new.txt"}, &seeded);
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(code_of(results[0]), "collision");
  EXPECT_EQ(code_of(results[1]), "ok");
  EXPECT_EQ(code_of(results[2]), "collision");
  EXPECT_EQ(code_of(results[3]), "ok");
  // The code alone would not prove much: the refused files must keep the project's bytes, and the
  // accepted ones must hold the clone's.
  EXPECT_EQ(slurp(w.project / ".env"), "A=person\n");
  EXPECT_EQ(slurp(w.project / "kept.txt"), "K=2\n");
  EXPECT_EQ(slurp(w.project / "unknown.txt"), "U=1\n");
  EXPECT_EQ(slurp(w.project / "new.txt"), "N=1\n");
  EXPECT_EQ(log.matching("WARN promote.refused rel=.env reason=collision").size(), 1u);
}

}  // namespace
}  // namespace promotion_copy_test
