// The project close assessment's pool: its limits, its order, its deadline
// and the fail-closed entries; and the entries of real agents.
#include "agents-plugin/agents/threads/close_assessment/project_close.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agents-plugin/agents/threads/close_assessment/test_repos.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "kit/capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/temp_dir.hpp"

namespace close_assessment_project_close_test {

namespace fs = std::filesystem;
using close_assessment::CloseJob;
using close_assessment::CloseLimits;
using Clock = std::chrono::steady_clock;

namespace {

// The clone path does not exist. Tests that run the real assessment replace it, drop it or set
// in_place where the clone's state matters; the others pass their own work, which never opens it.
CloseJob job(std::string id, std::optional<std::string> host = std::nullopt) {
  CloseJob j{id, "label-" + id, fs::path("/nonexistent") / id, false, std::nullopt, false, {}};
  // Id and alias are the same text, so two jobs given the same host string count against one
  // per-host limit.
  if (host) j.host = transport::HostConn{.id = *host, .alias = *host};
  return j;
}

// Keeps the jobs' order, because the pool takes its names for fail-closed entries from this list
// and the tests compare entries by position.
std::vector<project::CloseAgent> agents_of(const std::vector<CloseJob>& jobs) {
  std::vector<project::CloseAgent> out;
  for (const CloseJob& j : jobs) out.push_back({j.agent_id, j.label});
  return out;
}

std::shared_ptr<const close_assessment::CloseContext> context() {
  return std::make_shared<const close_assessment::CloseContext>(
      close_assessment::CloseContext{"/p", {}, close_assessment::ssh_probe_transport()});
}

// Echoes the job's own id and label, so an entry placed at the wrong index shows up in the
// comparison.
project::ProjectAgentClose landed_entry(const CloseJob& j) {
  using agents::clone::CloseCase;
  return {j.agent_id, j.label, agents::clone::CloseAssessment::from(CloseCase{CloseCase::Landed{}}), false};
}

// The verdict alone is not enough: a finished assessment can also say "onlyLocal", as the nested
// repository below does. A fail-closed entry also carries the could_not_verify flag and claims no
// facts about the clone.
bool fail_closed(const project::ProjectAgentClose& e) {
  return e.could_not_verify && e.assessment.verdict == "onlyLocal" && !e.assessment.has_remote &&
         !e.assessment.dirty && !e.assessment.ahead;
}

}  // namespace

// Indices 0 to 9 are the host's jobs and 10 to 19 the local ones; the second run below picks its
// three local jobs by these indices.
TEST(ProjectCloseAssessment, LimitsHoldAndEntriesKeepTheAgentOrder) {
  // Ten agents on one host and ten local ones: at most 3 of the host's at
  // once, at most 8 in all.
  std::vector<CloseJob> jobs;
  for (int i = 0; i < 10; ++i) jobs.push_back(job("r" + std::to_string(i), "h1"));
  for (int i = 0; i < 10; ++i) jobs.push_back(job("l" + std::to_string(i)));
  std::atomic<int> remote_now{0}, all_now{0}, remote_max{0}, all_max{0};
  // Counts one more running job and lifts the maximum to it. A failed exchange reloads m, so the
  // loop also ends when another worker has stored more: with v = 5 and m = 3, if 6 is stored
  // meanwhile, m becomes 6 and 5 > 6 stops it.
  auto raise = [](std::atomic<int>& now, std::atomic<int>& max) {
    const int v = ++now;
    int m = max.load();
    while (v > m && !max.compare_exchange_weak(m, v)) {
    }
  };
  // Captures the counters by reference, so each worker has to end before the test returns. Sleeps
  // of at most 300 ms against a 60 s budget, and no budget at all in the second run, see to that.
  const close_assessment::CloseWork work = [&](const CloseJob& j, auto, const auto&) {
    if (j.host) raise(remote_now, remote_max);
    raise(all_now, all_max);
    // The first job is the slowest, so a list built in order of completion would not start with r0
    // and would fail the order check.
    std::this_thread::sleep_for(std::chrono::milliseconds(j.agent_id == "r0" ? 300 : 60));
    --all_now;
    if (j.host) --remote_now;
    return landed_entry(j);
  };
  const auto agents = agents_of(jobs);
  const auto entries = close_assessment::run_close_assessments(jobs, CloseLimits{}, context(), agents, work);
  ASSERT_EQ(entries.size(), jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    EXPECT_EQ(entries[i].agent_id, jobs[i].agent_id);
    EXPECT_EQ(entries[i].label, jobs[i].label);
    EXPECT_EQ(entries[i].assessment.verdict, "landed");
  }
  // Equality rather than an upper bound: the pool must also reach its limits, so one that ran jobs
  // singly would fail. Eight at once with three from the host means at least five local jobs ran
  // beside them.
  EXPECT_EQ(remote_max.load(), 3);
  EXPECT_EQ(all_max.load(), 8);

  // Limits of 0 count as 1.
  all_max = 0;
  // These are l0 to l2, all local, so the overall limit alone decides how many run. Without a
  // budget no entry can fail on time.
  close_assessment::run_close_assessments({jobs[10], jobs[11], jobs[12]}, CloseLimits{0, 0, std::nullopt},
                                          context(), agents_of({jobs[10], jobs[11], jobs[12]}), work);
  EXPECT_EQ(all_max.load(), 1);

  // No jobs give an empty list, not an error or a wait.
  EXPECT_TRUE(close_assessment::run_close_assessments({}, CloseLimits{}, context(), {}, work).empty());
}

TEST(ProjectCloseAssessment, ThrowingAndLateJobsFailClosed) {
  // Four jobs fit under the limit of 8, so none waits for a slot. "b" stands after both failing
  // jobs to show that neither disturbs a later entry.
  const std::vector<CloseJob> jobs = {job("a"), job("boom"), job("slow"), job("b")};
  const close_assessment::CloseWork work = [](const CloseJob& j, auto, const auto&) {
    if (j.agent_id == "boom") throw std::runtime_error("broken");
    // Sleeps five times the 300 ms budget, so this worker is still running when the answer comes.
    // It may outlive the test body, which is why the lambda captures nothing.
    if (j.agent_id == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return landed_entry(j);
  };
  testing_support::LogCapture log;
  const Clock::time_point start = Clock::now();
  const auto entries = close_assessment::run_close_assessments(
      jobs, CloseLimits{8, 3, std::chrono::milliseconds(300)}, context(), agents_of(jobs), work);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].assessment.verdict, "landed");
  EXPECT_TRUE(fail_closed(entries[1]));
  EXPECT_TRUE(fail_closed(entries[2])) << "the late report is dropped";
  EXPECT_EQ(entries[3].assessment.verdict, "landed");
  const auto took = Clock::now() - start;
  // The lower bound shows that the pool gave the slow job its whole budget. The upper one lies
  // below the job's 1500 ms sleep, so a pool that joined its workers would exceed it.
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::milliseconds(1400)) << "the answer waited for a late worker";
  // Each failed job is logged once, with a reason that tells a throw from a missed deadline.
  EXPECT_EQ(log.matching("project.close_assessment_unfinished agent=boom reason=panicked").size(), 1u);
  EXPECT_EQ(log.matching("project.close_assessment_unfinished agent=slow reason=deadline").size(), 1u);
}

