/*
 * Exercises the key counts, the gate and run_ordered with real threads and short sleeps. The gate
 * tests read in_use() while permits are held, moved and dropped. The run_ordered tests pass job
 * functions that meet through atomics or a Peak, and a Reports whose callback collects the index
 * and reason of jobs settled by the fallback. Job and fallback values differ, so the result vector
 * shows which way a job was settled.
 */
#include "agents-plugin/base/bounded_work/bounded_work.hpp"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace bounded_work {
namespace {

TEST(BoundedWork, ReleaseKeyLowersAndDropsAtOne) {
  std::map<std::string, std::uint64_t, std::less<>> running{{"two", 2}, {"one", 1}};
  release_key(running, "two");
  release_key(running, "one");
  release_key(running, "unknown");
  release_key(running, std::nullopt);
  EXPECT_EQ(running, (std::map<std::string, std::uint64_t, std::less<>>{{"two", 1}}));
  std::map<std::string, std::uint64_t, std::less<>> empty;
  release_key(empty, "two");
  EXPECT_TRUE(empty.empty());
}

TEST(BoundedWork, AThirdWalkWaitsForASlot) {
  Gate gate(2);
  // Held in an optional so that reset() can give this slot back while the second is still taken.
  std::optional<Permit> first(gate.acquire());
  Permit second = gate.acquire();
  std::atomic<bool> third_in{false};
  std::thread third([&] {
    Permit permit = gate.acquire();
    third_in = true;
  });
  // Time for the third thread to reach acquire(), where used_ and slots_ are both 2 and it has to
  // wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(third_in.load());
  EXPECT_EQ(gate.in_use(), 2u);
  first.reset();
  // The third thread drops its permit before it ends, so after join() only the second permit still
  // counts.
  third.join();
  EXPECT_TRUE(third_in.load());
  EXPECT_EQ(gate.in_use(), 1u);
  EXPECT_EQ(&disk_walk_gate(), &disk_walk_gate());
}

TEST(BoundedWork, ReturningMoreSlotsThanTakenLeavesTheGateEmpty) {
  Gate gate(1);
  { Permit stray(gate); }  // never acquired
  // give_back() found used_ at 0 and left it there; an unsigned count lowered below 0 would wrap
  // to a huge value and block every later acquire().
  EXPECT_EQ(gate.in_use(), 0u);
  {
    Permit taken = gate.acquire();
    Permit moved(std::move(taken));  // one slot, given back once
    EXPECT_EQ(gate.in_use(), 1u);
  }
  EXPECT_EQ(gate.in_use(), 0u);
  Permit again = gate.acquire();  // the limit is still one
  EXPECT_EQ(gate.in_use(), 1u);
}

using namespace std::chrono_literals;

// The most jobs running at once, overall and for one key.
struct Peak {
  std::mutex mutex;
  int now = 0, peak = 0;
  void enter() {
    std::lock_guard lock(mutex);
    // Raised and compared under one lock, so two jobs entering together cannot miss the higher
    // count.
    peak = std::max(peak, ++now);
  }
  void leave() {
    std::lock_guard lock(mutex);
    --now;
  }
  int max() {
    std::lock_guard lock(mutex);
    return peak;
  }
};

// Collects the report calls. The vector needs no lock because run_ordered reports on the calling
// thread only; fn() captures this, so the object must outlive the run.
struct Reports {
  std::vector<std::pair<std::size_t, std::string>> lines;
  auto fn() {
    return [this](std::size_t i, int, std::string_view reason) { lines.emplace_back(i, std::string(reason)); };
  }
};

TEST(RunOrdered, NoJobsStartsNothing) {
  Reports reports;
  int calls = 0;
  // run_ordered returns at its empty check; the job function serves only to fix the result type.
  const auto out = run_ordered(std::vector<Keyed<int>>{}, Limits{8, 3, 1s, std::nullopt}, [&](int j, auto) { return ++calls, j; },
                               [](int) { return -1; }, reports.fn());
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(reports.lines.empty());
}

TEST(RunOrdered, CapsInFlightAndAnswersInInputOrder) {
  std::vector<Keyed<int>> jobs;
  for (int i = 0; i < 10; ++i) jobs.push_back({i, std::nullopt});
  Peak peak;
  std::atomic<int> entered{0};
  Reports reports;
  const auto out = run_ordered(
      jobs, Limits{8, 3, std::nullopt, std::nullopt},
      [&](int j, std::optional<Clock::time_point> deadline) {
        // Neither a job deadline nor an answer time is set, so the job is given none.
        EXPECT_FALSE(deadline.has_value());
        // Linux thread names take at most 16 bytes with the final zero; "bounded-work" needs 13.
        char name[16] = {};
        ::pthread_getname_np(::pthread_self(), name, sizeof name);
        EXPECT_STREQ(name, "bounded-work");
        peak.enter();
        ++entered;
        // the first eight all get in before any ends; later ones finish first
        while (j < 8 && entered.load() < 8) std::this_thread::sleep_for(1ms);
        // Job 0 sleeps 80 ms, job 7 sleeps 24 ms, jobs 8 and 9 only 1 ms. Jobs thus end roughly in
        // reverse, and the input order of the results must come from the index, not from arrival.
        std::this_thread::sleep_for(std::chrono::milliseconds(j < 8 ? 80 - 8 * j : 1));
        peak.leave();
        return j * 10;
      },
      [](int) { return -1; }, reports.fn());
  EXPECT_EQ(out, (std::vector<int>{0, 10, 20, 30, 40, 50, 60, 70, 80, 90}));
  EXPECT_EQ(peak.max(), 8);
  EXPECT_TRUE(reports.lines.empty());
}

TEST(RunOrdered, PerKeyCapLetsUnkeyedJobsPass) {
  // five jobs on host "h", then two local ones; 3 per key
  std::vector<Keyed<int>> jobs;
  // Once per_key holds 3 for "h", jobs 3 and 4 are passed over and the scan goes on to the unkeyed
  // 5 and 6: five in flight, under the limit of 8.
  for (int i = 0; i < 5; ++i) jobs.push_back({i, std::string("h")});
  jobs.push_back({5, std::nullopt});
  jobs.push_back({6, std::nullopt});
  Peak on_host;
  std::atomic<int> locals_done{0};
  std::atomic<bool> local_ran_while_host_full{false};
  Reports reports;
  // Host and local jobs wait for each other through on_host and locals_done; the 2 s bounds make a
  // run that holds the local jobs back fail at the checks instead of hanging.
  const auto out = run_ordered(
      jobs, Limits{8, 3, std::nullopt, std::nullopt},
      [&](int j, auto) {
        if (j >= 5) {
          // the local jobs run while the host's three hold their slots
          const auto until = Clock::now() + 2s;
          while (on_host.max() < 3 && Clock::now() < until) std::this_thread::sleep_for(1ms);
          // max() is a peak and stays 3 after the host jobs leave, so locals_done below 2 is
          // needed to show that they are still waiting inside.
          if (on_host.max() == 3 && locals_done.load() < 2) local_ran_while_host_full = true;
          ++locals_done;
          return j;
        }
        on_host.enter();
        // host jobs hold their slots until both local jobs are through
        const auto until = Clock::now() + 2s;
        while (locals_done.load() < 2 && Clock::now() < until) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(5ms);
        on_host.leave();
        return j;
      },
      [](int) { return -1; }, reports.fn());
  EXPECT_EQ(out, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(on_host.max(), 3);
  EXPECT_TRUE(local_ran_while_host_full.load());
}

TEST(RunOrdered, DeadlinesAndThrowsSettleWithTheFallback) {
  // 0: on time; 1 and 2: overrun the same deadline; 3: throws; 4: zero limits behave as 1
  std::vector<Keyed<int>> jobs;
  for (int i = 0; i < 4; ++i) jobs.push_back({i, std::nullopt});
  std::atomic<int> late_finished{0};
  Reports reports;
  const auto begin = Clock::now();
  const auto out = run_ordered(
      jobs, Limits{4, 4, 100ms, std::nullopt},
      [&](int j, std::optional<Clock::time_point> deadline) {
        EXPECT_TRUE(deadline.has_value());
        if (j == 3) throw std::runtime_error("boom");
        if (j == 1 || j == 2) {
          std::this_thread::sleep_for(300ms);  // past the deadline, ignoring it
          ++late_finished;
        }
        return j + 100;
      },
      [](int j) { return -j; }, reports.fn());
  EXPECT_EQ(out, (std::vector<int>{100, -1, -2, -3}));
  // the run waited for the late threads, and their values were dropped
  EXPECT_EQ(late_finished.load(), 2);
  // Jobs 1 and 2 were settled at about 100 ms, but without answer_by the loop goes on until no
  // thread is running, here after the 300 ms sleeps.
  EXPECT_GE(Clock::now() - begin, 300ms);
  ASSERT_EQ(reports.lines.size(), 3u);
  // Sorting by reason puts "deadline" before "panicked"; being stable, it keeps 1 before 2, as
  // overdue jobs are settled in ascending index.
  std::stable_sort(reports.lines.begin(), reports.lines.end(),
            [](const auto& a, const auto& b) { return a.second < b.second; });  // the throw may come first
  EXPECT_EQ(reports.lines[0], (std::pair<std::size_t, std::string>{1, "deadline"}));
  EXPECT_EQ(reports.lines[1], (std::pair<std::size_t, std::string>{2, "deadline"}));
  EXPECT_EQ(reports.lines[2], (std::pair<std::size_t, std::string>{3, "panicked"}));

  Peak peak;
  const auto serial = run_ordered(
      jobs, Limits{0, 0, std::nullopt, std::nullopt},
      [&](int j, auto) {
        peak.enter();
        std::this_thread::sleep_for(2ms);
        peak.leave();
        return j;
      },
      [](int) { return -1; }, [](std::size_t, int, std::string_view) {});
  EXPECT_EQ(serial, (std::vector<int>{0, 1, 2, 3}));
  // With one slot, the next thread starts only after the earlier job has reported, which comes
  // after its leave().
  EXPECT_EQ(peak.max(), 1);
}

TEST(RunOrdered, TheAnswerComesWhenDueWithoutWaitingForLateJobs) {
  // 0: on time; 1: hangs past the answer; 2: never starts (one slot, held by 1)
  std::vector<Keyed<int>> jobs;
  for (int i = 0; i < 3; ++i) jobs.push_back({i, std::nullopt});
  // Shared and captured by value, because job 1 may still run after the call has returned, when
  // references to the test's locals could dangle.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto deadlines = std::make_shared<std::vector<std::optional<Clock::time_point>>>(3);
  Reports reports;
  // One slot, 10 s per job and the answer due after 300 ms: the earlier time wins, so job 1's
  // deadline is about begin + 300 ms.
  const Limits limits{1, 1, 10s, 300ms};
  const auto begin = Clock::now();
  const auto out = run_ordered(
      jobs, limits,
      [release, deadlines](int j, std::optional<Clock::time_point> deadline) {
        (*deadlines)[static_cast<std::size_t>(j)] = deadline;
        // Ends job 1's thread even if release is never set.
        const auto until = Clock::now() + 20s;
        while (j == 1 && !release->load() && Clock::now() < until) std::this_thread::sleep_for(1ms);
        return j + 100;
      },
      [](int j) { return -j; }, reports.fn());
  const auto took = Clock::now() - begin;
  release->store(true);
  EXPECT_EQ(out, (std::vector<int>{100, -1, -2}));
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s) << "the run waited for its late job";
  // a job's deadline is the answer's when that comes first
  ASSERT_TRUE((*deadlines)[1].has_value());
  // The answer time is counted from inside the call, slightly after begin; the extra 100 ms leaves
  // room for that.
  EXPECT_LE(*(*deadlines)[1], begin + 400ms);
  EXPECT_EQ(reports.lines, (std::vector<std::pair<std::size_t, std::string>>{{1, "deadline"}, {2, "deadline"}}));
}

TEST(RunOrdered, OverlappingDiskRequestsNeverRunThreeWalks) {
  Peak walks;
  std::vector<Keyed<int>> jobs;
  for (int i = 0; i < 4; ++i) jobs.push_back({i, std::nullopt});
  // Each request may have 2 jobs in flight, so two overlapping requests can reach 4 threads; only
  // the shared gate holds the walks to 2.
  const auto request = [&] {
    return run_ordered(
        jobs, Limits{2, 2, std::nullopt, std::nullopt},
        [&](int j, auto) {
          // Declared first, so the slot is given back after walks.leave(); otherwise the next walk
          // could enter while this one still counted.
          Permit permit = disk_walk_gate().acquire();
          walks.enter();
          std::this_thread::sleep_for(10ms);
          walks.leave();
          return j;
        },
        [](int) { return -1; }, [](std::size_t, int, std::string_view) {});
  };
  std::thread other([&] { EXPECT_EQ(request().size(), 4u); });
  EXPECT_EQ(request().size(), 4u);
  other.join();
  EXPECT_EQ(walks.max(), 2);
  // Both runs have waited for their threads' reports, and a job reports only after its function
  // has returned and dropped the permit.
  EXPECT_EQ(disk_walk_gate().in_use(), 0u);
}

}  // namespace
}  // namespace bounded_work
