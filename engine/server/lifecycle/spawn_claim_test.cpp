/*
 * Checks the course of one agent's spawn, from claim through admission to registration, against a
 * new shared state for each case. A claim enters a pending entry, admit_spawn marks that entry as
 * counting, and register_child turns the marked spawn into a live child. The tests read the tables
 * directly and set flags such as `retiring` or `admitted` by hand to reach a state. A claim must
 * stay in a variable for as long as its pending entry is needed, since its destructor removes the
 * entry. Work finished on another thread is polled with `eventually`.
 */
#include "engine/server/lifecycle/spawn_claim.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/owners/claims.hpp"
#include "engine/server/lifecycle/agent_table.hpp"
#include "engine/server/test_support.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace {

using server::AdmitAdmitted;
using server::AdmitRefused;
using server::AdmitRetiring;
using server::ChildPtr;
using server::ClaimChildUnconfirmed;
using server::ClaimReleaseInProgress;
using server::ClaimRetiring;
using server::ClaimReuse;
using server::ClaimSpawnInProgress;
using server::SpawnClaim;
using server::SpawnClaimOutcome;
using server_test::LogCapture;
using server_test::make_child;
using server_test::make_shared_state;
using testing_support::eventually;

using server_test::in_table;
using server_test::put;

// Copies the entry out under the table's lock, so a check can read it afterwards without holding
// anything; nullopt means the agent has no pending spawn. The entry is rebuilt field by field
// because its completion receiver is duplicated through clone().
std::optional<server::PendingSpawn> pending_of(server::Shared& shared, const std::string& agent) {
  return shared.pending.with([&](const auto& pending) -> std::optional<server::PendingSpawn> {
    const auto it = pending.find(agent);
    if (it == pending.end()) return std::nullopt;
    return server::PendingSpawn{it->second.cwd, it->second.done.clone(), it->second.admitted};
  });
}

SpawnClaim take_claim(SpawnClaimOutcome outcome) {
  if (!std::holds_alternative<SpawnClaim>(outcome)) {
    ADD_FAILURE() << "no claim, outcome index " << outcome.index();
    // ADD_FAILURE only records the failure and goes on. The function still owes its caller a
    // claim, and a SpawnClaim cannot be made here, so the test program stops.
    std::abort();
  }
  // The moved-from claim left in the variant has a null shared_, so destroying it with the
  // parameter does not end the claim that is returned.
  return std::move(std::get<SpawnClaim>(outcome));
}

