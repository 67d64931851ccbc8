// The attachment roots of an install, the path check over real folders,
// links and files, and the deletion that only ever touches what the check
// accepts.
#include "agents-plugin/history_and_disk/attachments/roots.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/own_home.hpp"
#include "testing/temp_dir.hpp"

namespace attachments {
namespace {

namespace fs = std::filesystem;
using testing_support::EnvGuard;

// Checks the order and the contents of the roots: the shared folder as primary, then the asking
// install's own folder, then the other install's. No folder is created for this, as roots are
// computed without having to exist.
TEST(AttachmentRoots, SharedFolderFirstThenEachInstallsOwn) {
  testing_support::OwnHome home;
  // Both variables are unset so that the defaults below the temporary home apply, whatever the
  // environment of the test run.
  EnvGuard config(EnvGuard::Unprefixed{}, "XDG_CONFIG_HOME", std::nullopt);
  EnvGuard data(EnvGuard::Unprefixed{}, "XDG_DATA_HOME", std::nullopt);
  const fs::path h = home.path();

  auto roots = attachment_roots(kit::AppHandle{"com.vantory.nightly"});
  ASSERT_TRUE(roots) << roots.error().describe();
  EXPECT_EQ(roots->primary, h / ".config/vantory/task-attachments");
  const std::vector<fs::path> legacy = {h / ".local/share/com.vantory.nightly/task-attachments",
                                        h / ".local/share/com.vantory/task-attachments"};
  EXPECT_EQ(roots->legacy, legacy) << "this install's own first, no repeats";

  // An install whose data directory is the shared one lists that root once.
  EnvGuard same_config(EnvGuard::Unprefixed{}, "XDG_CONFIG_HOME", (h / "x").string());
  // With both variables on one folder, the configuration and data directories of "vantory"
  // coincide. Its own root is then the primary and must be missing from the legacy list, which
  // leaves the two others.
  EnvGuard same_data(EnvGuard::Unprefixed{}, "XDG_DATA_HOME", (h / "x").string());
  auto shared = attachment_roots(kit::AppHandle{"vantory"});
  ASSERT_TRUE(shared) << shared.error().describe();
  EXPECT_EQ(shared->primary, h / "x/vantory/task-attachments");
  const std::vector<fs::path> others = {h / "x/com.vantory/task-attachments",
                                        h / "x/com.vantory.nightly/task-attachments"};
  EXPECT_EQ(shared->legacy, others);
}

// Flattens a verdict to one line of text, so that a case can state the kind and its path or reason
// in a single string.
std::string verdict_text(const PathVerdict& v) {
  if (const auto* a = std::get_if<Accepted>(&v)) return "accepted " + a->resolved.string();
  if (std::holds_alternative<Missing>(v)) return "missing";
  return "refused " + std::string(std::get<Refused>(v).reason);
}

// A primary and a legacy root (the legacy one reached by its canonical form
// only), a folder outside them, and the links between them.
struct RootsWorld {
  testing_support::TempDir tmp{"attachment-roots"};
  // The temporary folder may itself be reached through a link, while accepted paths are canonical,
  // so the expected texts start from the canonical form. Members are initialised in declaration
  // order, which is why tmp stands first.
  fs::path base = fs::canonical(tmp.path());
  fs::path primary = base / "shared/task-attachments";
  fs::path legacy = base / "own/task-attachments";
  fs::path outside = base / "elsewhere";
  AttachmentRoots roots;

