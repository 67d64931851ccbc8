// The verdict on real git clones, judged on this computer and by the probe
// over the loopback SSH host, and the fail-closed answers.
#include "agents-plugin/agents/threads/close_assessment/agent_close.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "agents-plugin/agents/threads/close_assessment/remote_processes.hpp"
#include "agents-plugin/agents/threads/close_assessment/test_repos.hpp"
#include "agents-plugin/clones/removal/folder_holders/test_processes.hpp"
#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/netns.hpp"
#include "testing/temp_dir.hpp"

namespace close_assessment_agent_close_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agents::clone::CloseCase;
using close_assessment::AgentCloseVerdict;
using close_assessment::case_debug;

namespace {

// std::get throws when the transport holds anything but its Ssh alternative, so pass only an SSH
// one. The id is fixed as h1, which the log check for an unreachable host matches as host_id=h1.
// `root` becomes remote_base_root, from which the base copy's path is derived.
transport::HostConn conn_of(const transport::Transport& t, const fs::path& root) {
  const auto& ssh = std::get<transport::Transport::Ssh>(t.where);
  return transport::HostConn{.id = "h1", .alias = ssh.alias, .control_path = ssh.control_path,
                             .remote_base_root = root.string()};
}

// A probe command that leaves a mark when it runs.
close_assessment::ProbeTransport marking_probe(const fs::path& mark) {
  // The mark is created only when the returned command is run, not when it is merely asked for.
  // `mark` is captured by value because the callable outlives this function.
  return {[mark](const transport::HostConn&) {
            spawn_gate::Command c = spawn_gate::command("bash");
            c.args({"-c", "touch " + mark.string()});
            return std::optional<spawn_gate::Command>(c);
          },
          std::chrono::seconds(2)};
}

}  // namespace

