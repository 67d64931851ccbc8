// Promotion of an agent's files on each of its paths: the local copy, the
// rsync pull from a remote clone over the loopback host in a network
// namespace of its own, and the this-PC path with the real perl program and
// git run by a local bash runner (batches, line endings, a planted
// temporary link, an output too large for the runner).
#include "agents-plugin/agents/threads/promotion/promote.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "agents-plugin/clones/paths/fingerprints/fingerprint.hpp"
#include "agents-plugin/hosts_and_terminals/transport/run.hpp"
#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include <fmt/format.h>

#include "engine/enginelog/log_capture.hpp"
#include "testing/files.hpp"
#include "testing/netns.hpp"
#include "testing/temp_dir.hpp"
#include "agents-plugin/agents/threads/promotion/test_world.hpp"

namespace promotion_paths_test {
namespace {

namespace fs = std::filesystem;
using promotion::PromoteFacts;
using promotion::PromotionOutcome;
using testing_support::slurp;

using promotion_testing::put;

// ASSERT_EQ works only in a function returning void. A nonzero status is recorded as a failure
// with the command text and ends sh alone, so the calling test still carries on with its next
// line.
void sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// rel -> "ok" or its failure code, in outcome order (promoted first, then failed).
std::vector<std::pair<std::string, std::string>> rows_of(const PromotionOutcome& o) {
  // The result keeps the order of the two lists, so comparing it also checks the order in which
  // outcomes are reported. A failure without a code shows as "?".
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& rel : o.promoted) out.emplace_back(rel, "ok");
  for (const auto& f : o.failed) out.emplace_back(f.rel, f.code.value_or("?"));
  return out;
}

// The application's distribution stood in for by bash here, with the same
// budget and an output cap of the test's (64 MiB as the real one).
class LocalBashExec final : public this_pc_io::DistroExec {
 public:
  // 64u << 20 is 67108864 bytes. A test lowers it to make a run overflow on purpose.
  std::size_t cap = 64u << 20;
  std::vector<std::size_t> batches;  // paths per run
  std::expected<this_pc_io::ExecOutput, std::string> exec(std::string_view script,
                                                          std::string_view stdin_bytes) override {
    // Each path is ended by one NUL on standard input, so counting NULs counts paths: "a\0b\0"
    // gives 2. The count is stored before the run starts, so a run that fails or overflows is
    // listed too.
    batches.push_back(static_cast<std::size_t>(std::count(stdin_bytes.begin(), stdin_bytes.end(), '\0')));
    spawn_gate::Command cmd = spawn_gate::command("bash");
    // The script travels as an argument, which leaves standard input free for the paths. The cd
    // gives the script a fixed starting folder instead of the one the test was started from, and
    // falls back to / when HOME is unusable.
    cmd.args({"-c", "cd \"$HOME\" 2>/dev/null || cd /; " + std::string(script)});
    auto budget = transport::remote_budget(std::chrono::seconds(1800));
    budget.stdout_cap = cap;
    budget.end_on_stdout_overflow = true;
    auto run = transport::run_with_budget(cmd, stdin_bytes, budget, "this PC exec");
    if (!run) return std::unexpected(run.error());
    // A cut output is answered as an error, never as a short result: a record parser given the
    // first part would see a broken last record. This error is what leads to the retry path by
    // path.
    if (run->stdout_truncated) return std::unexpected(std::string("standard output over its cap"));
    this_pc_io::ExecOutput out;
    out.stdout_bytes = std::move(run->stdout_bytes);
    // The code is absent when the process did not exit by itself, for example after a signal.
    // exit_code is then 0, so a reader must look at exited_normally before taking 0 for success.
    const auto code = run->status.code();
    out.exited_normally = code.has_value();
    out.exit_code = code ? static_cast<std::uint8_t>(*code) : 0;
    return out;
  }
};

// The three folders and the facts of a local clone.
struct World : promotion_testing::World {
  // No host and both flags false choose the local copy. The this-PC tests take this value and set
  // this_pc on it.
  PromoteFacts facts() const { return PromoteFacts{project.string(), clone.string(), std::nullopt, false, false}; }
};

// Three requested paths meet three cases: a file is copied, a folder is refused with ioError, and
// a path absent from the clone counts as promoted because there is nothing left to copy. One
// failure is enough to make the outcome incomplete.
TEST(CopyAgentChanges, LocalPathCopiesAndAGoneCloneIsAnEmptyCompleteOutcome) {
  World w;
  put(w.clone / "src/a.cpp", "int a;\n");
  put(w.clone / "dir/in", "x");
  testing_support::LogCapture log;
  const auto o = promotion::copy_agent_changes(w.facts(), {"src/a.cpp", "dir", "gone.txt"});
  EXPECT_EQ(o.promoted, (std::vector<std::string>{"src/a.cpp", "gone.txt"}));
  ASSERT_EQ(o.failed.size(), 1u);
  EXPECT_EQ(o.failed[0].code, "ioError");
  EXPECT_FALSE(o.complete);
  EXPECT_EQ(slurp(w.project / "src/a.cpp"), "int a;\n");
  // The numbers are failures of requests: "dir" failed, and src/a.cpp and gone.txt did not, so 1
  // of 3.
  EXPECT_EQ(log.matching("WARN agent_remove: promote left 1 of 3 file(s) unpromoted").size(), 1u);

  // Three ways to have no source at all: a clone path that leads nowhere, no clone path, and facts
  // flagged as remote with no host to connect to. Each must answer a complete, empty outcome,
  // since a removal stops on an incomplete one and such an agent could then never be removed.
  PromoteFacts gone = w.facts();
  gone.clone_path = (w.base / "nowhere").string();
  for (const PromoteFacts& f : {gone, PromoteFacts{w.project.string(), std::nullopt, std::nullopt, false, false},
                                PromoteFacts{w.project.string(), w.clone.string(), std::nullopt, true, false}}) {
    const auto empty = promotion::copy_agent_changes(f, {"src/a.cpp"});
    EXPECT_TRUE(empty.complete);
    EXPECT_TRUE(empty.promoted.empty());
    EXPECT_TRUE(empty.failed.empty());
  }
}

// A git clone with committed LF files for the this-PC path.
void make_repo(const fs::path& clone) {
  // autocrlf is off for the add, so the blobs hold the bytes as written whatever the user's git
  // settings are. Name and mail are passed on the command line because a machine without a git
  // identity would refuse the commit. Only files present at this moment are committed; tests add
  // untracked ones afterwards. The path sits in single quotes and must contain none.
  sh("git -C '" + clone.string() + "' init -q && git -C '" + clone.string() +
     "' -c core.autocrlf=false -c user.name=t -c user.email=t@t add -A && git -C '" + clone.string() +
     "' -c user.name=t -c user.email=t@t commit -qm init");
}

// 33 usable paths go through the runner in two runs, 32 and 1, each path standing for one rule on
// line endings, links or deletion. Two more paths with unsafe names must be refused without
// reaching the runner.
TEST(CopyAgentChanges, ThisPcRunsBatchesOf32And1WithLineEndingsAndAPlantedTemporaryLink) {
  World w;
  std::vector<std::string> rels;
  // Filler to pass the batch size: 26 here, 6 named files and 1 link make 33.
  for (int i = 0; i < 26; ++i) {
    const std::string rel = fmt::format("many/f{:02}.txt", i);
    put(w.clone / rel, "line " + std::to_string(i) + "\n");
    rels.push_back(rel);
  }
  put(w.clone / "crlf.txt", "one\ntwo\n");        // LF in git, CRLF in the project: CRLF written
  put(w.project / "crlf.txt", "old\r\n");
  put(w.clone / "plain.txt", "one\ntwo\n");       // LF in git, no CR in the project: unchanged
  put(w.project / "plain.txt", "old\n");
  put(w.clone / "hascr.txt", "one\r\ntwo\n");     // new content with a CR: unchanged
  put(w.project / "hascr.txt", "old\r\n");
  put(w.clone / "planted.txt", "promoted\n");
  put(w.outside / "target", "original\n");
  // This is the temporary name the promotion uses for planted.txt. Opening it without removing the
  // link first would write "promoted" into outside/target.
  fs::create_symlink(w.outside / "target", w.project / ".planted.txt.vy-promote");
  put(w.clone / "tolink/f", "through\n");
  // The project's own folder entry leads out of the project, so promoting tolink/f would create
  // outside/f.
  fs::create_symlink(w.outside, w.project / "tolink");
  // The commit has to come at this point: the files above must be tracked for their LF flag, while
  // untracked.txt, the deletion and the link below must be changes that git has not recorded.
  make_repo(w.clone);
  put(w.clone / "untracked.txt", "u\nv\n");        // not in git: no LF flag, unchanged
  put(w.project / "untracked.txt", "old\r\n");
  fs::remove(w.clone / "many/f00.txt");           // deleted by the agent: M
  fs::create_symlink("crlf.txt", w.clone / "alink");  // a link: M
  rels.insert(rels.end(), {"crlf.txt", "plain.txt", "hascr.txt", "planted.txt", "untracked.txt", "tolink/f"});
  rels.push_back("alink");
  ASSERT_EQ(rels.size(), 33u);
  // A line break in a name and a .git component are refused by name. They are added after the
  // count of 33 so that the batch sizes show they were never sent.
  rels.push_back("bad\nname");
  rels.push_back("x/.git/config");

  PromoteFacts f = w.facts();
  f.this_pc = true;
  LocalBashExec distro;
  testing_support::LogCapture log;
  const auto o = promotion::copy_agent_changes(f, rels, &distro);
  // 35 paths were requested and 33 sent, which fill one run of 32 and leave 1 for the second.
  EXPECT_EQ(distro.batches, (std::vector<std::size_t>{32, 1}));
  // Names refused before the run come first in the list, then the refusal found while writing into
  // the project.
  ASSERT_EQ(o.failed.size(), 3u);
  EXPECT_EQ(o.failed[0].rel, "bad\nname");
  EXPECT_EQ(o.failed[0].code, "unsafeRelpath");
  EXPECT_EQ(o.failed[1].rel, "x/.git/config");
  EXPECT_EQ(o.failed[1].code, "unsafeRelpath");
  EXPECT_EQ(o.failed[2].rel, "tolink/f");
  EXPECT_EQ(o.failed[2].code, "symlinkEscape");
  // 33 sent less tolink/f. The deleted many/f00.txt and the link alink are among the 32, although
  // neither puts a file into the project.
  EXPECT_EQ(o.promoted.size(), 32u);
  // The project's old copy had a CR and git holds LF, so both line ends gain one: "one\ntwo\n"
  // becomes "one\r\ntwo\r\n".
  EXPECT_EQ(slurp(w.project / "crlf.txt"), "one\r\ntwo\r\n");
  EXPECT_EQ(slurp(w.project / "plain.txt"), "one\ntwo\n");
  // Content that already holds a CR is left alone. Converting it would turn the mixed
  // "one\r\ntwo\n" into something the agent did not write.
  EXPECT_EQ(slurp(w.project / "hascr.txt"), "one\r\ntwo\n");
  // The project's copy has CRLF here too, but without a tracked LF version in git the bytes arrive
  // as they are.
  EXPECT_EQ(slurp(w.project / "untracked.txt"), "u\nv\n");
  EXPECT_EQ(slurp(w.project / "many/f25.txt"), "line 25\n");
  EXPECT_FALSE(fs::exists(w.project / "many/f00.txt"));
  // symlink_status looks at the entry itself, while a plain exists would follow a link and report
  // on its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(w.project / "alink")));
  // the planted link was removed, not written through
  EXPECT_EQ(slurp(w.project / "planted.txt"), "promoted\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(w.project / ".planted.txt.vy-promote")));
  // Together with the missing outside/f, this shows that neither link carried a write out of the
  // project.
  EXPECT_EQ(slurp(w.outside / "target"), "original\n");
  EXPECT_FALSE(fs::exists(w.outside / "f"));
  // files counts the paths given to the runner, so the two unsafe names are not in the 33, and the
  // one failure is tolink/f.
  EXPECT_EQ(log.matching("WARN this_pc.promote outcome=partial files=33 failed=1").size(), 1u);
  EXPECT_TRUE(log.matching("promote_files_to_project").empty());
}

// One file larger than the cap must not take the rest of its batch down: after the overflow each
// path gets a run of its own, and only the large file fails.
TEST(CopyAgentChanges, ThisPcBatchOverTheOutputCapIsRetriedPathByPath) {
  World w;
  put(w.clone / "small1", "s1\n");
  put(w.clone / "big", std::string(200000, 'b'));
  put(w.clone / "small2", "s2\n");
  put(w.clone / "d/x", "x");
  make_repo(w.clone);
  PromoteFacts f = w.facts();
  f.this_pc = true;
  LocalBashExec distro;
  // 200000 bytes of "big" pass this cap both in the batch and alone, while the small files stay
  // far below it.
  distro.cap = 100000;
  const auto o = promotion::copy_agent_changes(f, {"small1", "big", "small2", "d"}, &distro);
  // The first run holds all 4 paths and overflows, then 4 runs of 1 path follow. The large one is
  // not tried a third time.
  EXPECT_EQ(distro.batches, (std::vector<std::size_t>{4, 1, 1, 1, 1}));
  EXPECT_EQ(rows_of(o), (std::vector<std::pair<std::string, std::string>>{
                            {"small1", "ok"}, {"small2", "ok"}, {"d", "ok"}, {"big", "transferFailed"}}));
  EXPECT_EQ(slurp(w.project / "small2"), "s2\n");
  EXPECT_FALSE(fs::exists(w.project / "big"));
  // A folder counts as promoted here with nothing created, unlike on the local path, where it ends
  // in ioError.
  EXPECT_FALSE(fs::exists(w.project / "d"));

  // no runner at all: every safe path fails the transfer
  const auto none = promotion::copy_agent_changes(f, {"small1"}, nullptr);
  // Without a runner the answer is a failure for the path, not an empty complete outcome, so a
  // removal would stop before deleting the clone.
  EXPECT_EQ(rows_of(none), (std::vector<std::pair<std::string, std::string>>{{"small1", "transferFailed"}}));
}

// A record is F with a flag, a byte count and a NUL, followed by exactly that many bytes with no
// terminator; or M or E, each closed by a NUL. The second argument is the number of records that
// must be present.
TEST(ReadPromoteRecords, WellFormedOutputOnlyAndNoShortReads) {
  using K = promotion::PromoteRecord::Kind;
  // The length is given because the literal has NULs inside: 6 bytes of header, 3 of content, 2
  // for M, 2 for E and 7 for the last header make 20.
  const std::string good = std::string("F 1 3\0abcM\0E\0F 0 +0\0", 20);
  auto recs = promotion::read_promote_records(good, 4);
  ASSERT_TRUE(recs);
  EXPECT_EQ((*recs)[0], (promotion::PromoteRecord{K::File, true, "abc"}));
  EXPECT_EQ((*recs)[1].kind, K::Missing);
  EXPECT_EQ((*recs)[2].kind, K::Unreadable);
  // "+0" is read as a size of zero, so a signed count is accepted and an empty file is still a
  // File record.
  EXPECT_EQ((*recs)[3], (promotion::PromoteRecord{K::File, false, ""}));
  // Two records are asked for each time. The inputs are a size of 4 with 3 bytes left, an unknown
  // letter, a letter too many, a missing size, a negative size, a size too large for an integer,
  // one good record where two are due, and a byte that is no record letter.
  for (const std::string& bad : {std::string("F 1 4\0abc", 9), std::string("X\0", 2), std::string("MM\0", 3),
                                std::string("F 1\0", 4), std::string("F 1 -1\0", 7),
                                std::string("F 1 99999999999999999999999\0", 28), std::string("M\0", 2),
                                std::string("\xff\0M\0", 4)})
    EXPECT_FALSE(promotion::read_promote_records(bad, 2)) << bad;
}

// The host's login shell prints a banner, which must not reach rsync.
TEST(CopyAgentChanges, RemotePullsOverRsyncAndAFailingRunFailsEveryTransferredPath) {
  // The body runs in a network namespace of its own, so its ssh server on loopback stays apart
  // from the machine's. A returned text means the namespace could not be had, and the test is
  // skipped with it at the end.
  const auto refused = testing_support::in_own_netns([] {
    remote_test::LoopbackSshd sshd;
    if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
    remote_test::chatty_login(sshd.home());
    const fs::path clone = sshd.home() / "clones/agent";
    const fs::path project = sshd.scratch() / "project";
    const fs::path outside = sshd.scratch() / "outside";
    put(clone / "a.txt", "remote a\n");
    // The execute and group bits make the mode worth checking: it has to arrive along with the
    // content.
    fs::permissions(clone / "a.txt", fs::perms(0750));
    put(clone / "deep/new/b.txt", "remote b\n");
    put(clone / "isdir", "file\n");
    put(clone / "lnk/x", "x\n");
    // The clone has a file where the project has a folder. That must end in ioError and leave the
    // folder in place.
    fs::create_directories(project / "isdir");
    fs::create_directories(outside);
    fs::create_symlink(outside, project / "lnk");
    const auto t = sshd.transport("box");
    const auto& ssh = std::get<transport::Transport::Ssh>(t.where);
    // The connection reuses the alias and control path of the fixture's transport, and the first
    // flag marks the agent as remote.
    PromoteFacts f{project.string(), clone.string(), transport::HostConn{"h1", ssh.alias, ssh.control_path}, true,
                   false};
    // The refused paths are mixed in between good ones, so a refusal is shown not to stop those
    // after it. ".GIT" checks that the .git rule ignores case.
    const std::vector<std::string> rels = {"a.txt", "isdir", "bad\rname", "lnk/x", "deep/new/b.txt",
                                           "x/.GIT/config"};
    {
      testing_support::LogCapture log;
      const auto o = promotion::copy_agent_changes(f, rels);
      // The order is promoted paths, then names refused outright, then paths refused because of
      // what stands in the project.
      EXPECT_EQ(rows_of(o), (std::vector<std::pair<std::string, std::string>>{{"a.txt", "ok"},
                                                                              {"deep/new/b.txt", "ok"},
                                                                              {"bad\rname", "unsafeRelpath"},
                                                                              {"x/.GIT/config", "unsafeRelpath"},
                                                                              {"isdir", "ioError"},
                                                                              {"lnk/x", "symlinkEscape"}}));
      EXPECT_EQ(slurp(project / "a.txt"), "remote a\n");
      EXPECT_EQ(fs::status(project / "a.txt").permissions(), fs::perms(0750));
      EXPECT_EQ(slurp(project / "deep/new/b.txt"), "remote b\n");
      EXPECT_TRUE(fs::is_empty(outside));
      EXPECT_EQ(log.matching("WARN promote.refused rel=isdir reason=ioError").size(), 1u);
      EXPECT_EQ(log.matching("WARN promote.refused rel=lnk/x reason=symlinkEscape").size(), 1u);
      // Only refusals at the destination get this line; the two unsafe names do not.
      EXPECT_EQ(log.matching("promote.refused").size(), 2u);
    }
    {
      testing_support::LogCapture log;
      // rsync now has no source folder and fails as a whole. The four refusals stay as they were,
      // and only the two paths really handed to rsync turn into transferFailed, hence files=2 in
      // the log.
      f.clone_path = (sshd.home() / "clones/missing").string();
      const auto o = promotion::copy_agent_changes(f, rels);
      EXPECT_EQ(rows_of(o), (std::vector<std::pair<std::string, std::string>>{{"bad\rname", "unsafeRelpath"},
                                                                              {"x/.GIT/config", "unsafeRelpath"},
                                                                              {"isdir", "ioError"},
                                                                              {"lnk/x", "symlinkEscape"},
                                                                              {"a.txt", "transferFailed"},
                                                                              {"deep/new/b.txt", "transferFailed"}}));
      EXPECT_EQ(log.matching("WARN agent_remove: remote promote rsync-down failed files=2: ").size(), 1u);
    }
    {
      // With the clone's baseline known, a project file that is not the copy
      // the clone started from is the person's edit: never written over.
      f.clone_path = clone.string();
      put(clone / "edited.txt", "the agent's\n");
      put(project / "edited.txt", "the person's\n");
      put(clone / "seeded.txt", "the agent's\n");
      put(project / "seeded.txt", "as seeded\n");
      f.baseline.emplace();
      // Both files are recorded with the fingerprint of "as seeded\n". The project's seeded.txt
      // still has those bytes and may be replaced; its edited.txt differs, so it is a collision
      // and keeps the person's text.
      f.baseline->assign("edited.txt", agents::clone::bytes_fingerprint("as seeded\n"));
      f.baseline->assign("seeded.txt", agents::clone::bytes_fingerprint("as seeded\n"));
      testing_support::LogCapture log;
      const auto o = promotion::copy_agent_changes(f, {"edited.txt", "seeded.txt"});
      EXPECT_EQ(rows_of(o), (std::vector<std::pair<std::string, std::string>>{{"seeded.txt", "ok"},
                                                                              {"edited.txt", "collision"}}));
      EXPECT_EQ(slurp(project / "edited.txt"), "the person's\n");
      EXPECT_EQ(slurp(project / "seeded.txt"), "the agent's\n");
      EXPECT_EQ(log.matching("WARN promote.refused rel=edited.txt reason=collision").size(), 1u);
      // The remaining check is about the missing host alone, so the baseline is taken out again.
      f.baseline.reset();
    }
    // a host record that is gone: nothing transferred, nothing failed
    f.host.reset();
    // Even the unsafe names in rels are not reported, because without a host the call ends before
    // it looks at the paths.
    EXPECT_TRUE(promotion::copy_agent_changes(f, rels).failed.empty());
  });
  if (refused) GTEST_SKIP() << *refused;
}

}  // namespace
}  // namespace promotion_paths_test
