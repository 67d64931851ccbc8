// The orphan sweep over two installations' folders side by side: the shared
// attachments folder, this installation's workspace file and holds, the
// nightly installation's holds, files of every age and shape.
#include "agents-plugin/history_and_disk/attachments/sweep.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "agents-plugin/workspace_store/workspace_codec/codec.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace sweep_test {

namespace fs = std::filesystem;
using namespace attachments;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Every number gives another name of the candidate shape: 1 becomes 31 zeros and "1.png", 10 ends
// in "a.png", in the lowercase digits the sweep asks for.
std::string st_name(int n) { return fmt::format("{:032x}.png", n); }

// Each member is initialised from those above it (`base` from `tmp`, the roots from `base`,
// `holds_dir` from `roots`), so their order must stay.
struct SweepWorld {
  testing_support::TempDir tmp{"sweep"};
  // Resolved once, so that a temporary folder that itself lies behind a link adds no second
  // spelling to the paths; a test that wants one makes its own link.
  fs::path base = fs::canonical(tmp.path());
  AttachmentRoots roots{base / "vantory/task-attachments",
                        {base / "com.vantory/task-attachments", base / "com.vantory.nightly/task-attachments"}};
  fs::path workspace_file = base / "com.vantory/apps/agents/agents.json";
  fs::path holds_dir = roots.primary / ".holds";
  HoldsRegistry holds;
  // Fixed once: ages are counted back from it and the sweep gets the same value, so a slow test
  // cannot push a file over the one-hour limit.
  Clock::time_point started = Clock::now();
  testing_support::LogCapture log;

  SweepWorld() {
    fs::create_directories(roots.primary);
    fs::create_directories(roots.legacy[0]);  // the nightly's own root is missing
    fs::create_directories(workspace_file.parent_path());
    // An empty but readable workspace is the starting point, since a missing file alone makes the
    // sweep skip.
    write_workspace({});
  }
  // A file `age` old (modification time) in `dir`.
  fs::path file(const fs::path& dir, const std::string& name, std::chrono::minutes age) const {
    const fs::path p = dir / name;
    testing_support::spill(p, "png");
    // Whole seconds are enough: the ages nearest the limit, 59 and 61 minutes, each keep a
    // minute's distance from it.
    const auto when = Clock::to_time_t(started - age);
    const timespec times[2] = {{when, 0}, {when, 0}};
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    return p;
  }
  // Puts all paths on one task of the workspace's own list, numbered from 1, in place of what the
  // file said before.
  void write_workspace(const std::vector<std::string>& referenced) const {
    workspace::Workspace ws;
    workspace::Task t;
    t.id = "t1";
    t.title = "t";
    std::uint32_t n = 0;
    for (const auto& path : referenced) t.attachments.push_back(workspace::Attachment{++n, path, {}});
    ws.tasks.push_back(std::move(t));
    testing_support::spill(workspace_file, *workspace_codec::encode(ws));
  }
  void sweep(std::vector<std::string> peers = {}) {
    // The references and the sweep get the same registry, so what the sweep publishes is also what
    // counts as held here.
    WorkspaceReferences refs(workspace_file, holds_dir, std::move(peers), holds);
    sweep_orphans(roots, refs, holds, started);
  }
  // Matches both sweep_done and sweep_skipped, so a comparison with the whole list also shows that
  // no second outcome was logged.
  std::vector<std::string> lines() const { return log.matching("attachments.sweep"); }
};

