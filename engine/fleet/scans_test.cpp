#include "engine/fleet/scans.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/fleet/test_children.hpp"
#include "testing/agent_ids.hpp"
#include "testing/files.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace fleet::scans_test {
namespace {

namespace fs = std::filesystem;
using fleet::testing::Child;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// The uid and gid that tests started by root drop to. The setpriv command lines below spell the
// same number as text, so the two must change together.
constexpr uid_t kNobody = 65534;

fs::path script(const fs::path& path, const std::string& body) {
  testing_support::spill_executable(path, "#!/bin/sh\n" + body + "\n");
  return path;
}

// The nullopt for a pid without a row lets a caller tell a process that was left out from one
// listed with some directory; with duplicate pids the first row wins.
std::optional<fs::path> cwd_of(const std::vector<ProcCwd>& rows, std::uint32_t pid) {
  for (const ProcCwd& row : rows) {
    if (row.pid == pid) return row.cwd;
  }
  return std::nullopt;
}

bool lists(const std::vector<ProcCwd>& rows, std::uint32_t pid) { return cwd_of(rows, pid).has_value(); }

// Runs `scan` as a user who is not root when this test runs as root (in a
// forked child that drops to uid 65534), so that permission checks apply;
// gives the pids it answered with, or none.
std::optional<std::vector<std::uint32_t>> scan_unprivileged(const std::function<std::optional<std::vector<ProcCwd>>()>& scan) {
  // An ordinary user already meets the permission checks, so the scan runs in this process without
  // a fork.
  if (::getuid() != 0) {
    std::optional<std::vector<ProcCwd>> rows = scan();
    if (!rows) return std::nullopt;
    std::vector<std::uint32_t> pids;
    for (const ProcCwd& row : *rows) pids.push_back(row.pid);
    return pids;
  }
  // The scan's result lives in the forked child's memory, so it comes back as text through this
  // pipe.
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The group goes first, because after the user id has changed the process may no longer change
    // its group. Setting the real, effective and saved ids together leaves no way back to root. A
    // child that fails here writes nothing, so the parent's text stays empty and the result is
    // nullopt.
    if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) ::_exit(2);
    const std::optional<std::vector<ProcCwd>> rows = scan();
    // The leading word keeps an empty answer apart from a refusal: "answer" with no pids after it
    // becomes an empty vector, while "none" becomes nullopt.
    std::string out = rows ? "answer" : "none";
    if (rows) {
      for (const ProcCwd& row : *rows) out += " " + std::to_string(row.pid);
    }
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  // Reads until end of file, which comes only because the parent has closed its own copy of the
  // write end. The child is waited for after the loop: waiting first would hang on an answer
  // larger than the pipe's buffer, since the child would still be blocked in write.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  if (!text.starts_with("answer")) return std::nullopt;
  std::vector<std::uint32_t> pids;
  // Drops the six letters of "answer" and reads the rest as numbers, so "answer 10 11" gives 10
  // and 11.
  std::istringstream in(text.substr(6));
  for (std::uint32_t p = 0; in >> p;) pids.push_back(p);
  return pids;
}

// ---- /proc on a made-up tree ---------------------------------------------------

// A process directory of a made-up /proc tree.
struct FakeProc {
  std::string name;
  // Chooses how reading the cwd link turns out. A link can be read; a missing entry fails as not
  // found; a regular file fails with EINVAL, which means neither that the process has gone nor
  // that access is denied.
  enum class Cwd { link, regular_file, none } cwd = Cwd::link;
  // State S stands for a live process, so a failure to read its directory counts unless a case
  // overrides this text.
  std::optional<std::string> stat = "1 (sleep) S 0";  // none: no stat file
  // With 0644 the directory has no search permission, so a user other than root can list its names
  // but reach neither cwd nor stat inside it.
  mode_t mode = 0755;
  bool dangling = false;  // the entry is a link to nothing (the process vanished)
};

// Builds one directory for each entry and hands it to `owner`, because the scan picks processes by
// owner. The mode is set last: with 0644 in place earlier, a user who is not root could not create
// or change the files inside.
void make_tree(const fs::path& root, const std::vector<FakeProc>& procs, uid_t owner) {
  fs::create_directories(root);
  for (const FakeProc& p : procs) {
    const fs::path dir = root / p.name;
    if (p.dangling) {
      // Nothing here creates "gone", so the name shows up in the listing of `root` but following
      // it fails as not found, as with a process that ends between the listing and the look at it.
      fs::create_symlink(root / "gone", dir);
      continue;
    }
    fs::create_directories(dir / "fd");
    // The target need not exist, since the scan wants the link's text and not what it points to.
    // The text holds an inner blank, a two-byte UTF-8 letter and a trailing blank, so trimming or
    // re-encoding would show.
    if (p.cwd == FakeProc::Cwd::link) fs::create_symlink("/srv/work dir/\xC3\xA4 ", dir / "cwd");
    if (p.cwd == FakeProc::Cwd::regular_file) testing_support::spill(dir / "cwd", "");
    if (p.stat) testing_support::spill(dir / "stat", *p.stat);
    // The links are looked at and chowned without being followed. A cwd link whose target does not
    // exist therefore still counts as present, and nothing outside the tree changes owner.
    for (const fs::path& f : {dir, dir / "fd", dir / "stat", dir / "cwd"}) {
      if (fs::symlink_status(f).type() != fs::file_type::not_found) (void)!::lchown(f.c_str(), owner, owner);
    }
    ::chmod(dir.c_str(), p.mode);
  }
}