// The body is a lambda, so a GTEST_SKIP or a failed ASSERT inside it returns from the lambda only.
// The value handed back is the reason the namespace was refused, and the test turns it into a skip
// at the end.
TEST(AgentCloseAssessment, RealClonesJudgedLocallyAndByTheProbe) {
  const auto refused = testing_support::in_own_netns([] {
    remote_test::LoopbackSshd sshd;
    if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
    // Set before the repositories are made: git looks for .gitconfig under HOME, and the
    // developer's own settings should not shape the commits and states below.
    testing_support::EnvGuard home(testing_support::EnvGuard::Unprefixed{}, "HOME", sshd.scratch().string());
    const fs::path root = sshd.home() / "vroot";
    test_repos::World w(sshd.scratch());
    // The <root>/clones/<key>/<clone> layout matters, with p as the key: it is what lets the probe
    // find a base copy at <root>/base/p. None exists there until the rows are done, so the rows
    // are judged without one.
    const fs::path clones = root / "clones/p";
    fs::create_directories(clones);

    // Expected cases are compared as case_debug text. The local and the remote answer have a
    // column each, so a row can state a difference between the two checks.
    struct Row {
      std::string name;
      std::string setup;  // run in the clone
      std::string local;  // the case as this computer's check gives it
      std::string remote;
      std::vector<std::string> nested;  // the probe's nestedUnsafe
    };
    // The rows share one origin, so their order counts: "merged" moves origin's main forward for
    // every clone made after it. "nested" hides sub/ through .git/info/exclude, so git status has
    // nothing to report and dirty stays false, yet the uncommitted sub/a still makes the case
    // OnlyLocal.
    const std::vector<Row> rows = {
        {"dirty", "echo changed >> README", "OnlyLocal { has_remote: true, dirty: true, ahead: false }",
         "OnlyLocal { has_remote: true, dirty: true, ahead: false }", {}},
        {"ahead", "echo more >> README && git commit -qam more",
         "OnlyLocal { has_remote: true, dirty: false, ahead: true }",
         "OnlyLocal { has_remote: true, dirty: false, ahead: true }", {}},
        {"merged", "echo m > m && git add m && git commit -qm m && git push -q origin HEAD:main", "Landed", "Landed",
         {}},
        {"pushed", "git checkout -qb feature && echo f > f && git add f && git commit -qm f && "
                   "git push -qu origin feature",
         "PushedNoPr { branch: \"feature\" }", "PushedNoPr { branch: \"feature\" }", {}},
        {"nested", "git init -q sub && echo x > sub/a && echo sub/ >> .git/info/exclude",
         "OnlyLocal { has_remote: true, dirty: false, ahead: false }",
         "OnlyLocal { has_remote: true, dirty: false, ahead: false }", {"sub"}},
        // From here on origin holds a commit the project folder lacks.
        {"clutter", "touch .DS_Store Thumbs.db", "Landed", "Landed", {}},
    };
    const transport::HostConn host = conn_of(sshd.transport("box"), root);
    // The loopback host sees this computer's file system, so one path names the same clone for
    // both checks and each row is judged twice on identical state.
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      const fs::path clone = clones / row.name;
      w.clone_to(clone);
      test_repos::sh("cd '" + clone.string() + "' && " + row.setup);
      // No host is given, which selects the clone module's check; the probe transport is passed
      // only because the signature needs it.
      const AgentCloseVerdict local = close_assessment::assess_agent_close(
          clone, false, w.project.string(), {}, std::nullopt, std::nullopt, close_assessment::ssh_probe_transport());
      EXPECT_EQ(case_debug(local.close_case), row.local);
      EXPECT_FALSE(local.could_not_verify);
      // Empty even for the "nested" row, as this field is filled by the remote probe alone. For a
      // local clone the nested repositories come in through add_clone_only_files.
      EXPECT_TRUE(local.nested_unsafe.empty());
      const AgentCloseVerdict remote = close_assessment::assess_agent_close(
          clone, false, w.project.string(), {}, host, std::nullopt, close_assessment::ssh_probe_transport());
      EXPECT_EQ(case_debug(remote.close_case), row.remote);
      EXPECT_FALSE(remote.could_not_verify);
      EXPECT_EQ(remote.nested_unsafe, row.nested);
      // the changed tracked file is named, for the dialog to show (OS clutter never is)
      const std::vector<std::string> changed = row.name == "dirty" ? std::vector<std::string>{"README"}
                                                                   : std::vector<std::string>{};
      EXPECT_EQ(remote.changed_files, changed);
      // The whole assessment names changed files for a local clone as well, although the verdict's
      // own changed_files comes from the remote probe. The braces fill clone, in_place, host,
      // host_unknown and baseline in that order.
      const auto assessed = close_assessment::assess_agent(close_assessment::AgentFacts{clone, false, std::nullopt, false, {}},
                                                           w.project.string(), {}, std::nullopt,
                                                           close_assessment::ssh_probe_transport());
      EXPECT_EQ(assessed.changed_files, changed);
    }

    // An untracked file the base copy holds too: no unique work; a second
    // one only the clone holds: work.
    const fs::path same = clones / "same";
    w.clone_to(same);
    // This is where remote_base_path leads for the clone above: <root>/clones/p/same gives
    // <root>/base/p. From here on the probe has a base copy to compare untracked files with.
    w.clone_to(root / "base/p");
    test_repos::sh("echo n > '" + same.string() + "/notes' && echo n > '" + root.string() + "/base/p/notes'");
    auto remote_case = [&](const fs::path& c) {
      return case_debug(close_assessment::assess_agent_close(c, false, w.project.string(), {}, host, std::nullopt,
                                                             close_assessment::ssh_probe_transport())
                            .close_case);
    };
    EXPECT_EQ(remote_case(same), "NoWork");
    test_repos::sh("echo m > '" + same.string() + "/mine'");
    // One untracked file missing from the base copy is enough to turn NoWork into OnlyLocal with
    // dirty true; no tracked file has changed.
    EXPECT_EQ(remote_case(same), "OnlyLocal { has_remote: true, dirty: true, ahead: false }");

    // A clone the host lost: not verified.
    const AgentCloseVerdict gone = close_assessment::assess_agent_close(
        clones / "gone", false, w.project.string(), {}, host, std::nullopt, close_assessment::ssh_probe_transport());
    // A missing remote clone is treated differently from a missing local one, which counts as
    // Landed. The whole record is compared, so could_not_verify must be set too.
    EXPECT_EQ(gone, close_assessment::fail_closed_verdict());

    // A host that cannot be reached fails closed with the reason logged.
    testing_support::LogCapture log;
    transport::HostConn nowhere = host;
    // The .invalid top-level domain is reserved and never resolves, so the failure does not depend
    // on the network. The id stays h1, and that is what the log line carries.
    nowhere.alias = "nowhere.invalid";
    // The socket path must change along with the alias: ssh given the live control socket would
    // reuse the open connection and reach the host despite the bad name.
    nowhere.control_path = sshd.scratch() / "no-master.sock";
    const AgentCloseVerdict unreachable = close_assessment::assess_agent_close(
        clones / "dirty", false, w.project.string(), {}, nowhere, std::nullopt,
        close_assessment::ssh_probe_transport());
    EXPECT_EQ(unreachable, close_assessment::fail_closed_verdict());
    EXPECT_EQ(log.matching("remote git-state probe failed host_id=h1").size(), 1u);
  });
  if (refused) GTEST_SKIP() << *refused;
}