TEST(OrphanSweep, DeletesOnlyOldUnreferencedUnheldSavedImages) {
  SweepWorld w;
  // 61 and 59 minutes lie on either side of the limit: of these two orphans the first goes and the
  // second is counted as too young.
  const auto old_orphan = w.file(w.roots.primary, st_name(1), 61min);
  const auto young = w.file(w.roots.primary, st_name(2), 59min);
  const auto referenced = w.file(w.roots.primary, st_name(3), 600min);
  const auto held_here = w.file(w.roots.primary, st_name(4), 600min);
  const auto held_by_nightly = w.file(w.roots.primary, st_name(5), 600min);
  const auto legacy_orphan = w.file(w.roots.legacy[0], st_name(6), 600min);
  // never candidates
  const auto upper = w.file(w.roots.primary, "ABCDEF" + st_name(7).substr(6), 600min);
  const auto other_ext = w.file(w.roots.primary, st_name(8).substr(0, 32) + ".jpg", 600min);
  // With its hyphens this name has 36 characters before the extension, so it is no candidate
  // although each digit would pass.
  const auto hyphens = w.file(w.roots.primary, "00000000-0000-0000-0000-000000000009.png", 600min);
  fs::create_directories(w.roots.primary / "sub");
  const auto nested = w.file(w.roots.primary / "sub", st_name(10), 600min);
  // This directory and the link below have candidate names, so the name alone must not decide.
  // Both are made just now: counted by their own times they would raise too_young above 1, while
  // following the link would show a file of 61 minutes.
  fs::create_directory(w.roots.primary / st_name(11));
  fs::create_symlink(old_orphan, w.roots.primary / st_name(12));

  // the task names its file through a link to the root
  fs::create_directory_symlink(w.roots.primary, w.base / "via-link");
  // The text of this path differs from the one the walk of the root meets; the file stays only if
  // both are resolved before they are compared.
  w.write_workspace({(w.base / "via-link" / st_name(3)).string()});
  // Put into memory only; the holds file read at the end must therefore have been written by the
  // sweep.
  w.holds.paths.insert(held_here.string());
  fs::create_directories(w.holds_dir);
  testing_support::spill(w.holds_dir / "com.vantory.nightly.json", "{\"paths\":[\"" + held_by_nightly.string() + "\"]}");

  w.sweep({"com.vantory.nightly"});
  // The two deleted are numbers 1 and 6, one from each existing root; the one too young is number
  // 2. Referenced, held and wrongly shaped files appear in neither count.
  EXPECT_EQ(w.lines(), std::vector<std::string>{"[vantory] INFO attachments.sweep_done deleted=2 too_young=1"});
  EXPECT_FALSE(fs::exists(old_orphan));
  EXPECT_FALSE(fs::exists(legacy_orphan));
  for (const auto& kept : {young, referenced, held_here, held_by_nightly, upper, other_ext, hyphens, nested}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
  EXPECT_TRUE(fs::is_directory(w.roots.primary / st_name(11)));
  // Not fs::exists, which follows links: the target, number 1, is gone by now, so it would report
  // false for a link that is still there.
  EXPECT_TRUE(fs::is_symlink(w.roots.primary / st_name(12)));
  // this run's holds were published before anything was looked at
  EXPECT_EQ(testing_support::slurp(w.holds_dir / "com.vantory.json"), "{\"paths\":[\"" + held_here.string() + "\"]}");
}

TEST(OrphanSweep, WhatCannotBeEstablishedDeletesNothing) {
  struct Case {
    const char* name;
    std::function<void(SweepWorld&)> setup;
    std::vector<std::string> peers;
    // Searched for as a part of the logged line, because the lock case ends in "err=" and the
    // system's own text follows.
    std::string line;
  };
  // The last case puts a directory where the lock file belongs, so the freeze fails before any
  // reference is read; hence its other reason.
  const std::vector<Case> cases = {
      {"nightly ran but holds nothing on file", [](SweepWorld&) {}, {"com.vantory.nightly"},
       "WARN attachments.sweep_skipped reason=referencesUnreadable detail=peerHoldsUnknown install=com.vantory.nightly"},
      {"no workspace file", [](SweepWorld& w) { fs::remove(w.workspace_file); }, {},
       "WARN attachments.sweep_skipped reason=referencesUnreadable detail=workspaceAbsent"},
      {"not UTF-8", [](SweepWorld& w) { testing_support::spill(w.workspace_file, "{\"x\":\"\xff\"}"); }, {},
       "WARN attachments.sweep_skipped reason=referencesUnreadable detail=workspaceUnparseable"},
      {"undecodable", [](SweepWorld& w) { testing_support::spill(w.workspace_file, "[1,2"); }, {},
       "WARN attachments.sweep_skipped reason=referencesUnreadable detail=workspaceUndecodable"},
      {"broken holds file",
       [](SweepWorld& w) {
         // No peer is named in this case: an unreadable file in the holds folder stops the sweep
         // even when it belongs to no expected installation.
         fs::create_directories(w.holds_dir);
         testing_support::spill(w.holds_dir / "other.json", "not json");
       },
       {}, "WARN attachments.sweep_skipped reason=referencesUnreadable detail=holdsUnparseable"},
      {"lock cannot be made",
       [](SweepWorld& w) { fs::create_directory(w.workspace_file.string() + ".lock"); },
       {}, "WARN attachments.sweep_skipped reason=freezeFailed detail=lockUnavailable err="},
  };
  for (const auto& c : cases) {
    SweepWorld w;
    // Ten hours old, unreferenced and unheld: a sweep that got past the references would delete
    // it, so its survival shows the skip.
    const auto orphan = w.file(w.roots.primary, st_name(1), 600min);
    c.setup(w);
    w.sweep(c.peers);
    const auto lines = w.lines();
    // ASSERT, because lines[0] is read below and must exist.
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_NE(lines[0].find(c.line), std::string::npos) << c.name << ": " << lines[0];
    EXPECT_TRUE(fs::exists(orphan)) << c.name;
  }

  // the engine's store, unreachable
  SweepWorld w;
  const auto orphan = w.file(w.roots.primary, st_name(1), 600min);
  // This backend's freeze succeeds with an empty guard, so the failed read is what stops the
  // sweep, and its error becomes the reason without a detail.
  EngineReferences refs([]() -> std::expected<workspace::Workspace, std::string> {
    return std::unexpected(std::string("storeUnavailable"));
  }, w.holds_dir, {}, w.holds);
  sweep_orphans(w.roots, refs, w.holds, w.started);
  EXPECT_EQ(w.lines(), std::vector<std::string>{"[vantory] WARN attachments.sweep_skipped reason=storeUnavailable"});
  EXPECT_TRUE(fs::exists(orphan));
}

TEST(OrphanSweep, NoCandidatesStillEndsWithItsLineAndTheEngineCopyDecides) {
  SweepWorld w;
  // The second legacy root does not exist here, and that is no error: the sweep still ends with
  // sweep_done.
  w.sweep();
  EXPECT_EQ(w.lines(), std::vector<std::string>{"[vantory] INFO attachments.sweep_done deleted=0 too_young=0"});

  // with the engine's store its copy of the workspace names what stays
  SweepWorld e;
  const auto kept = e.file(e.roots.primary, st_name(1), 600min);
  const auto gone = e.file(e.roots.primary, st_name(2), 600min);
  workspace::Workspace ws;
  workspace::Task t;
  t.id = "t";
  t.attachments.push_back(workspace::Attachment{1, kept.string(), {}});
  ws.tasks.push_back(t);
  // The workspace file on disk still names nothing, so if it decided, both images would go and
  // deleted would be 2. The lambda holds its own copy of `ws`.
  EngineReferences refs([ws] { return std::expected<workspace::Workspace, std::string>(ws); }, e.holds_dir, {}, e.holds);
  sweep_orphans(e.roots, refs, e.holds, e.started);
  EXPECT_EQ(e.lines(), std::vector<std::string>{"[vantory] INFO attachments.sweep_done deleted=1 too_young=0"});
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_FALSE(fs::exists(gone));
}

}  // namespace sweep_test