// The real assessment: a host that never answers fails closed at its job's
// budget, 60 s by default, run scaled down (60 s as 3 s, the probe's kill
// grace of 2 s as 100 ms); the others are unaffected.
TEST(ProjectCloseAssessment, HungHostFailsClosedAfterItsBudget) {
  // Both times are divided by 20: 60 s becomes 3 s and 2 s becomes 100 ms. These checks fail when
  // a default changes and the scaled run no longer matches it.
  EXPECT_EQ(CloseLimits{}.budget, std::chrono::milliseconds(std::chrono::seconds(60)));
  EXPECT_EQ(close_assessment::ssh_probe_transport().grace, std::chrono::seconds(2));
  constexpr std::chrono::milliseconds kBudget{3000};
  testing_support::TempDir dir;
  // Git looks for the user's configuration under HOME, so this must come before the first git run,
  // or the settings of whoever runs the test could change the result.
  testing_support::EnvGuard home(testing_support::EnvGuard::Unprefixed{}, "HOME", dir.path().string());
  const test_repos::World w(dir.path() / "w");
  const fs::path nested = dir.path() / "clones/nested";
  w.clone_to(nested);
  // The inner repository has an uncommitted file and no remote. The exclude line hides it from the
  // outer clone's status, so only a search for nested repositories can find it.
  test_repos::sh("cd '" + nested.string() + "' && git init -q sub && echo x > sub/a && echo sub/ >> .git/info/exclude");

  std::vector<CloseJob> jobs = {job("hung", "h1"), job("inplace"), job("noclone"), job("nested")};
  // Keeps its nonexistent clone path and is still expected to be "landed", so for an agent working
  // in place that path must not count as a failure.
  jobs[1].in_place = true;
  jobs[2].clone.reset();
  jobs[3].clone = nested;
  // Every host gets a command that never answers. The exec replaces the shell with sleep, so
  // ending that one process ends the command and leaves no child behind.
  close_assessment::ProbeTransport hung{[](const transport::HostConn&) {
                                          spawn_gate::Command c = spawn_gate::command("bash");
                                          c.args({"-c", "exec sleep 600"});
                                          return std::optional<spawn_gate::Command>(c);
                                        },
                                        std::chrono::milliseconds(100)};
  const Clock::time_point start = Clock::now();
  const auto entries = close_assessment::assess_project_agents(jobs, w.project.string(), {},
                                                               CloseLimits{8, 3, kBudget}, std::move(hung));
  const auto took = Clock::now() - start;
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_TRUE(fail_closed(entries[0]));
  // The hung job has to use up its budget before it fails. The 5 s on top are slack for a loaded
  // machine, still far below the 600 s sleep.
  EXPECT_GE(took, kBudget);
  EXPECT_LE(took, kBudget + std::chrono::seconds(5));
  EXPECT_EQ(entries[1].assessment.verdict, "landed");
  EXPECT_EQ(entries[2].assessment.verdict, "landed");
  EXPECT_FALSE(entries[1].could_not_verify);
  EXPECT_EQ(entries[3].assessment.verdict, "onlyLocal");
  // The named folder shows that this "onlyLocal" comes from a finished assessment and not from a
  // fail-closed entry.
  EXPECT_EQ(entries[3].assessment.nested_unsafe, std::vector<std::string>{"sub"});
}