TEST(ScanProcCwds, SkipsWhatHasGoneOrIsNotOursAndGivesUpOnWhatItCannotJudge) {
  // Both the owner of the trees and the uid scanned for. It has to match the user that
  // scan_unprivileged ends up as, or the modes would not apply to an owner.
  const uid_t scanner = ::getuid() == 0 ? kNobody : ::getuid();
  struct Case {
    const char* name;
    std::vector<FakeProc> procs;
    std::optional<std::vector<std::uint32_t>> want;
  };
  // One entry decides the whole answer. "+11" is read as pid 11, while "self" and "12x" are no
  // pids. Entry 21 fails on its cwd, but the letter after the last ')' of "21 (a) b) Z 1" is Z, so
  // it is passed over. Entries 24, 25 and 26 cannot be shown to be dead or gone, so they turn the
  // answer into nullopt, even where process 10 was readable.
  const Case cases[] = {
      {"readable", {{"10"}, {"+11"}, {"self"}, {"12x"}}, std::vector<std::uint32_t>{10, 11}},
      {"vanished", {{"10"}, {.name = "20", .dangling = true}}, std::vector<std::uint32_t>{10}},
      {"zombie whose cwd fails", {{"10"}, {.name = "21", .cwd = FakeProc::Cwd::regular_file, .stat = "21 (a) b) Z 1"}},
       std::vector<std::uint32_t>{10}},
      {"dead", {{.name = "22", .cwd = FakeProc::Cwd::none, .stat = "22 (x)  X"}}, std::vector<std::uint32_t>{}},
      {"cwd missing is not-found", {{.name = "23", .cwd = FakeProc::Cwd::none}}, std::vector<std::uint32_t>{}},
      {"other failure on a live process", {{"10"}, {.name = "24", .cwd = FakeProc::Cwd::regular_file}}, std::nullopt},
      {"other failure, stat without ')'", {{.name = "25", .cwd = FakeProc::Cwd::regular_file, .stat = "25 sleep S"}},
       std::nullopt},
      {"permission denied, stat unreadable", {{"10"}, {.name = "26", .mode = 0644}}, std::nullopt},
  };
  // The mode 0755 set next lets the child that has dropped to uid 65534 walk into the trees.
  testing_support::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  int n = 0;
  for (const Case& c : cases) {
    const fs::path root = dir.path() / std::to_string(n++);
    make_tree(root, c.procs, scanner);
    auto got = scan_unprivileged([&] { return scan_proc_cwds(root, scanner); });
    // The scan follows the order of the directory listing, which the file system decides, so the
    // pids are sorted before they are compared.
    if (got) std::sort(got->begin(), got->end());
    EXPECT_EQ(got, c.want) << c.name;
  }
  // Processes of another user are not looked at, whatever they hold.
  const fs::path other = dir.path() / "other";
  // Entry 26 makes a scan for its owner give up, as the table shows. Asked for another uid, the
  // same tree gives an empty answer and not nullopt, so the owner check must come before the
  // reading.
  make_tree(other, {{"10"}, {.name = "26", .mode = 0644}}, scanner);
  EXPECT_EQ(scan_proc_cwds(other, scanner + 1), std::vector<ProcCwd>{});
  // The directory comes back byte for byte, trailing blank included.
  const auto rows = scan_proc_cwds(dir.path() / "0", ::getuid() == 0 ? kNobody : scanner);
  ASSERT_TRUE(rows);
  EXPECT_EQ(cwd_of(*rows, 10), fs::path("/srv/work dir/\xC3\xA4 "));
  EXPECT_EQ(scan_proc_cwds(dir.path() / "missing", scanner), std::nullopt);
}

// ---- /proc of this system -------------------------------------------------------

class LocalScanTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps GoogleTest from running the test body, so no child is started
  // when the reaper is not ready.
  void SetUp() override { ASSERT_TRUE(reaper_.ok()); }
  testing_support::ChildReaper reaper_;
  testing_support::TempDir dir_;
};

TEST_F(LocalScanTest, ListsThisUsersProcessesWithTheirFoldersAndOpenFiles) {
  // The blank in this name checks that a path is not cut at white space.
  const fs::path a = dir_.path() / "clone a";
  const fs::path b = dir_.path() / "clone-b";
  fs::create_directories(a);
  fs::create_directories(b);
  testing_support::spill(b / "held.txt", "x");
  Child in_a({"sleep", "600"}, a);
  // The shell opens descriptor 3 on a name relative to `b`, and the descriptor outlives the exec.
  // The exec also replaces the command line, which is why proc_commands is expected to give "sleep
  // 600" below and not the sh line.
  Child holder({"sh", "-c", "exec 3<held.txt; exec sleep 600"}, b);
  ASSERT_TRUE(in_a.started() && holder.started());
  // The child is running before its shell has opened the file, so scanning at once could miss
  // held.txt.
  ASSERT_TRUE(testing_support::eventually([&] { return fs::exists("/proc/" + std::to_string(holder.pid()) + "/fd/3"); }));
  // A zombie: ended, not yet reaped.
  const pid_t zombie = ::fork();
  // Uses _exit so that the forked copy of the test program runs no destructors or exit handlers,
  // which could remove the temporary directory the parent still uses.
  if (zombie == 0) ::_exit(0);
  ASSERT_TRUE(testing_support::eventually([&] { return testing_support::is_zombie(zombie); }));
  std::optional<Child> nobody;
  if (::getuid() == 0) {
    ::chmod(dir_.path().c_str(), 0755);
    nobody.emplace(std::vector<std::string>{"setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups",
                                            "sleep", "600"},
                   a);
    // Until setpriv has changed its ids the process still belongs to root and would rightly be
    // listed. The name "sleep" appears only with the exec that follows the change.
    ASSERT_TRUE(testing_support::eventually(
        [&] { return testing_support::proc_text("/proc/" + std::to_string(nobody->pid()) + "/comm") == "sleep\n"; }));
  }

  const std::optional<std::vector<ProcCwd>> cwds = scan_cwds_local();
  ASSERT_TRUE(cwds);
  EXPECT_EQ(cwd_of(*cwds, in_a.pid()), a);
  EXPECT_EQ(cwd_of(*cwds, holder.pid()), b);
  EXPECT_EQ(cwd_of(*cwds, static_cast<std::uint32_t>(::getpid())), fs::current_path());
  EXPECT_FALSE(lists(*cwds, static_cast<std::uint32_t>(zombie)));
  if (nobody) {
    EXPECT_FALSE(lists(*cwds, nobody->pid()));
  }

  const std::optional<std::vector<ProcPaths>> open = scan_open_paths_local();
  ASSERT_TRUE(open);
  const auto held = std::find_if(open->begin(), open->end(), [&](const ProcPaths& p) { return p.pid == holder.pid(); });
  ASSERT_NE(held, open->end());
  ASSERT_FALSE(held->paths.empty());
  // The /proc form puts the process's directory ahead of its descriptors, so the first path is the
  // folder and held.txt comes somewhere after it.
  EXPECT_EQ(held->paths.front(), b);
  EXPECT_THAT(held->paths, Contains(b / "held.txt"));
  EXPECT_FALSE(std::any_of(open->begin(), open->end(), [&](const ProcPaths& p) { return p.pid == static_cast<std::uint32_t>(zombie); }));
  ::waitpid(zombie, nullptr, 0);

  // The last pid lies above 4194304, the highest limit Linux allows, so no process can have it.
  // Three pids go in and two entries come out: a pid that is not running gets no entry and does
  // not spoil the answer.
  const std::optional<CommandMap> commands = proc_commands({in_a.pid(), holder.pid(), 0x7FFFFFF0u});
  ASSERT_TRUE(commands);
  EXPECT_EQ(commands->size(), 2u);
  EXPECT_EQ(commands->at(in_a.pid()), "sleep 600");
  EXPECT_EQ(commands->at(holder.pid()), "sleep 600");
}