// The processes working in a remote clone are asked of its host: the
// loopback host shares this computer's processes, so the test's own sleeps
// in the clone and in its staging copy are what the host reports.
TEST(AgentCloseAssessment, ARemoteClonesProcessesAreScannedOnItsHost) {
  // The three folders test where the clone's boundary lies: a1 is the clone, a1.building its
  // staging sibling, and a10 another clone whose name merely begins with a1. A plain prefix match
  // would wrongly report the process in a10.
  const auto refused = testing_support::in_own_netns([] {
    remote_test::LoopbackSshd sshd;
    if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
    const fs::path root = sshd.home() / "vroot";
    const fs::path clone = root / "clones" / "p" / "a1";
    fs::create_directories(clone / "src");
    fs::create_directories(root / "clones" / "p" / "a1.building");
    fs::create_directories(root / "clones" / "p" / "a10");
    // These objects stay in scope until the scans are done, so the processes are there to be
    // found. The differing sleep times, 601 to 603, tell the commands apart.
    holders_test::Spawned in_src(clone / "src", {"sleep", "601"});
    holders_test::Spawned staging(root / "clones" / "p" / "a1.building", {"sleep", "602"});
    holders_test::Spawned beside(root / "clones" / "p" / "a10", {"sleep", "603"});
    const transport::HostConn host = conn_of(sshd.transport("box"), root);
    close_assessment::AgentFacts facts;
    facts.clone = clone;
    facts.host = host;

    std::vector<std::uint32_t> want{static_cast<std::uint32_t>(in_src.pid()),
                                    static_cast<std::uint32_t>(staging.pid())};
    // Only the expected pids are sorted; `got` is compared in the order reported. The check
    // therefore also holds the scan to ascending pid order.
    std::sort(want.begin(), want.end());
    const auto a = close_assessment::assess_agent(facts, "/nowhere", {}, std::chrono::steady_clock::now() + 60s,
                                                  close_assessment::ssh_probe_transport());
    // `processes` is optional and is dereferenced below, so this has to be an ASSERT.
    ASSERT_TRUE(a.processes);
    EXPECT_FALSE(a.processes->incomplete);
    std::vector<std::uint32_t> got;
    for (const auto& p : a.processes->running) {
      got.push_back(p.pid);
      EXPECT_TRUE(p.command.starts_with("sleep 60")) << p.command;
      EXPECT_FALSE(p.start.empty());
    }
    EXPECT_EQ(got, want);

    // A host that cannot be reached, or no time left: not an empty list.
    transport::HostConn nowhere = host;
    nowhere.alias = "nowhere.invalid";
    nowhere.control_path = sshd.scratch() / "no-master.sock";
    facts.host = nowhere;
    const auto unreachable = close_assessment::assess_agent(facts, "/nowhere", {}, std::nullopt,
                                                            close_assessment::ssh_probe_transport());
    // The record must be present and marked incomplete: an empty `running` list alone would read
    // as no process working in the clone.
    ASSERT_TRUE(unreachable.processes);
    EXPECT_TRUE(unreachable.processes->incomplete);
    EXPECT_TRUE(unreachable.processes->running.empty());
    {
      // remote_clone_processes takes no deadline argument, so the limit reaches it through this
      // thread-wide object. It is already reached when set, and the inner block ends it again.
      const subprocess::ThreadDeadline passed(std::chrono::steady_clock::now());
      const auto late = close_assessment::remote_clone_processes(sshd.transport("box"), "h1", clone.string());
      EXPECT_TRUE(late.incomplete);
    }
  });
  if (refused) GTEST_SKIP() << *refused;
}

