/*
 * Covers the registry functions with a recording publisher, then the holds file itself on real
 * temporary folders. The first tests look at when a publish happens and what text the page gets.
 * The later ones follow a set to disk and back, through failed writes, links, stray names and
 * malformed content. Absence of a write is shown by deleting the file first and finding it still
 * gone.
 */
#include "agents-plugin/history_and_disk/attachments/holds.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace attachments {
namespace {

using testing_support::EnvGuard;

TEST(AttachmentHolds, PublishesTheWholeSetOnlyWhenAPathIsNew) {
  HoldsRegistry registry;
  std::vector<std::string> published;
  // Stands in for the disk: each publish becomes one line with the folder, the owner and the
  // paths, so the number of lines is the number of publishes.
  const PublishHolds publish = [&](const std::filesystem::path& dir, std::string_view owner,
                                   const std::set<std::string>& paths) {
    std::string line = dir.string() + " " + std::string(owner) + ":";
    for (const auto& p : paths) line += " " + p;
    published.push_back(line);
  };
  // Given as b then a, but expected as a then b, because the registry's set is ordered.
  const std::vector<std::string> two = {"/s/b.png", "/s/a.png"};
  record_holds("/s", registry, two, publish);
  record_holds("/s", registry, two, publish);                           // known: nothing
  record_holds("/s", registry, std::vector<std::string>{}, publish);   // empty: nothing
  // One known path and one new one: a single publish, carrying all three paths and not just the
  // added one.
  record_holds("/s", registry, std::vector<std::string>{"/s/a.png", "/s/c.png"}, publish);
  EXPECT_EQ(published, (std::vector<std::string>{"/s/.holds com.vantory: /s/a.png /s/b.png",
                                                 "/s/.holds com.vantory: /s/a.png /s/b.png /s/c.png"}));
}

TEST(AttachmentHolds, UnresolvableRootsAreOneErrorForThePage) {
  // A configuration folder at the file system's root has nothing beside it.
  EnvGuard config(EnvGuard::Unprefixed{}, "XDG_CONFIG_HOME", std::string("/"));
  // attachment_roots resolves the data directory before it looks for the shared folder, so this
  // has to resolve for the expected error to be the one reached.
  EnvGuard data(EnvGuard::Unprefixed{}, "XDG_DATA_HOME", std::string("/nonexistent"));
  testing_support::LogCapture log;
  auto roots = attachment_roots_for(kit::AppHandle{""}, "save_task_image");
  ASSERT_FALSE(roots);
  // The page's text carries no detail; the cause is looked for in the log line below.
  EXPECT_EQ(roots.error(), "attachment I/O failed");
  const auto lines = log.matching("WARN save_task_image cannot resolve attachment roots: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("cannot resolve the shared attachments dir"), std::string::npos) << lines[0];
}

namespace fs = std::filesystem;
using testing_support::slurp;
using testing_support::spill;

// Directory order is unspecified, so the names are sorted before they are compared. The iterator
// throws when the folder is missing, which fails the test.
std::vector<std::string> holds_dir_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AttachmentHoldsFile, PublishWritesTheCompactSetAndReleaseRepublishesOnlyWhatWasHeld) {
  testing_support::TempDir tmp;
  const HoldsFile file{tmp.path() / "task-attachments" / ".holds", "com.vantory"};
  HoldsRegistry registry;
  const std::vector<std::string> saved = {"/r/b.png", "/r/a.png", "/r/c \"q\".png"};
  // Neither the attachments folder nor the holds folder exists yet; publishing creates both.
  record_holds(tmp.path() / "task-attachments", registry, saved, holds_publisher());
  EXPECT_EQ(slurp(file.dir / "com.vantory.json"), R"({"paths":["/r/a.png","/r/b.png","/r/c \"q\".png"]})");
  EXPECT_EQ(holds_dir_names(file.dir), std::vector<std::string>{"com.vantory.json"});  // no temporary left

  // a path never held: nothing is written (the file stays gone)
  fs::remove(file.dir / "com.vantory.json");
  // With the file deleted beforehand, any publish would bring it back, so its absence proves that
  // none took place.
  release_holds(registry, file, std::vector<std::string>{"/r/z.png"});
  EXPECT_FALSE(fs::exists(file.dir / "com.vantory.json"));
  // One held path among the two is enough for a publish, and the unknown one has no effect on the
  // result.
  release_holds(registry, file, std::vector<std::string>{"/r/a.png", "/r/z.png"});
  EXPECT_EQ(slurp(file.dir / "com.vantory.json"), R"({"paths":["/r/b.png","/r/c \"q\".png"]})");
  release_holds(registry, file, std::vector<std::string>{"/r/b.png", "/r/c \"q\".png"});
  // Releasing the last paths leaves a file with an empty list, not a missing file.
  EXPECT_EQ(slurp(file.dir / "com.vantory.json"), R"({"paths":[]})");
  EXPECT_TRUE(registry.paths.empty());
}