// The counterpart of made-up entry 26. There the state could not be read either and the scan gave
// up; here a readable state is enough to pass over a process whose directory is refused.
TEST_F(LocalScanTest, APermissionDeniedProcessWithAReadableStateIsPassedOver) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to scan root's processes as another user";
  // As uid 65534, root's live processes (this one among them) refuse their
  // cwd link while their stat files stay readable: passed over, not fatal.
  const auto got = scan_unprivileged([] { return scan_proc_cwds("/proc", 0); });
  ASSERT_TRUE(got);
  EXPECT_THAT(*got, Not(Contains(static_cast<std::uint32_t>(::getpid()))));
}

// ---- The ps/lsof branch ---------------------------------------------------------

TEST_F(LocalScanTest, ThePsAndLsofBranchRunsForReal) {
  Child in_a({"sleep", "600"}, dir_.path());
  ASSERT_TRUE(in_a.started());
  // Called without arguments, so ps and lsof are looked up in PATH and the machine must have both.
  const std::optional<std::vector<ProcCwd>> cwds = scan_cwds_ps_lsof();
  ASSERT_TRUE(cwds);
  EXPECT_EQ(cwd_of(*cwds, in_a.pid()), dir_.path());
  const std::optional<std::vector<ProcPaths>> open = scan_open_paths_lsof();
  ASSERT_TRUE(open);
  EXPECT_TRUE(std::any_of(open->begin(), open->end(), [&](const ProcPaths& p) { return p.pid == in_a.pid(); }));
}