// The details of the processes found: only pids asked about, only an answer
// that reached its end line.
TEST(AgentCloseAssessment, ProcessDetailsAreReadOnlyWhenComplete) {
  // Each detail line is D, pid, start and command, separated by tabs. The input lists 9 before 7
  // and pads some fields with spaces; the result comes back as 7, 9 with the padding trimmed.
  const std::vector<std::uint32_t> pids{7, 9};
  const auto read = close_assessment::parse_process_details(
      "D\t9\tMon Mar  4 10:00:00 2024\tnode server.js  \nD\t7\t  Tue Mar  5 11:00:00 2024 \tvim\n"
      "END-OF-PROCESS-DETAILS\n",
      pids);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].pid, 7u);
  EXPECT_EQ((*read)[0].start, "Tue Mar  5 11:00:00 2024");
  EXPECT_EQ((*read)[0].command, "vim");
  EXPECT_EQ((*read)[1].command, "node server.js");
  // a process that ended between the scan and the details is left out
  const auto one = close_assessment::parse_process_details("D\t9\ts\tc\nEND-OF-PROCESS-DETAILS\n", pids);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  // Each input breaks one rule: no end line, pid 8 that was not asked about, a missing command
  // field, a tag other than D, and a pid that is not a number. One bad line voids the whole answer
  // instead of being skipped.
  for (const char* bad : {"D\t9\ts\tc\n", "D\t8\ts\tc\nEND-OF-PROCESS-DETAILS\n", "D\t9\ts\nEND-OF-PROCESS-DETAILS\n",
                          "X\t9\ts\tc\nEND-OF-PROCESS-DETAILS\n", "D\tnine\ts\tc\nEND-OF-PROCESS-DETAILS\n"})
    EXPECT_FALSE(close_assessment::parse_process_details(bad, pids)) << bad;
  // The first 15 characters end just after the pid list, so the rest of the script can change
  // without touching this check.
  EXPECT_EQ(close_assessment::process_details_script({7, 9}).substr(0, 15), "for p in 7 9; d");
}

TEST(AgentCloseAssessment, InPlaceMissingAndPassedDeadline) {
  testing_support::TempDir dir;
  const fs::path mark = dir.path() / "ran";
  const transport::HostConn host{.id = "h9", .alias = "box"};
  const AgentCloseVerdict landed{{}, CloseCase{CloseCase::Landed{}}, false, {}};
  // In place wins over everything else: the folder exists and a host is given, yet the verdict is
  // Landed and the probe is not run.
  EXPECT_EQ(close_assessment::assess_agent_close(dir.path(), true, "/p", {}, host, std::nullopt, marking_probe(mark)),
            landed);
  EXPECT_EQ(close_assessment::assess_agent_close(std::nullopt, false, "/p", {}, host, std::nullopt,
                                                 marking_probe(mark)),
            landed);
  EXPECT_EQ(close_assessment::assess_agent_close(dir.path() / "absent", false, "/p", {}, std::nullopt, std::nullopt,
                                                 marking_probe(mark)),
            landed);
  // Here the parent folder is absent as well, which still counts as a clone that is not there and
  // not as an unreadable one.
  EXPECT_EQ(close_assessment::assess_agent_close(dir.path() / "ran/x", false, "/p", {}, std::nullopt, std::nullopt,
                                                 marking_probe(mark)),
            landed);
  EXPECT_FALSE(fs::exists(mark));

  testing_support::LogCapture log;
  // The steady clock never goes back, so a deadline of now is already reached when the assessment
  // looks at it.
  const AgentCloseVerdict late = close_assessment::assess_agent_close(
      dir.path(), false, "/p", {}, host, std::chrono::steady_clock::now(), marking_probe(mark));
  EXPECT_EQ(late, close_assessment::fail_closed_verdict());
  EXPECT_FALSE(fs::exists(mark)) << "nothing may reach the host once the deadline has passed";
  EXPECT_EQ(log.matching("host_id=h9 err=assessment deadline passed before the probe started").size(), 1u);

  // An empty optional stands for a host that cannot run a script. It gives the fail-closed
  // verdict, and the log names the reason.
  close_assessment::ProbeTransport none{[](const transport::HostConn&) { return std::optional<spawn_gate::Command>(); },
                                        std::chrono::seconds(2)};
  EXPECT_EQ(close_assessment::assess_agent_close(dir.path(), false, "/p", {}, host, std::nullopt, none),
            close_assessment::fail_closed_verdict());
  EXPECT_EQ(log.matching("err=remote seed requires an SSH transport").size(), 1u);
}