// Work that is pushed but leaves files behind only in the clone: an ignored
// .env.local, an ignored notes folder and an ignored file the project has
// too, edited. The project's entry names them, as the agent's own question
// does.
TEST(ProjectCloseAssessment, PushedWorkStillNamesTheFilesOnlyTheCloneHolds) {
  testing_support::TempDir dir;
  testing_support::EnvGuard home(testing_support::EnvGuard::Unprefixed{}, "HOME", dir.path().string());
  const test_repos::World w(dir.path() / "w");
  const fs::path clone = dir.path() / "clones/a";
  w.clone_to(clone);
  // The project's copy is never committed, so git cannot tell that the two differ; only comparing
  // the folders' files can.
  test_repos::sh("cd '" + w.project.string() + "' && echo base > shared.txt");
  // The patterns go into the clone's own exclude file, which is not tracked, so ignoring the files
  // does not itself count as work.
  test_repos::sh("cd '" + clone.string() + "' && printf '.env.local\\nnotes/\\nshared.txt\\n' >> .git/info/exclude && "
                 "echo K=1 > .env.local && mkdir notes && echo n > notes/todo.md && echo edited > shared.txt");
  std::vector<CloseJob> jobs = {job("a")};
  jobs[0].clone = clone;
  const auto entries = close_assessment::assess_project_agents(jobs, w.project.string(), {}, CloseLimits{},
                                                               close_assessment::ssh_probe_transport());
  ASSERT_EQ(entries.size(), 1u);
  const agents::clone::CloseAssessment& a = entries[0].assessment;
  EXPECT_EQ(a.verdict, "noWork") << "the clone's tracked work is the project's";
  std::vector<std::string> files;
  for (const auto& f : a.local_files) files.push_back(f.file + ":" + f.kind);
  // The order is part of the check, and the ignored folder appears as the file inside it.
  // shared.txt is "modified" because the project holds "base" where the clone holds "edited"; the
  // other two have no counterpart there.
  EXPECT_EQ(files, (std::vector<std::string>{".env.local:added", "notes/todo.md:added", "shared.txt:modified"}));
  EXPECT_FALSE(entries[0].could_not_verify);
}