TEST(AttachmentHoldsFile, AFailedPublishIsLoggedAndKeepsTheSetAndTheOlderFile) {
  testing_support::TempDir tmp;
  spill(tmp.path() / "not-a-dir", "x");
  testing_support::LogCapture log;
  // The parent is a regular file, so creating the folder fails and no temporary is ever opened.
  // held=2 is the size of the set that could not be written.
  publish_holds(HoldsFile{tmp.path() / "not-a-dir" / ".holds", "com.vantory"}, {"/r/a.png", "/r/b.png"});
  EXPECT_EQ(log.matching("WARN attachments.holds_publish_failed kind=NotADirectory held=2").size(), 1u);

  // the final name is taken by a folder: the rename fails, the temporary goes
  const fs::path dir = tmp.path() / ".holds";
  // Here the temporary is written in full and only the rename fails, since a regular file cannot
  // replace a folder.
  fs::create_directories(dir / "com.vantory.json");
  publish_holds(HoldsFile{dir, "com.vantory"}, {"/r/a.png"});
  // The capture still holds the first failure, hence 2. The kind is left open for the second one.
  EXPECT_EQ(log.matching("WARN attachments.holds_publish_failed kind=").size(), 2u);
  EXPECT_EQ(holds_dir_names(dir), std::vector<std::string>{"com.vantory.json"});
  EXPECT_TRUE(fs::is_directory(dir / "com.vantory.json"));
}

TEST(AttachmentHoldsFile, ReadingIsTheUnionOfEveryInstallationOrOneError) {
  testing_support::TempDir tmp;
  const fs::path dir = tmp.path() / ".holds";
  fs::create_directories(tmp.path() / "real");
  spill(tmp.path() / "real" / "x.png", "");
  fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "link");
  // The same file under two spellings: holds are written with the linked one and must come back as
  // the canonical one.
  const std::string via_link = (tmp.path() / "link" / "x.png").string();
  const std::string canonical = fs::canonical(tmp.path() / "real" / "x.png").string();
  const std::vector<std::string> nightly = {"com.vantory.nightly"};

  // no folder, no peers: nothing held; a peer never published: unknown
  EXPECT_EQ(read_holds(dir, {}), std::set<std::string>{});
  // Without the peer this folder reads as empty; naming the peer turns the same state into an
  // error.
  EXPECT_EQ(read_holds(dir, nightly).error(), "peerHoldsUnknown install=com.vantory.nightly");

  fs::create_directories(dir);
  spill(dir / "com.vantory.json", R"({"paths":["/gone/a.png"]})");
  // This installation's own file does not make up for the peer's missing one.
  EXPECT_EQ(read_holds(dir, nightly).error(), "peerHoldsUnknown install=com.vantory.nightly");
  // The unknown key "extra" must not make the file unparseable.
  spill(dir / "com.vantory.nightly.json", "{\"paths\":[\"" + via_link + "\"],\"extra\":1}");
  // None of the next four names may be opened: their content is not JSON, so reading any one of
  // them would fail the whole call.
  spill(dir / ".com.vantory.0123.tmp", "partial");
  spill(dir / ".hidden.json", "not json");
  spill(dir / "notes.txt", "not json");
  spill(dir / "json", "not json");
  const auto both = read_holds(dir, nightly);
  ASSERT_TRUE(both) << both.error();
  // "/gone/a.png" does not resolve and is kept as written, while the linked path is replaced by
  // its canonical form.
  EXPECT_EQ(*both, (std::set<std::string>{"/gone/a.png", canonical}));

  // A path with a NUL byte names no file: it is held as written, never as
  // the file its text before the NUL names.
  spill(dir / "com.vantory.json", "{\"paths\":[\"" + via_link + "\\u0000.old\"]}");
  const auto with_nul = read_holds(dir, nightly);
  ASSERT_TRUE(with_nul) << with_nul.error();
  EXPECT_EQ(*with_nul, (std::set<std::string>{via_link + std::string(1, '\0') + ".old", canonical}));

  struct Broken {
    const char* content;
    const char* error;
  };
  // In turn: an entry that is no string, no "paths" key, an array at the top level, and text cut
  // short.
  for (const auto& b : {Broken{"{\"paths\":[1]}", "holdsUnparseable"}, Broken{"{\"held\":[]}", "holdsUnparseable"},
                        Broken{"[\"/a.png\"]", "holdsUnparseable"}, Broken{"{\"paths\":", "holdsUnparseable"}}) {
    spill(dir / "other.json", b.content);
    // The other holds files are still well formed and "other" is no named peer, yet its broken
    // file fails the whole read.
    const auto read = read_holds(dir, {});
    ASSERT_FALSE(read) << b.content;
    EXPECT_EQ(read.error(), b.error) << b.content;
  }
  // Removed first, as it would otherwise give its own error, depending on which entry is listed
  // first.
  fs::remove(dir / "other.json");
  fs::create_directory(dir / "folder.json");
  // The name filter lets a folder called "folder.json" through; it is reported, not skipped.
  EXPECT_EQ(read_holds(dir, {}).error(), "holdsUnreadable kind=IsADirectory");
  // Only a folder that does not exist counts as empty; a file in its place is an error.
  EXPECT_EQ(read_holds(tmp.path() / "real" / "x.png", {}).error(), "holdsUnlistable kind=NotADirectory");
}

}  // namespace
}  // namespace attachments