// The shared io_context of release tasks, run on a thread of its own.
class ClaimIoThread {
 public:
  explicit ClaimIoThread(server::Shared& shared) {
    // The io slot is filled before the thread starts, so a release task started after this
    // constructor finds a context to run on.
    shared.io.fill(&io_);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ClaimIoThread() {
    // The guard has to go before the join: while it exists run() does not return, and the join
    // would wait for ever. Work already queued is still run first.
    guard_.reset();
    thread_.join();
  }

 private:
  // The member order matters: the guard takes its executor from io_, and the thread is started in
  // the constructor body, when both exist.
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{io_.get_executor()};
  std::thread thread_;
};

// An owner-claim registry under a temporary base, holding a claim of `agent`.
using server_test::hold_owner_claim;
using server_test::owner_claim_held;

// ---- Spawn claim ------------------------------------------------------------------

TEST(SpawnClaim, SecondClaimWaitsUntilTheFirstClaimEnds) {
  auto shared = make_shared_state();
  // Held in an optional so that reset() can end the claim at a chosen point of the test.
  std::optional<SpawnClaim> first = take_claim(server::claim_spawn(*shared, "a1", "/work/one"));
  EXPECT_EQ(first->agent_id(), "a1");
  ASSERT_TRUE(pending_of(*shared, "a1"));
  EXPECT_EQ(pending_of(*shared, "a1")->cwd, "/work/one");
  EXPECT_FALSE(pending_of(*shared, "a1")->admitted);

  SpawnClaimOutcome second = server::claim_spawn(*shared, "a1", "/work/two");
  ASSERT_TRUE(std::holds_alternative<ClaimSpawnInProgress>(second));
  const auto& done = std::get<ClaimSpawnInProgress>(second).done;
  EXPECT_FALSE(done.closed());
  // The refused request asked with "/work/two"; the entry of the running spawn keeps its own
  // directory.
  EXPECT_EQ(pending_of(*shared, "a1")->cwd, "/work/one");

  // Another agent is not held up.
  EXPECT_TRUE(std::holds_alternative<SpawnClaim>(server::claim_spawn(*shared, "b1", "/work/b")));

  // A moved-from claim ends nothing.
  std::optional<SpawnClaim> moved(std::move(*first));
  // Destroys the moved-from claim. If it still did the work of a claim's end, a1 would lose its
  // pending entry while its spawn is under way, and waiting requests would wake too early.
  first.reset();
  EXPECT_TRUE(pending_of(*shared, "a1"));
  EXPECT_FALSE(done.closed());

  // The destructor removes the entry and closes the signal in this thread, so both are checked
  // without polling. The entry goes first: a request woken by the signal can claim at once.
  moved.reset();
  EXPECT_TRUE(done.closed());
  EXPECT_FALSE(pending_of(*shared, "a1"));
  EXPECT_TRUE(std::holds_alternative<SpawnClaim>(server::claim_spawn(*shared, "a1", "/work/two")));
}

TEST(SpawnClaim, DeadEntryIsRemovedAndRememberedWhateverTheOutcome) {
  struct Case {
    const char* name;
    bool older_unconfirmed;
    // Position in SpawnClaimOutcome, counted from 0: 4 is ClaimChildUnconfirmed and 5 is
    // SpawnClaim. Reordering the variant changes these numbers.
    std::size_t outcome;
  };
  const Case cases[] = {
      {"nothing else under way", false, 5},  // Claimed
      {"an older child unconfirmed", true, 4},  // ChildUnconfirmed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto shared = make_shared_state();
    auto dead = make_child("a1", /*alive=*/false);
    // Driver and session are given to the dead child so that its removal has something to
    // remember, which the checks on last_driver and last_session look for.
    dead->driver = child::Codex{};
    dead->session_id->set(std::optional<std::string>("sess-dead"));
    put(*shared, dead);
    if (c.older_unconfirmed) server::note_unconfirmed_release(*shared, make_child("a1", false));

    SpawnClaimOutcome outcome = server::claim_spawn(*shared, "a1", "/w");
    EXPECT_EQ(outcome.index(), c.outcome);
    EXPECT_EQ(server::lookup_agent(*shared, "a1"), nullptr);
    EXPECT_EQ(shared->last_driver.copy().at("a1"), "codex");
    EXPECT_EQ(shared->last_session.copy().at("a1"), "sess-dead");
    // `outcome` still holds the claim here, so the pending entry exists in the claimed case. The
    // unconfirmed case must leave none, or the agent would look as if it were being spawned.
    EXPECT_EQ(pending_of(*shared, "a1").has_value(), c.outcome == 5);
  }
}

TEST(SpawnClaim, RetiringRefusesEvenWithALiveChild) {
  auto shared = make_shared_state();
  auto live = make_child("a1");
  put(*shared, live);
  // Set while a live child is in the table: the retiring test has to come before the reuse test,
  // and the live child stays entered.
  shared->retiring = true;
  EXPECT_TRUE(std::holds_alternative<ClaimRetiring>(server::claim_spawn(*shared, "a1", "/w")));
  EXPECT_TRUE(std::holds_alternative<ClaimRetiring>(server::claim_spawn(*shared, "new", "/w")));
  EXPECT_TRUE(in_table(*shared, "a1", live));
  EXPECT_TRUE(shared->pending.with([](const auto& p) { return p.empty(); }));
}

TEST(SpawnClaim, ReuseBeatsAnUnconfirmedOlderChild) {
  auto shared = make_shared_state();
  auto live = make_child("a1");
  put(*shared, live);
  // An unconfirmed older child alone would block a new spawn. Reuse starts no second child, so the
  // live entry decides first and no pending entry is made.
  server::note_unconfirmed_release(*shared, make_child("a1", false));

  SpawnClaimOutcome outcome = server::claim_spawn(*shared, "a1", "/w");
  ASSERT_TRUE(std::holds_alternative<ClaimReuse>(outcome));
  EXPECT_EQ(std::get<ClaimReuse>(outcome).child, live);
  EXPECT_TRUE(shared->pending.with([](const auto& p) { return p.empty(); }));
  EXPECT_TRUE(in_table(*shared, "a1", live));
}

TEST(SpawnClaim, EndOfClaimGivesTheOwnerClaimBack) {
  testing_support::TempDir base;
  auto shared = make_shared_state();
  hold_owner_claim(*shared, base.path(), "a1");
  LogCapture log;
  {
    SpawnClaim claim = take_claim(server::claim_spawn(*shared, "a1", "/w"));
    // While the claim is held the agent is still being spawned.
    server::owner_release(*shared, "a1");
    EXPECT_TRUE(owner_claim_held(*shared, "a1"));
  }
  // The end of the claim starts the reconcile on a thread of its own, so the result is polled.
  // This time the pending entry is gone and nothing else of a1 is left.
  EXPECT_TRUE(eventually([&] { return !owner_claim_held(*shared, "a1"); }));
  EXPECT_TRUE(eventually([&] { return log.matching("INFO corrald.owner_release agent=a1").size() == 1; }));
}

// ---- Spawn limits -----------------------------------------------------------------

TEST(AdmitSpawn, Limits) {
  struct Case {
    const char* name;
    std::size_t live;
    std::size_t dead;
    std::size_t admitted_in_flight;  // admitted spawns of other agents
    // Spawns admitted in flight are added to the machine-wide count: 22 and 2 give 24. A result
    // below the own count does not lower it: a machine count of 3 against 10 live plus 1 in flight
    // still gives 11, which meets the limit of 11.
    std::optional<std::size_t> machine;
    // Free memory in percent. A value below the floor refuses (11 under 12), one equal to it
    // passes, and nullopt skips the test.
    std::optional<std::uint8_t> mem;
    server::Limits limits;
    const char* verdict;  // "admitted", "retiring" or the refusal reason
    // Compared only when a refusal is expected, so rows that are admitted or retiring can leave
    // the three result fields at zero and false.
    std::size_t count = 0;
    std::size_t own_count = 0;
    bool machine_counted = false;
    bool retiring = false;
    // When false there is no pending entry to mark; the verdict is still "admitted" and no entry
    // may appear.
    bool claimed = true;  // the asking agent holds a spawn claim
  };
  const server::Limits defaults{};
  const Case cases[] = {
      {"23 live and 1 admitted in flight fill 24", 23, 0, 1, std::nullopt, 50, defaults, "capacity", 24, 24},
      {"23 live leave one place", 23, 0, 0, std::nullopt, 50, defaults, "admitted"},
      {"dead children do not count", 23, 4, 0, std::nullopt, 50, defaults, "admitted"},
      {"machine count below own count does not lower it", 10, 0, 1, 3, 50, {11, 12}, "capacity", 11, 11, true},
      {"machine count above own count", 1, 0, 0, 30, 50, defaults, "capacity", 30, 1, true},
      {"machine count plus in flight", 0, 0, 2, 22, 50, defaults, "capacity", 24, 2, true},
      {"machine count under the limit", 1, 0, 0, 5, 50, defaults, "admitted"},
      {"floor 0 disables the memory test", 0, 0, 0, std::nullopt, 0, {24, 0}, "admitted"},
      {"11% under a floor of 12", 2, 0, 0, std::nullopt, 11, defaults, "pressure", 2, 2},
      {"12% at a floor of 12", 2, 0, 0, std::nullopt, 12, defaults, "admitted"},
      {"unknown free memory", 2, 0, 0, std::nullopt, std::nullopt, defaults, "admitted"},
      {"capacity is tested before pressure", 24, 0, 0, std::nullopt, 1, defaults, "capacity", 24, 24},
      {"a limit of 0 allows none", 0, 0, 0, std::nullopt, 50, {0, 12}, "capacity", 0, 0},
      {"retiring", 0, 0, 0, std::nullopt, 50, defaults, "retiring", 0, 0, false, true},
      {"no pending entry is admitted", 1, 0, 0, std::nullopt, 50, defaults, "admitted", 0, 0, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto shared = make_shared_state();
    for (std::size_t i = 0; i < c.live; ++i) put(*shared, make_child("live-" + std::to_string(i)));
    for (std::size_t i = 0; i < c.dead; ++i) put(*shared, make_child("dead-" + std::to_string(i), false));
    // Keeps the claims alive until the verdict is checked; a claim destroyed earlier would take
    // its pending entry, and so its place in the count, with it.
    std::vector<SpawnClaim> claims;
    for (std::size_t i = 0; i < c.admitted_in_flight; ++i) {
      const std::string agent = "flight-" + std::to_string(i);
      claims.push_back(take_claim(server::claim_spawn(*shared, agent, "/w")));
      // Marked directly and not through admit_spawn, so the row's limits play no part in building
      // its starting state.
      shared->pending.with([&](auto& pending) { pending.at(agent).admitted = true; });
    }
    // A spawn claimed but not admitted does not count.
    claims.push_back(take_claim(server::claim_spawn(*shared, "waiting", "/w")));
    if (c.claimed) claims.push_back(take_claim(server::claim_spawn(*shared, "new", "/w")));
    // Set after the claims are taken: claim_spawn would answer ClaimRetiring before that, and
    // take_claim would abort.
    shared->retiring = c.retiring;

    const server::AdmitVerdict verdict = server::admit_spawn(*shared, "new", c.machine, c.mem, c.limits);
    const std::string wanted = c.verdict;
    if (wanted == "admitted") {
      EXPECT_TRUE(std::holds_alternative<AdmitAdmitted>(verdict));
    } else if (wanted == "retiring") {
      EXPECT_TRUE(std::holds_alternative<AdmitRetiring>(verdict));
    } else {
      ASSERT_TRUE(std::holds_alternative<AdmitRefused>(verdict));
      const auto& refused = std::get<AdmitRefused>(verdict);
      EXPECT_EQ(refused.reason, wanted);
      EXPECT_EQ(refused.count, c.count);
      EXPECT_EQ(refused.own_count, c.own_count);
      EXPECT_EQ(refused.machine_counted, c.machine_counted);
    }
    EXPECT_FALSE(pending_of(*shared, "waiting")->admitted);
    const auto mine = pending_of(*shared, "new");
    EXPECT_EQ(mine.has_value(), c.claimed);
    if (mine) {
      // A refused or retiring request must leave its entry unmarked, otherwise a spawn that never
      // got a place would count against later ones.
      EXPECT_EQ(mine->admitted, wanted == "admitted");
    }
  }
}

TEST(AdmitSpawn, TwoSpawnsCannotBothTakeTheLastPlace) {
  auto shared = make_shared_state();
  const server::Limits one{1, 12};
  std::optional<SpawnClaim> b = take_claim(server::claim_spawn(*shared, "b", "/w"));
  SpawnClaim c = take_claim(server::claim_spawn(*shared, "c", "/w"));

  // Admission marks b's entry at once, so c is tested against 0 live plus 1 in flight, which fills
  // the limit of 1 before b has a child.
  EXPECT_TRUE(std::holds_alternative<AdmitAdmitted>(server::admit_spawn(*shared, "b", std::nullopt, 50, one)));
  const server::AdmitVerdict refused = server::admit_spawn(*shared, "c", std::nullopt, 50, one);
  ASSERT_TRUE(std::holds_alternative<AdmitRefused>(refused));
  EXPECT_EQ(std::get<AdmitRefused>(refused).reason, "capacity");
  EXPECT_EQ(std::get<AdmitRefused>(refused).count, 1u);

  // The first spawn failed: its place is free again.
  b.reset();
  EXPECT_TRUE(std::holds_alternative<AdmitAdmitted>(server::admit_spawn(*shared, "c", std::nullopt, 50, one)));
}

// ---- Child registration -----------------------------------------------------------

TEST(RegisterChild, EntersTheChildAndReplacesAnOlderEntry) {
  auto shared = make_shared_state();
  auto older = make_child("a1", false);
  put(*shared, older);
  // Claiming already drops the dead entry, so the first registration enters into an empty place.
  // Replacing an existing entry is shown by `newer` below.
  SpawnClaim claim = take_claim(server::claim_spawn(*shared, "a1", "/w"));
  auto child = make_child("a1");
  EXPECT_FALSE(server::register_child(*shared, child));
  EXPECT_TRUE(in_table(*shared, "a1", child));
  EXPECT_FALSE(child->releasing->load());

  auto newer = make_child("a1");
  EXPECT_FALSE(server::register_child(*shared, newer));
  EXPECT_TRUE(in_table(*shared, "a1", newer));
  EXPECT_EQ(shared->agents.copy().size(), 1u);
}

TEST(RegisterChild, ARegisteredSpawnCountsOnceForTheRestOfItsClaim) {
  auto shared = make_shared_state();
  const server::Limits three{3, 12};
  put(*shared, make_child("x"));
  SpawnClaim a1 = take_claim(server::claim_spawn(*shared, "a1", "/w"));
  ASSERT_TRUE(std::holds_alternative<AdmitAdmitted>(server::admit_spawn(*shared, "a1", std::nullopt, 50, three)));
  // From here a1 counts as live and no longer as in flight: x and a1 make 2. If both counted, the
  // sum would be 3 and b would be refused.
  ASSERT_FALSE(server::register_child(*shared, make_child("a1")));

  // Two live children, the claim of a1 still held: one place is left.
  SpawnClaim b = take_claim(server::claim_spawn(*shared, "b", "/w"));
  EXPECT_TRUE(std::holds_alternative<AdmitAdmitted>(server::admit_spawn(*shared, "b", std::nullopt, 50, three)));
  SpawnClaim c = take_claim(server::claim_spawn(*shared, "c", "/w"));
  const server::AdmitVerdict full = server::admit_spawn(*shared, "c", std::nullopt, 50, three);
  ASSERT_TRUE(std::holds_alternative<AdmitRefused>(full));
  EXPECT_EQ(std::get<AdmitRefused>(full).count, 3u);
}

TEST(RegisterChild, WhileRetiringTheChildIsReleasedAtOnceAndNeverEntered) {
  auto shared = make_shared_state();
  ClaimIoThread io(*shared);
  LogCapture log;
  // The claim is taken before retiring begins, which is the case of interest: a spawn that was
  // allowed and whose child arrives during the shutdown.
  SpawnClaim claim = take_claim(server::claim_spawn(*shared, "a1", "/w"));
  shared->retiring = true;

  // No process behind it: already reaped, so the release confirms at its first step.
  auto child = make_child("a1", false);
  child->reaped->set(true);
  EXPECT_TRUE(server::register_child(*shared, child));
  EXPECT_EQ(server::lookup_agent(*shared, "a1"), nullptr);
  EXPECT_TRUE(child->releasing->load());

  // The ticket is taken inside register_child, so a count of 0 here means that the release has
  // ended and not that it has yet to begin. The release runs on the io thread, hence the polling.
  EXPECT_TRUE(eventually([&] { return shared->releases_in_flight_count.load() == 0; }));
  EXPECT_EQ(shared->releases_in_flight.with([](const auto& list) { return list.size(); }), 0u);
  EXPECT_TRUE(shared->unconfirmed_releases.copy().empty());
  EXPECT_EQ(log.matching("INFO corrald.child_release agent=a1 pid=0 step=stdin").size(), 1u);
  EXPECT_EQ(server::lookup_agent(*shared, "a1"), nullptr);
}

}  // namespace