TEST_F(LocalScanTest, ThePsAndLsofBranchAnswersOnlyWhenItSawEveryLiveProcess) {
  // The stand-in ps prints `first` on its first run and `second` after.
  struct Case {
    const char* name;
    std::string first;
    std::string lsof;
    std::string second;
    std::optional<std::vector<std::uint32_t>> want;
  };
  // A pid needs a directory only when it is alive in both listings. Process 12 without one makes
  // the answer nullopt, but not when the second listing lacks it or shows it as Z. Process 14 has
  // the flags text "100", which is hexadecimal 0x100, and needs none. Process 15 is only in the
  // second listing, so its absence from lsof proves nothing.
  const Case cases[] = {
      {"complete", "10 0 S\n11 0 R+\n", "p10\nfcwd\nn/a\np11\nn/b\n", "10 0 S\n11 0 R+\n", std::vector<std::uint32_t>{10, 11}},
      {"no directories at all", "10 0 S\n", "p10\nfcwd\n", "10 0 S\n", std::nullopt},
      {"a two-token flags line", "10 0\n", "p10\nn/a\n", "10 0 S\n", std::nullopt},
      {"a live process missing", "10 0 S\n12 0 S\n", "p10\nn/a\n", "10 0 S\n12 0 S\n", std::nullopt},
      {"missing but exited meanwhile", "10 0 S\n12 0 S\n", "p10\nn/a\n", "10 0 S\n", std::vector<std::uint32_t>{10}},
      {"missing but a zombie by then", "10 0 S\n12 0 S\n", "p10\nn/a\n", "10 0 S\n12 0 Z\n", std::vector<std::uint32_t>{10}},
      {"missing zombie and set-privileges process", "10 0 S\n13 0 Zs\n14 100 S\n", "p10\nn/a\n",
       "10 0 S\n13 0 Z\n14 100 S\n", std::vector<std::uint32_t>{10}},
      {"started after the first listing", "10 0 S\n", "p10\nn/a\n", "10 0 S\n15 0 S\n", std::vector<std::uint32_t>{10}},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A folder of its own for each case, so the marker file `count` is absent at the first run of
    // its ps.
    const fs::path at = dir_.path() / std::to_string(n++);
    fs::create_directories(at);
    testing_support::spill(at / "first", c.first);
    testing_support::spill(at / "second", c.second);
    testing_support::spill(at / "lsof.out", c.lsof);
    const fs::path count = at / "count";
    ProbePrograms programs;
    // The marker file is the script's memory between runs: the first run finds none, creates it
    // and prints `first`; later runs find it and print `second`. The scan must therefore call ps
    // once before lsof and once after it for the cases to mean what their names say.
    programs.ps = script(at / "ps", "if [ -e " + count.string() + " ]; then cat " + (at / "second").string() +
                                        "; else : > " + count.string() + "; cat " + (at / "first").string() + "; fi")
                      .string();
    programs.lsof = script(at / "lsof", "cat " + (at / "lsof.out").string()).string();
    std::optional<std::vector<std::uint32_t>> got;
    if (const auto rows = scan_cwds_ps_lsof(programs)) {
      got.emplace();
      for (const ProcCwd& row : *rows) got->push_back(row.pid);
      // The order of this branch's rows is not defined, so they are sorted before the comparison.
      std::sort(got->begin(), got->end());
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST_F(LocalScanTest, TheLsofOpenPathsNeedThisProcessInTheListing) {
  const std::string self = std::to_string(::getpid());
  ProbePrograms programs;
  programs.lsof = script(dir_.path() / "lsof", "printf 'p" + self + "\\nn/x\\np7\\nn/y\\n'").string();
  const auto with_self = scan_open_paths_lsof(programs);
  ASSERT_TRUE(with_self);
  EXPECT_EQ(with_self->size(), 2u);
  programs.lsof = script(dir_.path() / "lsof2", "printf 'p7\\nn/y\\n'").string();
  EXPECT_EQ(scan_open_paths_lsof(programs), std::nullopt);
  // Listing this process is not enough: the same pid line followed by exit status 1 gives nullopt.
  programs.lsof = script(dir_.path() / "lsof3", "printf 'p" + self + "\\n'; exit 1").string();
  EXPECT_EQ(scan_open_paths_lsof(programs), std::nullopt);
}

TEST_F(LocalScanTest, CommandLinesOfNoPidsStartNothing) {
  const fs::path ran = dir_.path() / "ran";
  ProbePrograms programs;
  programs.ps = script(dir_.path() / "ps", "touch " + ran.string()).string();
  EXPECT_EQ(proc_commands({}, programs), CommandMap{});
  EXPECT_FALSE(fs::exists(ran));
  // The first line echoes the arguments joined by '|'. It begins with no pid, so the parser drops
  // it, and " 7 a b" becomes the entry for 7. The exit status 1 is ignored, since ps may report
  // failure for pids that have ended, and pid 9 simply has no entry.
  programs.ps = script(dir_.path() / "ps2", "printf '%s|' \"$@\"; echo; echo ' 7 a b'; exit 1").string();
  const auto got = proc_commands({7, 9}, programs);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (CommandMap{{7, "a b"}}));
}

// ---- Marked processes -------------------------------------------------------------

std::vector<MarkedProc> only_pids(std::vector<MarkedProc> rows, const std::vector<std::uint32_t>& pids) {
  // Other marked processes may run on this machine, so rows for foreign pids are removed. Sorting
  // by pid then makes the result independent of scan order.
  std::erase_if(rows, [&](const MarkedProc& r) { return std::find(pids.begin(), pids.end(), r.pid) == pids.end(); });
  std::sort(rows.begin(), rows.end(), [](const MarkedProc& a, const MarkedProc& b) { return a.pid < b.pid; });
  return rows;
}

// Sorts by pid through only_pids, since a filter made of the rows' own pids removes nothing.
// `rows` is passed as a copy on purpose: the order in which the arguments are evaluated is not
// fixed, and a moved-from vector could be empty when the lambda reads it.
std::vector<MarkedProc> by_pid(std::vector<MarkedProc> rows) { return only_pids(rows, [&] {
  std::vector<std::uint32_t> pids;
  for (const MarkedProc& r : rows) pids.push_back(r.pid);
  return pids;
}()); }

class MarkedScanTest : public LocalScanTest {
 protected:
  // Agent processes as the application starts them, in `clone_`; other tests
  // on this machine run marked processes of their own (agents such as "a1").
  void start() {
    fs::create_directories(clone_);
    // The word after the sh -c script becomes the shell's $0, so the mark stands in the command
    // line without affecting what runs. The trailing "; true" keeps the shell from replacing
    // itself with sleep, which would lose the mark; the sleep it starts does not carry it.
    const std::vector<std::string> marked{"sh", "-c", "sleep 600; true", "vantory-hooks-settings"};
    with_id_.emplace(marked, clone_, std::vector<std::string>{"VANTORY_AGENT_ID=" + agent_});
    without_id_.emplace(marked, clone_);
    empty_id_.emplace(marked, clone_, std::vector<std::string>{"VANTORY_AGENT_ID="});
    // Holds the mark and a valid agent id, but also "vantory-engine", which must keep it out of
    // the scans.
    engine_.emplace(std::vector<std::string>{"sh", "-c", "sleep 600; true", "vantory-engine vantory-hooks-settings"},
                    clone_, std::vector<std::string>{"VANTORY_AGENT_ID=" + agent_});
    if (::getuid() == 0) {
      ::chmod(dir_.path().c_str(), 0755);
      other_user_.emplace(std::vector<std::string>{"setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups",
                                                   "sh", "-c", "sleep 600; true", "vantory-hooks-settings"},
                          clone_, std::vector<std::string>{"VANTORY_AGENT_ID=" + agent_});
      // ASSERT_TRUE returns from the function it stands in, so start() has to return void.
      ASSERT_TRUE(testing_support::eventually([&] {
        return testing_support::proc_text("/proc/" + std::to_string(other_user_->pid()) + "/comm") == "sh\n";
      }));
    }
    // Includes the engine and the other user's process, which no scan should return. Since
    // only_pids keeps their rows, a scan that did list them would fail the comparison and not go
    // unnoticed.
    ours_ = {with_id_->pid(), without_id_->pid(), empty_id_->pid(), engine_->pid()};
    if (other_user_) ours_.push_back(other_user_->pid());
  }

  const std::string agent_ = testing_support::own_agent_id("scans");
  // Built from the base class's dir_, which is constructed before any member of this class.
  const fs::path clone_ = dir_.path() / "clone";
  // As members of the derived class these are destroyed before the base's dir_ and reaper_, so the
  // temporary directory outlasts the Child objects that use it. They stay empty until start() is
  // called.
  std::optional<Child> with_id_, without_id_, empty_id_, engine_, other_user_;
  std::vector<std::uint32_t> ours_;
};

TEST_F(MarkedScanTest, ProcFindsThisUsersAgentProcessesWithIdentityAndFolder) {
  start();
  const std::optional<std::vector<MarkedProc>> rows = scan_marked_local();
  ASSERT_TRUE(rows);
  // An empty VANTORY_AGENT_ID counts as none, so the third row has no identity, just like the
  // second.
  EXPECT_EQ(only_pids(*rows, ours_), by_pid({{agent_, clone_, with_id_->pid()},
                                              {std::nullopt, clone_, without_id_->pid()},
                                              {std::nullopt, clone_, empty_id_->pid()}}));
}

TEST_F(MarkedScanTest, ThePsBranchAsksTheEnvironmentThenLsofForTheUnidentified) {
  start();
  // This system's ps spells the environment listing "e", not "-E".
  ProbePrograms programs;
  // Turns "-E args" into "e args" and passes any other call through unchanged, so the scan's own
  // arguments reach a real ps.
  programs.ps = script(dir_.path() / "ps", "if [ \"$1\" = -E ]; then shift; exec ps e \"$@\"; fi\nexec ps \"$@\"").string();
  const std::optional<std::vector<MarkedProc>> rows = scan_marked_ps(programs);
  ASSERT_TRUE(rows);
  // The identified process has no directory here, unlike in the /proc scan: lsof is asked only
  // about processes whose identity is missing.
  EXPECT_EQ(only_pids(*rows, ours_), by_pid({{agent_, std::nullopt, with_id_->pid()},
                                              {std::nullopt, clone_, without_id_->pid()},
                                              {std::nullopt, clone_, empty_id_->pid()}}));
}

TEST_F(MarkedScanTest, ThePsBranchAnswersWholeOrNotAtAll) {
  // Stand-ins: ps prints `listing` (exiting with `code`) and, for -E, `env`;
  // lsof prints `dirs` (after `lsof_delay` seconds) and leaves a trace.
  struct Case {
    const char* name;
    std::string listing;
    int code;
    std::string env;
    std::string dirs;
    std::string lsof_delay;
    std::optional<std::vector<MarkedProc>> want;
    // The next two flags say which of the later probes may run. With nothing marked, or a failed
    // first listing, neither does; once all are identified, lsof is not needed.
    bool env_listed;
    bool lsof_ran;
  };
  const std::string m = "vantory-hooks-settings";
  // "x4" is no pid, so that line is dropped, and a7 wins over a8 as the first identity token. In
  // the mixed case process 3 has an empty id and gets /c/a from lsof, 4 has neither id nor
  // directory and is kept as such, and 5 is missing from the environment listing and is left out.
  // The last case sleeps 3 s, past the 2 s that each probe is given.
  const Case cases[] = {
      {"nothing marked", "1 init\n2 vantory-engine " + m + "\n", 0, "", "", "0", std::vector<MarkedProc>{}, false,
       false},
      {"first listing fails", "3 claude " + m + "\n", 1, "", "", "0", std::nullopt, false, false},
      {"all identified", "3 claude " + m + "\nx4 claude " + m + "\n", 0,
       "  3 claude " + m + " HOME=/h VANTORY_AGENT_ID=a7 VANTORY_AGENT_ID=a8\n", "", "0",
       std::vector<MarkedProc>{{"a7", std::nullopt, 3}}, true, false},
      {"unidentified ones get a directory, or none", "3 claude " + m + "\n4 claude " + m + "\n5 claude " + m + "\n", 0,
       "3 claude " + m + " VANTORY_AGENT_ID= X=1\n4 claude " + m + "\nnot-a-pid VANTORY_AGENT_ID=a9\n", "p3\nn/c/a\n", "0",
       std::vector<MarkedProc>{{std::nullopt, fs::path("/c/a"), 3}, {std::nullopt, std::nullopt, 4}}, true, true},
      {"lsof past its limit", "3 claude " + m + "\n", 0, "3 claude " + m + "\n", "p3\nn/c\n", "3", std::nullopt, true,
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path at = dir_.path() / ("m" + std::to_string(n++));
    fs::create_directories(at);
    testing_support::spill(at / "listing", c.listing);
    testing_support::spill(at / "env", c.env);
    testing_support::spill(at / "dirs", c.dirs);
    ProbePrograms programs;
    // The environment branch ends with status 1 on purpose: that status does not spoil the scan,
    // while the same status from the first listing gives nullopt.
    programs.ps = script(at / "ps", "if [ \"$1\" = -E ]; then touch " + (at / "env-listed").string() + "; cat " +
                                        (at / "env").string() + "; exit 1; fi\ncat " + (at / "listing").string() +
                                        "; exit " + std::to_string(c.code))
                      .string();
    programs.lsof = script(at / "lsof", "touch " + (at / "lsof-ran").string() + "; sleep " + c.lsof_delay + "; cat " +
                                            (at / "dirs").string())
                        .string();
    const std::optional<std::vector<MarkedProc>> got = scan_marked_ps(programs);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(fs::exists(at / "env-listed"), c.env_listed) << c.name;
    EXPECT_EQ(fs::exists(at / "lsof-ran"), c.lsof_ran) << c.name;
    if (!got && c.lsof_ran) {
      // Follows a failed scan on to its reader: the nullopt must come out as "scanFailed" and not
      // as an agent without processes.
      EXPECT_EQ(thread_scan_verdict(got, "a7", fs::path("/c")), ThreadScanVerdict{ThreadScanVerdict::Unknown{"scanFailed"}});
    }
  }
}

TEST(ScanProcRoot, KeepsTheFolderOfAProcessWhoseEnvironmentIsUnreadableAndLeavesOutOneThatEnded) {
  testing_support::TempDir dir;
  const fs::path root = dir.path() / "proc";
  // Makes one entry with a command line, a directory link and, if given, an environment. Without
  // `environ` the file is missing, which makes the identity unreadable but leaves the folder
  // readable.
  const auto proc = [&](const std::string& name, const std::string& cmdline, const std::optional<std::string>& environ) {
    fs::create_directories(root / name);
    testing_support::spill(root / name / "cmdline", cmdline);
    if (environ) testing_support::spill(root / name / "environ", *environ);
    fs::create_symlink("/work/" + name, root / name / "cwd");
  };
  // The length is given because a string built from the bare literal would end at its first NUL
  // and lose the argument with the mark.
  proc("10", std::string("claude\0--settings\0/x/vantory-hooks-settings.json\0", 49), std::nullopt);
  // The byte 0xFF is not valid UTF-8 and must not cost the process its row. Of the two identities
  // the first, b2, counts.
  proc("11", std::string("a\xFF\0vantory-hooks-settings\0", 26), std::string("A=1\0VANTORY_AGENT_ID=b2\0VANTORY_AGENT_ID=b3\0", 44));
  // The NUL splits the mark between two arguments, so the joined text reads "vantory-hooks-
  // settings" and does not hold it.
  proc("12", std::string("vantory-hooks-\0settings", 23), std::string("VANTORY_AGENT_ID=b4", 19));
  // The first identity entry is empty and settles the matter: b5 after it is not taken.
  proc("13", "vantory-hooks-settings", std::string("VANTORY_AGENT_ID=\0VANTORY_AGENT_ID=b5\0", 38));
  fs::create_directories(root / "14");  // no cmdline: passed over
  // Marked, with neither environment nor folder readable: kept while the
  // process runs (its identity is unknown), left out once it has ended (its
  // folder without a state, or a zombie).
  const auto unreadable = [&](const std::string& name, const std::optional<std::string>& stat) {
    // Creates neither environ nor cwd, so the stat text alone decides whether the row stays.
    fs::create_directories(root / name);
    testing_support::spill(root / name / "cmdline", "claude --settings /x/vantory-hooks-settings.json");
    if (stat) testing_support::spill(root / name / "stat", *stat);
  };
  unreadable("15", "15 (claude) S 1 15 15 0");
  // The name itself holds a ')', so only the last one leads to the state Z; stopping at the first
  // would give the letter a.
  unreadable("16", "16 (cl) aude) Z 1 16 16 0");
  unreadable("17", std::nullopt);
  const auto rows = scan_proc_root(root);
  ASSERT_TRUE(rows);
  EXPECT_EQ(by_pid(*rows), by_pid({{std::nullopt, fs::path("/work/10"), 10},
                                   {"b2", fs::path("/work/11"), 11},
                                   {std::nullopt, fs::path("/work/13"), 13},
                                   {std::nullopt, std::nullopt, 15}}));
  EXPECT_EQ(scan_proc_root(dir.path() / "missing"), std::nullopt);
}

TEST(CountMarkedInProc, CountsEveryMarkedCommandLineButTheEngines) {
  using namespace std::string_literals;
  testing_support::TempDir dir;
  const fs::path root = dir.path() / "proc";
  const auto proc = [&](const std::string& name, const std::optional<std::string>& cmdline) {
    fs::create_directories(root / name);
    // No cmdline file and an empty one are different inputs, but neither adds to the count.
    if (cmdline) testing_support::spill(root / name / "cmdline", *cmdline);
  };
  const std::string m = "/t/own hooks.json";
  proc("10", "claude\0--settings\0/t/own hooks.json\0"s);
  proc("11", "claude\0--settings\0/t/own\0hooks.json\0"s);  // two arguments join as ps shows them
  proc("12", "vantory-engine\0/t/own hooks.json\0"s);         // the engine itself
  proc("13", "claude\0--print\0"s);
  proc("14", std::nullopt);                                    // ended meanwhile
  proc("15", std::string());                                   // a kernel thread
  proc("self", "x\0/t/own hooks.json\0"s);                    // not a process number
  // The two are 10, with the path as one argument, and 11, whose arguments "/t/own" and
  // "hooks.json" give the mark once joined by a blank.
  EXPECT_EQ(count_marked_in_proc(root, m), 2u);
  EXPECT_EQ(count_marked_in_proc(root, "nothing holds this"), 0u);
  EXPECT_EQ(count_marked_in_proc(dir.path() / "missing", m), std::nullopt);
}

TEST(IdentityFromPsEnvLine, TakesTheFirstIdentityToken) {
  struct Case {
    const char* line;
    std::optional<std::string> want;
  };
  // The first token that begins with the name decides, even when its value is empty, so a2 is not
  // used in the second case. The name must start the token, which rules out the X form. Tabs
  // separate tokens as blanks do, and the value runs to the token's end, so "a=b" keeps its equals
  // sign.
  const Case cases[] = {
      {"12 claude --x HOME=/h VANTORY_AGENT_ID=a1 VANTORY_AGENT_ID=a2", "a1"},
      {"12 claude VANTORY_AGENT_ID= VANTORY_AGENT_ID=a2", std::nullopt},
      {"12 claude XVANTORY_AGENT_ID=a1", std::nullopt},
      {"12 claude\tVANTORY_AGENT_ID=a=b\t", "a=b"},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(identity_from_ps_env_line(c.line), c.want) << c.line;
}

TEST(ThreadScanVerdict, CollectsTheAgentsProcessesOrSaysWhyItCannot) {
  using V = ThreadScanVerdict;
  const fs::path root = "/home/u/.vantory/projects/p/a1";
  struct Case {
    const char* name;
    std::optional<std::vector<MarkedProc>> scan;
    std::optional<fs::path> clone_root;
    V want;
  };
  // Ids are compared whole, so a10 is not a1, and a foreign id settles a row even if it has no
  // folder. Folders are compared by component: root/src is inside, while the root with "-old"
  // added is not. Process 7 without id and folder makes the verdict unknown although 2 is
  // identified; without a clone root such rows cannot be matched by folder, and 2 alone is
  // returned.
  const Case cases[] = {
      {"no scan", std::nullopt, root, V{V::Unknown{"scanFailed"}}},
      {"nothing marked", std::vector<MarkedProc>{}, root, V{V::NoProcesses{}}},
      {"by identity, in scan order", std::vector<MarkedProc>{{"a1", std::nullopt, 9}, {"a1", fs::path("/x"), 3}}, root,
       V{V::Processes{{9, 3}}}},
      {"another agent's process, even without a folder",
       std::vector<MarkedProc>{{"b", std::nullopt, 5}, {"a10", root, 6}}, root, V{V::NoProcesses{}}},
      {"unidentified inside the clone", std::vector<MarkedProc>{{std::nullopt, root, 7}, {std::nullopt, root / "src", 8}},
       root, V{V::Processes{{7, 8}}}},
      {"unidentified in the clone root plus a suffix", std::vector<MarkedProc>{{std::nullopt, fs::path(root.native() + "-old"), 7}},
       root, V{V::NoProcesses{}}},
      {"unidentified without a folder", std::vector<MarkedProc>{{"a1", std::nullopt, 2}, {std::nullopt, std::nullopt, 7}},
       root, V{V::Unknown{"identityUnreadable"}}},
      {"unidentified without a clone root", std::vector<MarkedProc>{{std::nullopt, std::nullopt, 7}, {"a1", std::nullopt, 2}},
       std::nullopt, V{V::Processes{{2}}}},
  };
  for (const Case& c : cases) EXPECT_EQ(thread_scan_verdict(c.scan, "a1", c.clone_root), c.want) << c.name;
}

// ---- Parsers ----------------------------------------------------------------------

TEST(MarkedRuns, OnlyAnArgumentThatIsTheWholeSettingsPathMarksAProcess) {
  using namespace std::string_literals;
  const std::string settings = "/home/u/.local/share/vantory/vantory-hooks-settings.json";
  struct Case {
    std::string cmdline;  // as /proc gives it
    bool want;
  };
  // The path must fill an argument by itself or follow "--settings=" exactly. The third case lacks
  // the closing NUL and must still match. A longer path ending in this one, a suffix such as
  // ".bak", the path inside a shell's single argument and another option's value must not.
  const Case cases[] = {
      {"claude\0--settings\0"s + settings + "\0"s, true},
      {"claude\0--settings="s + settings + "\0"s, true},
      {"node\0/usr/lib/claude/cli.js\0-p\0--settings\0"s + settings, true},
      // another HOME that ends with this one, or a file beside it
      {"claude\0--settings\0/x"s + settings + "\0"s, false},
      {"claude\0--settings=/srv/x"s + settings + "\0"s, false},
      {"claude\0--settings\0"s + settings + ".bak\0"s, false},
      // the path inside one argument with others, as a shell line holds it
      {"bash\0-c\0claude --settings "s + settings + "\0"s, false},
      {"claude\0--settings\0/elsewhere/vantory-hooks-settings.json\0"s, false},
      {"claude\0--other="s + settings + "\0"s, false},
      // the engine is never an agent
      {"vantory-engine\0--settings\0"s + settings + "\0"s, false},
      {""s, false},
  };
  for (const Case& c : cases) {
    std::string shown = c.cmdline;
    // NULs would make the failure text hard to read, so the message shows blanks in their place;
    // the check itself uses the untouched command line.
    std::replace(shown.begin(), shown.end(), '\0', ' ');
    EXPECT_EQ(names_settings_argument(c.cmdline, settings), c.want) << shown;
  }
  // The command line ends with an empty argument, which equals the empty settings path. It must
  // still not match, or a caller without a settings path would claim foreign processes.
  EXPECT_FALSE(names_settings_argument("claude\0--settings\0\0"s, ""));
}

// Real processes carrying one program's hooks settings path: those of an
// agent no longer listed are found and ended by pid and start time; a listed
// agent's, one without an identity and one of another program's path stay.
TEST(MarkedRuns, OnlyTheRunsOfUnlistedAgentsAreEndedAndOnlyWhileStillTheSameProcess) {
  testing_support::TempDir dir;
  // The path lies in this test's own temporary directory, so processes that carry another settings
  // path do not match it.
  const std::string mark = (dir.path() / "vantory-hooks-settings.json").string();
  const std::string kept = testing_support::own_agent_id("kept");
  const std::string gone = testing_support::own_agent_id("gone");
  const std::string stubborn = testing_support::own_agent_id("stubborn");
  // one process each, with the settings among its arguments as a provider started with them has
  const auto provider = [](const std::string& settings) {
    // The "--" ends perl's own options, so "--settings" and the path remain plain arguments of the
    // script. Perl does the sleeping itself, which leaves one process with one pid to find and
    // end.
    return std::vector<std::string>{"/usr/bin/perl", "-e", "sleep 600", "--", "--settings", settings};
  };
  Child listed(provider(mark), dir.path(), {"VANTORY_AGENT_ID=" + kept});
  Child removed(provider(mark), dir.path(), {"VANTORY_AGENT_ID=" + gone});
  Child deaf(provider(mark), dir.path(), {"VANTORY_AGENT_ID=" + stubborn}, true);
  Child nameless(provider(mark), dir.path(), {"VANTORY_AGENT_ID="});
  // Carries the same unlisted agent id as `removed`, as does `longer` below. Only the settings
  // path keeps these two from being ended.
  Child other(provider("/elsewhere/vantory-hooks-settings.json"), dir.path(), {"VANTORY_AGENT_ID=" + gone});
  // another HOME whose path ends with this one's
  Child longer(provider("/x" + mark), dir.path(), {"VANTORY_AGENT_ID=" + gone});
  for (const Child* c : {&listed, &removed, &deaf, &nameless, &other, &longer}) ASSERT_TRUE(c->started());

  // a child shows its own command line once posix_spawn's exec is done
  std::optional<std::vector<MarkedRun>> runs;
  const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Scans again until the four children that carry `mark` show up, or 20 s have passed. After a
  // time-out the exact comparison of pids below reports what is missing.
  do {
    runs = scan_marked_runs("/proc", mark);
    ASSERT_TRUE(runs);
  } while (runs->size() < 4 && std::chrono::steady_clock::now() < by);
  std::vector<std::uint32_t> pids;
  for (const MarkedRun& run : *runs) pids.push_back(run.pid);
  EXPECT_THAT(pids, ::testing::UnorderedElementsAre(listed.pid(), removed.pid(), deaf.pid(), nameless.pid()));
  for (const MarkedRun& run : *runs) {
    // end_run relies on the start time to recognise a process, so the value read by the scan is
    // checked against one obtained separately.
    EXPECT_EQ(std::to_string(run.started), testing_support::start_time(static_cast<pid_t>(run.pid))) << run.pid;
  }

  // `nameless` is not returned although no listed agent claims it, since a run without an identity
  // cannot be shown to be a stray.
  std::vector<MarkedRun> strays = runs_of_unlisted(*runs, {kept, "someone-else"});
  std::sort(strays.begin(), strays.end(), [](const MarkedRun& a, const MarkedRun& b) { return a.pid < b.pid; });
  std::vector<std::uint32_t> stray_pids;
  for (const MarkedRun& run : strays) stray_pids.push_back(run.pid);
  EXPECT_THAT(stray_pids, ::testing::UnorderedElementsAre(removed.pid(), deaf.pid()));

  // A zombie counts as ended: it no longer runs, but its /proc entry stays until its parent reaps
  // it.
  const auto ended = [](const Child& c) {
    const std::optional<char> state = proc_state("/proc/" + std::to_string(c.pid()));
    return !state || *state == 'Z';
  };
  // The call with the altered start time comes first, while the process still runs, so its false
  // result can only come from the comparison. The true one that follows shows that the process was
  // still there to be signalled.
  for (const MarkedRun& run : strays) {
    // the same pid with another start time is another process: left alone
    EXPECT_FALSE(end_run(MarkedRun{run.agent, run.pid, run.started + 1}, std::chrono::milliseconds(50)));
    EXPECT_TRUE(end_run(run, std::chrono::milliseconds(200))) << run.pid;
  }
  EXPECT_TRUE(ended(removed));
  EXPECT_TRUE(ended(deaf)) << "SIGKILL after the grace";
  EXPECT_FALSE(ended(listed));
  EXPECT_FALSE(ended(nameless));
  EXPECT_FALSE(ended(other));
  EXPECT_FALSE(ended(longer));
  // an ended process is not signalled again
  for (const MarkedRun& run : strays) EXPECT_FALSE(end_run(run, std::chrono::milliseconds(50)));
}

TEST(ParsePsFlags, RefusesTheWholeListingForOneBadLine) {
  struct Case {
    const char* text;
    std::optional<std::vector<PsRow>> want;
  };
  // One bad line costs the whole listing, while blank lines and extra columns do not. "+2 +1fF Z+
  // extra" gives pid 2, flags 0x1ff and a zombie. Both numbers must fit 32 bits: 4294967296 is one
  // too large as a pid, and so is 100000000 as flags, since it is read as hexadecimal. The last
  // case holds both maxima and has no closing line break.
  const Case cases[] = {
      {"", std::vector<PsRow>{}},
      {"  1 4 Ss\r\n\n   \n+2 +1fF Z+ extra\n", std::vector<PsRow>{{1, 4, false}, {2, 0x1ff, true}}},
      {"1 4\n", std::nullopt},
      {"1 g S\n", std::nullopt},
      {"+ 4 S\n", std::nullopt},
      {"-1 4 S\n", std::nullopt},
      {"4294967296 0 S\n", std::nullopt},
      {"1 100000000 S\n", std::nullopt},
      {"4294967295 ffffffff S", std::vector<PsRow>{{4294967295u, 0xffffffffu, false}}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_ps_flags(c.text), c.want) << c.text;
}

TEST(ParseLsof, ReadsDirectoriesAndPathsByTheirPidLines) {
  // The name before the first pid line belongs to nobody. For pid 10 the later /second replaces
  // /first and loses its carriage return but not its blank. "px" does not parse and also ends the
  // section of 10, so /orphan is dropped and does not overwrite /second.
  const std::string cwd_text = "n/early\np10\nfcwd\nn/first\nn/second \r\npx\nn/orphan\np+11\nn/b\n";
  const auto cwds = parse_lsof_cwds(cwd_text);
  EXPECT_EQ(cwds.size(), 2u);
  EXPECT_EQ(cwds.at(10), fs::path("/second "));
  EXPECT_EQ(cwds.at(11), fs::path("/b"));

  // "nsocket:[1]" is no absolute path and is skipped. The names after "pbad" do not fall back to
  // process 10, and 12 keeps its record although it holds no path.
  const auto paths = parse_lsof_paths("n/early\np10\nn/a\nnsocket:[1]\nfcwd\nn/b\npbad\nn/dropped\np12\n\np13\nn/c\n");
  EXPECT_EQ(paths, (std::vector<ProcPaths>{{{"/a", "/b"}, 10}, {{}, 12}, {{"/c"}, 13}}));
}

TEST(ParseProcCommands, TakesThePidAndTheTrimmedRest) {
  // Blanks around the command go, those inside it stay. "7" alone has nothing after the pid and
  // gives no entry, whereas "8" followed by blanks gives an empty command. "x9" is no pid, and the
  // second line for 9 replaces the first.
  const CommandMap got = parse_proc_commands("   42   node  server.js  \n7\n8   \n x9 a\n9\ta\tb\r\n9 later\n");
  EXPECT_EQ(got, (CommandMap{{42, "node  server.js"}, {8, ""}, {9, "later"}}));
}

TEST(ProcState, IsTheLetterAfterTheLastParenthesis) {
  testing_support::TempDir dir;
  struct Case {
    std::optional<std::string> stat;
    std::optional<char> want;
  };
  // The blanks skipped after the parenthesis may include line breaks and tabs, as in the R case.
  // Text that ends after the parenthesis, has none, or holds the byte 0xFF gives no state.
  const Case cases[] = {
      {"1 (a) b) Z 0", 'Z'}, {"1 (sleep)\n\t R 0", 'R'}, {"1 (sleep)   ", std::nullopt},
      {"1 sleep S", std::nullopt}, {"1 (\xFF) S", std::nullopt}, {std::nullopt, std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path p = dir.path() / std::to_string(n++);
    fs::create_directories(p);
    // The entry without text gets a folder but no stat file, which is how a state that cannot be
    // read is tested.
    if (c.stat) testing_support::spill(p / "stat", *c.stat);
    EXPECT_EQ(proc_state(p), c.want) << c.stat.value_or("(none)");
  }
}

}  // namespace
}  // namespace fleet::scans_test