  RootsWorld() {
    fs::create_directories(primary / "sub");
    fs::create_directories(legacy);
    fs::create_directories(outside);
    for (const fs::path& f : {primary / "a.png", primary / "sub/b.png", primary / ".hidden.png", legacy / "c.png",
                              outside / "x.png"}) {
      std::ofstream(f) << "png";
    }
    // Two ways out of the root: a link to a single file and a link to a whole folder. The first is
    // caught by lstat, the second by comparing the canonical parent.
    fs::create_symlink(outside / "x.png", primary / "link.png");
    fs::create_directory_symlink(outside, primary / "out");
    // A folder with an image's name shows that the kind of entry decides, not the ending.
    fs::create_directory(primary / "dir.png");
    fs::create_directory_symlink(primary, base / "alias");
    fs::create_directory_symlink(legacy.parent_path(), base / "own-alias");
    roots.primary = primary;
    // The root is configured through the alias while the cases use the real folder. The texts
    // differ, so only the comparison of canonical forms can match them.
    roots.legacy = {base / "own-alias/task-attachments"};
  }
};

TEST(CheckAttachmentPath, OnlyFilesDirectlyInARootPass) {
  RootsWorld w;
  const std::string p = w.primary.string();
  struct Case {
    std::string path;
    std::string want;
  };
  // The strings with a NUL are given their length, 6 + 1 + 4 = 11 and 6 + 1 + 22 = 29, because a
  // std::string built from a plain literal would stop at the NUL. The first has a proper root as
  // its parent and fails on its name; the second fails earlier, on its "..".
  const std::vector<Case> cases = {
      {p + "/a.png", "accepted " + p + "/a.png"},
      {w.base.string() + "//shared/./task-attachments/a.png/", "accepted " + p + "/a.png"},
      // Reached through a linked folder: the canonical root is what is used.
      {w.base.string() + "/alias/a.png", "accepted " + p + "/a.png"},
      {w.legacy.string() + "/c.png", "accepted " + w.legacy.string() + "/c.png"},
      {p + "/gone.png", "missing"},
      {p + "/sub/b.png", "refused outsideRoot"},
      {p + "/../../elsewhere/x.png", "refused outsideRoot"},
      {p + "/sub/../a.png", "refused outsideRoot"},
      {p + "/out/x.png", "refused outsideRoot"},  // a linked folder leading out of the root
      {p + "/link.png", "refused symlink"},       // a link to a regular file outside
      {p + "/dir.png", "refused notAFile"},
      {p + "/.hidden.png", "refused outsideRoot"},
      {w.outside.string() + "/x.png", "refused outsideRoot"},
      {"shared/task-attachments/a.png", "refused outsideRoot"},
      {"", "refused outsideRoot"},
      {"/", "refused outsideRoot"},
      // A NUL byte must not cut the path short at "<root>/a.png".
      {p + std::string("/a.png\0.txt", 11), "refused notAFile"},
      {p + std::string("/a.png\0/../../elsewhere/x.png", 29), "refused outsideRoot"},
  };
  for (const Case& c : cases) {
    // Names the failing path in the output, as all cases share one expectation.
    SCOPED_TRACE(c.path);
    EXPECT_EQ(verdict_text(check_attachment_path(w.roots, c.path)), c.want);
  }
}

TEST(DeleteWithinRoots, DeletesWhatTheCheckAcceptsAndLogsTheRest) {
  RootsWorld w;
  testing_support::LogCapture logs;
  const std::string p = w.primary.string();
  // Refused and missing paths stand between the two that pass, so deleting c.png also shows that
  // the loop goes on after a refusal.
  const std::vector<std::string> paths = {p + "/a.png",        w.base.string() + "/alias/../elsewhere/x.png",
                                          p + "/link.png",     p + "/gone.png",
                                          w.legacy.string() + "/c.png", p + "/sub/b.png"};
  delete_within_roots(w.roots, paths);
  EXPECT_FALSE(fs::exists(w.primary / "a.png"));
  EXPECT_FALSE(fs::exists(w.legacy / "c.png"));
  // The second path holds ".." and is refused before anything is resolved, and the third is a link
  // to this very file; neither may remove it.
  EXPECT_TRUE(fs::exists(w.outside / "x.png"));
  // The link itself stays too: refusing it means not unlinking it, as well as not following it.
  EXPECT_TRUE(fs::is_symlink(w.primary / "link.png"));
  EXPECT_TRUE(fs::exists(w.primary / "sub/b.png"));
  // The two are the path with ".." and the file in the subfolder.
  EXPECT_EQ(logs.matching("WARN attachments.delete_refused reason=outsideRoot").size(), 2u);
  EXPECT_EQ(logs.matching("WARN attachments.delete_refused reason=symlink").size(), 1u);
  EXPECT_TRUE(logs.matching("attachments.delete_failed").empty()) << "a missing file is nothing to do";
}

TEST(DeleteTaskAttachments, NothingForAnEmptyList) {
  testing_support::OwnHome home;
  testing_support::LogCapture logs;
  // Roots that failed to resolve would log a line, so an empty log fits a return before they are
  // looked up.
  delete_task_attachments(kit::AppHandle{}, {});
  EXPECT_TRUE(logs.lines().empty());
}

}  // namespace
}  // namespace attachments
