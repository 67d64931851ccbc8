/*
 * Runs whole refreshes against a scripted `ps` and checks the snapshot they publish. The script
 * notes its arguments, so the tests can tell which queries ran as well as what came back. Each
 * refresh has an io_context and a thread of its own, ended once the in-flight flag drops. The
 * session count is read from the real /proc, so it is checked for presence only, except where a
 * mark inside the temporary directory makes an exact count possible.
 */
#include "engine/server/lifecycle/machine_facts.hpp"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/fleet/fleet.hpp"
#include "engine/reaper/ledger.hpp"
#include "engine/server/lifecycle/shared.hpp"
#include "engine/server/test_support.hpp"
#include "names/names.hpp"
#include "testing/files.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace server {
namespace {

using namespace std::chrono_literals;
using testing_support::eventually;

constexpr const char* kStart = "Mon Jan  5 09:14:03 2026";

// A stand-in `ps` first on PATH for the object's lifetime: it notes each
// argument list in `calls` and answers a session listing (which the refresh
// must not ask for: it reads /proc), the resident memory query and a
// single-process row; with `fail` it prints and exits 1.
class FakePs {
 public:
  explicit FakePs(bool fail = false) {
    const std::filesystem::path program = dir_.path() / "ps";
    // The call is noted before the failing branch, so failed runs show up in `calls` too. The
    // first argument is `-o`, hence the `case` on the second. The memory query drops those two and
    // walks the rest in pairs: `-p 77 -p 4242` prints `77 770` and `4242 42420`.
    std::ofstream(program) << "#!/bin/sh\n"
                           << "echo \"$*\" >> " << calls_path().string() << "\n"
                           << (fail ? "echo 1 2; exit 1\n" : "")
                           << "case \"$2\" in\n"
                           << "  pid=,command=) printf ' 1 claude --settings vantory-hooks-settings\\n"
                              " 2 vantory-engine vantory-hooks-settings\\n 3 bash\\n"
                              " 4 claude --settings /own/hooks.json\\n 5 sh -c x /own/hooks.json\\n' ;;\n"
                           << "  pid=,rss=) shift 2\n"
                           << "    while [ $# -gt 1 ]; do echo \" $2 $(( $2 * 10 ))\"; shift 2; done ;;\n"
                           << "  pid=,ppid=,pgid=,lstart=) echo \"$4 1 $4 " << kStart << "\" ;;\n"
                           << "  *) exit 1 ;;\n"
                           << "esac\n";
    // Without the execute bit the search along PATH would not run this file.
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    // Changing the environment while another thread reads it is undefined, so both changes are
    // made under the shared lock.
    std::lock_guard lock(vantory_names::env::environment_lock());
    if (const char* old = ::getenv("PATH")) old_path_ = old;
    ::setenv("PATH", (dir_.path().string() + ":" + old_path_.value_or("/usr/bin:/bin")).c_str(), 1);
  }
  FakePs(const FakePs&) = delete;
  FakePs& operator=(const FakePs&) = delete;
  ~FakePs() {
    std::lock_guard lock(vantory_names::env::environment_lock());
    // A PATH that was not set before is removed again, which differs from leaving it empty.
    if (old_path_) {
      ::setenv("PATH", old_path_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

  std::filesystem::path calls_path() const { return dir_.path() / "calls"; }
  std::string calls() const { return testing_support::slurp(calls_path()); }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  // Destroyed after the destructor body, so PATH no longer names the directory when it goes.
  testing_support::TempDir dir_;
  std::optional<std::string> old_path_;
};

// With `alive` false the entry still sits in the agent table, where the refresh has to skip it.
void add_child(Shared& shared, const std::string& agent, std::uint32_t pid, bool alive) {
  auto child = server_test::make_child(agent, alive);
  child->pid = pid;
  shared.agents.with([&](auto& agents) { agents[agent] = child; });
}

// Starts one refresh the way the snapshot cache does and waits for it to end.
std::shared_ptr<const fleet::MachineFacts> refresh(const std::shared_ptr<Shared>& shared) {
  // The shared state is given a pointer to this local, so a state is refreshed only once in these
  // tests.
  boost::asio::io_context io;
  shared->io.fill(&io);
  // Keeps `run()` from returning while no work has been posted yet.
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  // Raised before the start; otherwise the wait below would be satisfied at once.
  shared->fleet_refresh_running.store(true);
  start_machine_facts_refresh(shared);
  EXPECT_TRUE(eventually([&] { return !shared->fleet_refresh_running.load(); }, 10s));
  // Must come before the join: with the guard held `run()` would not return and the join would
  // hang.
  work.reset();
  runner.join();
  return shared->fleet_snapshot.copy();
}

TEST(MachineFacts, RefreshProbesTheLiveChildrenAndPublishes) {
  FakePs ps;
  auto shared = server_test::make_shared_state();
  add_child(*shared, "a1", 4242, true);
  add_child(*shared, "a2", 77, true);
  add_child(*shared, "gone", 555, false);
  // The ledger knows the start text of one child only.
  auto ledger = std::make_shared<reaper::ChildLedger>(ps.dir() / "ledger", std::vector<reaper::LedgerEntry>{},
                                                      proctree::PsOptions{(ps.dir() / "ps").string(), 2s});
  // Asks the scripted `ps` for the start text of 4242, so 77 stays without one.
  ledger->record(4242);
  shared->child_ledger.fill(ledger);

  const auto before = std::chrono::steady_clock::now();
  const auto facts = refresh(shared);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->rss_kb, (std::map<std::uint32_t, std::uint64_t>{{77, 770}, {4242, 42420}}));
  EXPECT_TRUE(facts->claude_procs);
  EXPECT_EQ(facts->children, (std::set<std::pair<std::uint32_t, std::string>>{{77, ""}, {4242, kStart}}));
  EXPECT_GE(facts->taken, before);
  // The pids are in ascending order although the agent table lists 4242 (a1) before 77 (a2).
  EXPECT_THAT(ps.calls(), ::testing::HasSubstr("-o pid=,rss= -p 77 -p 4242\n"));
  EXPECT_THAT(ps.calls(), ::testing::Not(::testing::HasSubstr("pid=,command=")));

  // The engine's own word for its claude processes counts the machine's
  // processes carrying it, the engine's left out.
  const std::string mark = (ps.dir() / "own-hooks.json").string();
  testing_support::GroupChild one(ps.dir(), testing_support::marked_sleeper(mark));
  // After `-c` and its script the next words become the shell's `$0` and `$1`, so the engine's
  // name and the mark both show in its command line. The trailing `true` stops the shell from
  // replacing itself with `sleep`, which would lose them.
  testing_support::GroupChild engine(ps.dir(), {"sh", "-c", "sleep 600; true", "vantory-engine", mark});
  // A new process shows its own command line only after exec, so the count has to wait for both.
  ASSERT_TRUE(eventually([&] { return testing_support::marked_sleeper_running(one.pid(), mark); }));
  const std::string cmdline = "/proc/" + std::to_string(engine.pid()) + "/cmdline";
  ASSERT_TRUE(eventually([&] { return testing_support::proc_text(cmdline).find(mark) != std::string::npos; }));
  auto marked = server_test::make_shared_state();
  marked->settings.with([&](Settings& s) { s.claude_mark = mark; });
  const auto own = refresh(marked);
  ASSERT_TRUE(own);
  // Two processes carry the mark; the one named as the engine is not counted.
  EXPECT_EQ(own->claude_procs, 1u);
}

TEST(MachineFacts, FailedProbesPublishUnknownsAndNoChildrenNoMemoryQuery) {
  {
    FakePs ps(/*fail=*/true);
    auto shared = server_test::make_shared_state();
    add_child(*shared, "a1", 4242, true);
    const auto facts = refresh(shared);
    ASSERT_TRUE(facts);
    // The script printed `1 2`, which looks like a valid row; the exit status must be what
    // discards it.
    EXPECT_TRUE(facts->rss_kb.empty());
    EXPECT_TRUE(facts->claude_procs);  // read from /proc, not from the failing ps
    // The children come from the agent table, so a failed probe does not lose them.
    EXPECT_EQ(facts->children.size(), 1u);
  }
  {
    FakePs ps;
    auto shared = server_test::make_shared_state();
    add_child(*shared, "gone", 555, false);
    const auto facts = refresh(shared);
    ASSERT_TRUE(facts);
    EXPECT_TRUE(facts->rss_kb.empty());
    EXPECT_TRUE(facts->children.empty());
    // No live child means no memory query, and the session count does not use `ps`, so the script
    // never ran.
    EXPECT_EQ(ps.calls(), "");
  }
  // Without the runtime nothing is started and the flag does not stay set.
  auto shared = server_test::make_shared_state();
  // Raised by hand, as the caller would. The start call lowers it before returning, so no wait is
  // needed.
  shared->fleet_refresh_running.store(true);
  start_machine_facts_refresh(shared);
  EXPECT_FALSE(shared->fleet_refresh_running.load());
  EXPECT_FALSE(shared->fleet_snapshot.copy());
}

}  // namespace
}  // namespace server