// With the agent's baseline pending, the files Apply copies back are marked:
// regular top-level files a baseline pattern names, as the removal's second
// look counts them kept. A `.env` that is a link is a file only the clone
// holds, and not one Apply copies.
TEST(AgentCloseAssessment, APendingBaselineMarksTheFilesApplyCopiesBack) {
  testing_support::TempDir dir;
  test_repos::World w(dir.path() / "w");
  const fs::path clone = dir.path() / "clone";
  w.clone_to(clone);
  test_repos::sh("cd '" + clone.string() +
                 "' && echo A=agent > .env.local && echo A=real > env.real && ln -s env.real .env && "
                 "echo n > notes.txt && mkdir -p sub && echo B=1 > sub/.env.sub");
  close_assessment::AgentFacts facts{clone, false, std::nullopt, false, {}};
  // Each call starts from an empty assessment, because add_clone_only_files adds to the one it is
  // given. `facts` is captured by reference, so the patterns set later take effect in the second
  // call.
  const auto marks = [&] {
    std::map<std::string, bool> out;
    agents::clone::CloseAssessment a;
    close_assessment::add_clone_only_files(a, facts, w.project, {});
    for (const auto& f : a.local_files) out[f.file] = f.baseline;
    return out;
  };
  const std::map<std::string, bool> none = marks();
  ASSERT_TRUE(none.contains(".env")) << "the link is a file only the clone holds";
  for (const auto& [file, marked] : none) EXPECT_FALSE(marked) << file << ": no baseline is pending";

  // By these patterns .env.local is marked. The link .env matches but is not a regular file,
  // sub/.env.sub matches the second pattern but is not top-level, and env.real and notes.txt match
  // neither.
  facts.pending_baseline_globs = std::vector<std::string>{".env*", "sub/.env*"};
  const std::map<std::string, bool> pending = marks();
  // Marking must not add or drop entries: the files listed are as many as without a pending
  // baseline, and only their flag differs.
  EXPECT_EQ(pending.size(), none.size());
  for (const auto& [file, marked] : pending) EXPECT_EQ(marked, file == ".env.local") << file;
}

// A clone whose metadata cannot be read is not a clone that is gone.
TEST(AgentCloseAssessment, UnreadableLocalCloneFailsClosed) {
  testing_support::TempDir dir;
  // The two links point at each other, so reading the path's metadata fails with a loop error and
  // not with "not found". Taking that for absence would give Landed and no warning.
  const fs::path loop = dir.path() / "loop";
  fs::create_symlink(dir.path() / "loop2", loop);
  fs::create_symlink(loop, dir.path() / "loop2");
  {
    testing_support::LogCapture log;
    EXPECT_EQ(close_assessment::assess_agent_close(loop, false, "/p", {}, std::nullopt, std::nullopt,
                                                   close_assessment::ssh_probe_transport()),
              close_assessment::fail_closed_verdict());
    EXPECT_EQ(log.matching("WARN close_assessment.local_unreadable").size(), 1u);
    EXPECT_EQ(log.matching("kind=FilesystemLoop").size(), 1u);
  }

  // Behind a folder this user may not enter (as root: in a child that drops
  // to nobody, for whom the test's folders are closed).
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec);
  const fs::path locked = dir.path() / "locked";
  fs::create_directories(locked / "clone");
  fs::permissions(locked, fs::perms::owner_all);
  // A process that has given up root cannot get it back, so the drop happens in a child and the
  // parent keeps its rights. Failed expectations in the child would not reach the parent's test
  // result, hence the exit codes.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first: after setuid the process no longer has the right to change it. _exit
    // is used throughout the child so that no destructor runs there; the TempDir's would act on
    // the folder the parent still uses.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    testing_support::LogCapture log;
    const AgentCloseVerdict v = close_assessment::assess_agent_close(
        locked / "clone", false, "/p", {}, std::nullopt, std::nullopt, close_assessment::ssh_probe_transport());
    if (v != close_assessment::fail_closed_verdict()) ::_exit(1);
    if (log.matching("kind=PermissionDenied").size() != 1) ::_exit(2);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // WEXITSTATUS has a meaning only after a normal exit, so a child killed by a signal is caught
  // here first.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not failed closed, 2: no WARN line, 3: could not drop to nobody";
}

}  // namespace close_assessment_agent_close_test