// A clone whose git hangs: the answer comes at the budget (60 s, run here as
// 1.5 s), that agent failed closed, the others answered; each git run got
// only the time left, so the worker ends soon after without being waited for.
TEST(ProjectCloseAssessment, ASlowGitIsCutAtTheBudgetAndTheAnswerComesThen) {
  constexpr std::chrono::milliseconds kBudget{1500};
  testing_support::TempDir dir;
  testing_support::EnvGuard home(testing_support::EnvGuard::Unprefixed{}, "HOME", dir.path().string());
  const test_repos::World w(dir.path() / "w");
  const fs::path clone = dir.path() / "clones/slow";
  w.clone_to(clone);
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  {
    std::ofstream git(bin / "git");
    // A 30 s sleep before the real git means that no run through this wrapper can finish within
    // 1.5 s.
    git << "#!/bin/sh\nsleep 30\nexec /usr/bin/git \"$@\"\n";
  }
  fs::permissions(bin / "git", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  // Set only after the repositories are made, so that their git runs are not slowed. The wrapper's
  // folder comes first in PATH and therefore wins the lookup.
  testing_support::EnvGuard slow(testing_support::EnvGuard::Unprefixed{}, "PATH",
                                 bin.string() + ":" + (path ? path : "/usr/bin:/bin"));

  std::vector<CloseJob> jobs = {job("slow"), job("inplace")};
  jobs[0].clone = clone;
  jobs[1].in_place = true;
  const Clock::time_point start = Clock::now();
  const auto entries = close_assessment::assess_project_agents(jobs, w.project.string(), {},
                                                               CloseLimits{8, 3, kBudget},
                                                               close_assessment::ssh_probe_transport());
  const auto took = Clock::now() - start;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(entries[0].could_not_verify);
  EXPECT_EQ(entries[0].assessment.verdict, "onlyLocal");
  // Answered within the budget although git on PATH is slow, so this entry cannot depend on a
  // finished git run.
  EXPECT_EQ(entries[1].assessment.verdict, "landed");
  EXPECT_GE(took, kBudget);
  EXPECT_LT(took, kBudget + std::chrono::seconds(3));
  // the late worker's runs end within their grace of the budget
  const Clock::time_point until = Clock::now() + std::chrono::seconds(10);
  // Polls because the late worker is not joined. The 10 s limit ends well before the wrapper's 30
  // s sleep would, so an empty list means the runs were cut and did not finish by themselves.
  while (!subprocess::in_flight_groups().empty() && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::string left;
  // Collects the command lines of whatever is left, so a failure names the processes and not just
  // their number.
  for (const pid_t pid : subprocess::in_flight_groups()) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string line;
    std::getline(in, line);
    left += std::to_string(pid) + ":" + line + " ";
  }
  EXPECT_EQ(left, "");
}

}  // namespace close_assessment_project_close_test
