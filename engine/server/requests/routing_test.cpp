/*
 * Checks how release_agent and release_if_idle decide what becomes of an agent's child, and how
 * the table functions beneath them keep the shared state in step. A released child moves from the
 * agent table, or from the unconfirmed list, to the releases in flight, and stays there until its
 * ReleaseTicket is gone. Where both operations answer alike, the tests run over kRoutes; the busy
 * check and the wait for a spawn, where they differ, are tested apart. The last tests call the
 * table functions directly and then read the maps, the log and the owner claims.
 */
#include "engine/server/requests/routing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/child/queries.hpp"
#include "engine/owners/claims.hpp"
#include "engine/server/lifecycle/agent_table.hpp"
#include "engine/server/lifecycle/spawn_claim.hpp"
#include "engine/server/test_support.hpp"
#include "kit/clock.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace {

using server::ChildPtr;
using server::ReleaseAlreadyReleasing;
using server::ReleaseBusy;
using server::ReleaseNoChild;
using server::ReleaseReleased;
using server::ReleaseSpawnInProgress;
using server::ReleaseTicket;
using server_test::LogCapture;
using server_test::make_child;
using server_test::make_shared_state;
using testing_support::eventually;

using server_test::in_table;
using server_test::put;

// Measures the list itself under its lock. The separate releases_in_flight_count is compared on
// its own, so the tests notice if the two drift apart.
std::size_t in_flight(server::Shared& shared) {
  return shared.releases_in_flight.with([](const auto& list) { return list.size(); });
}

// For tests that cannot go on without a ticket. ADD_FAILURE only records the failure and there is
// no ticket to return, hence the abort.
template <class Outcome>
ReleaseTicket take_ticket(Outcome outcome) {
  if (!std::holds_alternative<ReleaseReleased>(outcome)) {
    // The index has to be read against the variant of the operation called: 1 is ReleaseBusy for
    // release_if_idle but ReleaseSpawnInProgress for release_agent.
    ADD_FAILURE() << "not released, outcome index " << outcome.index();
    std::abort();
  }
  return std::move(std::get<ReleaseReleased>(outcome).ticket);
}

// Both routing operations, as far as they answer alike.
struct Route {
  const char* name;
  // Each of these three functions makes a real release request and then looks for one kind of
  // answer. Asking for the wrong kind still takes the child out and drops the ticket on return, so
  // a test calls one of them once per step.
  std::function<std::optional<ReleaseTicket>(server::Shared&, const std::string&)> released;
  std::function<std::optional<ReleaseAlreadyReleasing>(server::Shared&, const std::string&)> joined;
  std::function<bool(server::Shared&, const std::string&)> no_child;
};

// The mild counterpart of take_ticket: another outcome gives nullopt, and the caller decides
// whether that is a failure.
template <class Outcome>
std::optional<ReleaseTicket> ticket_of(Outcome outcome) {
  if (!std::holds_alternative<ReleaseReleased>(outcome)) return std::nullopt;
  return std::move(std::get<ReleaseReleased>(outcome).ticket);
}
template <class Outcome>
std::optional<ReleaseAlreadyReleasing> joined_of(Outcome outcome) {
  if (!std::holds_alternative<ReleaseAlreadyReleasing>(outcome)) return std::nullopt;
  return std::move(std::get<ReleaseAlreadyReleasing>(outcome));
}

// The two operations return different variants, so the lambdas narrow both to common types through
// ticket_of and joined_of. Busy and SpawnInProgress, which only one of them can return, show up
// here as nullopt or false.
const Route kRoutes[] = {
    {"release",
     [](server::Shared& s, const std::string& a) { return ticket_of(server::release_agent(s, a)); },
     [](server::Shared& s, const std::string& a) { return joined_of(server::release_agent(s, a)); },
     [](server::Shared& s, const std::string& a) {
       return std::holds_alternative<ReleaseNoChild>(server::release_agent(s, a));
     }},
    {"releaseIfIdle",
     [](server::Shared& s, const std::string& a) { return ticket_of(server::release_if_idle(s, a)); },
     [](server::Shared& s, const std::string& a) { return joined_of(server::release_if_idle(s, a)); },
     [](server::Shared& s, const std::string& a) {
       return std::holds_alternative<ReleaseNoChild>(server::release_if_idle(s, a));
     }},
};

using server_test::hold_owner_claim;
using server_test::owner_claim_held;

// ---- Release routing -----------------------------------------------------------

TEST(ReleaseIfIdle, BusyChildStaysRegisteredAndUntouched) {
  struct Case {
    const char* name;
    // Puts the child into one busy state; it runs before the child enters the table.
    std::function<void(child::ChildHandle&)> busy;
    const char* reason;
  };
  const Case cases[] = {
      {"turn open", [](child::ChildHandle& c) { server_test::set_turn(c, true); }, "turn"},
      {"turn just requested",
       [](child::ChildHandle& c) { c.turn_request->set(child::TurnRequest{true, kit::now_ms()}); }, "turn"},
      {"workflow running", [](child::ChildHandle& c) { c.workflow->set(child::Workflow{}); }, "workflow"},
      {"task open", [](child::ChildHandle& c) { c.tasks->set(std::set<std::string>{"t1"}); }, "task"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto shared = make_shared_state();
    auto child = make_child("a1");
    c.busy(*child);
    put(*shared, child);
    const server::ReleaseIfIdleOutcome outcome = server::release_if_idle(*shared, "a1");
    ASSERT_TRUE(std::holds_alternative<ReleaseBusy>(outcome));
    EXPECT_EQ(std::get<ReleaseBusy>(outcome).reason, c.reason);
    EXPECT_TRUE(in_table(*shared, "a1", child));
    // Busy is returned before the entry is erased, so the child must not be marked and no ticket
    // may be opened. A mark left behind would make route_user_message refuse a child that is still
    // working.
    EXPECT_FALSE(child->releasing->load());
    EXPECT_EQ(in_flight(*shared), 0u);
    EXPECT_EQ(shared->releases_in_flight_count.load(), 0u);
  }
}

TEST(Release, TakesTheChildOutMarksItAndRemembersIt) {
  struct Case {
    const char* name;
    bool if_idle;
    bool alive;
    bool turn_open;
  };
  // The second row has a turn left open by a child that has exited: release_if_idle asks for a
  // busy reason only while alive is true, so the child goes. The third row shows release_agent
  // taking a live child in the middle of a turn.
  const Case cases[] = {
      {"releaseIfIdle, idle child", true, true, false},
      {"releaseIfIdle, exited child mid-turn: no busy test", true, false, true},
      {"release, busy child", false, true, true},
      {"release, exited child", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto shared = make_shared_state();
    auto child = make_child("a1", c.alive, c.turn_open);
    // Gives remember_departed_child an id to record, which is looked up in last_session below.
    child->session_id->set(std::optional<std::string>("sess-1"));
    put(*shared, child);
    {
      // The ticket lives in this inner block, so its end can be observed: one release in flight
      // while it exists, none after the brace.
      ReleaseTicket ticket = c.if_idle ? take_ticket(server::release_if_idle(*shared, "a1"))
                                       : take_ticket(server::release_agent(*shared, "a1"));
      EXPECT_EQ(ticket.child(), child);
      EXPECT_EQ(server::lookup_agent(*shared, "a1"), nullptr);
      EXPECT_TRUE(child->releasing->load());
      ASSERT_EQ(in_flight(*shared), 1u);
      EXPECT_EQ(shared->releases_in_flight.with([](const auto& list) { return list.front().child; }), child);
      EXPECT_EQ(shared->last_session.copy().at("a1"), "sess-1");
      ticket.set_outcome(true);
    }
    EXPECT_EQ(in_flight(*shared), 0u);
  }
}

TEST(Release, SecondRequestJoinsTheFirstAndFollowsItsOutcome) {
  // The first request is made with release_agent each time; only the second varies, since either
  // operation has to join a release the other one started.
  for (const Route& second : kRoutes) {
    SCOPED_TRACE(second.name);
    auto shared = make_shared_state();
    auto child = make_child("a1");
    child->pid = 4242;
    put(*shared, child);

    // Kept in an optional so that reset() can end the ticket at a chosen point, while both waiters
    // live on to read the outcome.
    std::optional<ReleaseTicket> ticket = take_ticket(server::release_agent(*shared, "a1"));
    server::ReleaseWaiter first = ticket->waiter();
    // The child has already left the table, so it is found by its agent id in the in-flight list.
    // Joining hands out another receiver and adds no entry, which is why both counts stay at 1.
    std::optional<ReleaseAlreadyReleasing> joined = second.joined(*shared, "a1");
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->pid, 4242u);
    EXPECT_EQ(in_flight(*shared), 1u);
    EXPECT_EQ(shared->releases_in_flight_count.load(), 1u);
    // Nothing is decided yet, and that reads as nullopt, distinct from a false outcome.
    EXPECT_EQ(joined->outcome.get(), std::nullopt);

    ticket->set_outcome(true);
    ticket.reset();
    EXPECT_EQ(first.get(), std::optional<bool>(true));
    EXPECT_EQ(joined->outcome.get(), std::optional<bool>(true));
    // With the ticket gone the agent is neither in the table, nor in flight, nor on the
    // unconfirmed list.
    EXPECT_TRUE(second.no_child(*shared, "a1"));
  }
}

TEST(Release, UnknownAgentHasNoChild) {
  for (const Route& route : kRoutes) {
    SCOPED_TRACE(route.name);
    auto shared = make_shared_state();
    // Another agent's child is in the table, to show that the search goes by id and leaves
    // strangers alone.
    put(*shared, make_child("other"));
    EXPECT_TRUE(route.no_child(*shared, "a1"));
    EXPECT_EQ(shared->agents.copy().size(), 1u);
  }
}

TEST(ReleaseAgent, WaitsForASpawnInProgressThenReleasesItsChild) {
  auto shared = make_shared_state();
  // The claim is moved out of the outcome, which dies with the block below, and kept in an
  // optional so that the test can end it on demand.
  std::optional<server::SpawnClaim> claim;
  {
    server::SpawnClaimOutcome outcome = server::claim_spawn(*shared, "a1", "/w");
    ASSERT_TRUE(std::holds_alternative<server::SpawnClaim>(outcome));
    claim.emplace(std::move(std::get<server::SpawnClaim>(outcome)));
  }
  auto child = make_child("a1");
  ASSERT_FALSE(server::register_child(*shared, child));

  // The child is already registered, but release_agent looks at the pending spawns before the
  // table, so the open claim wins and the child is left untouched.
  server::ReleaseOutcome waiting = server::release_agent(*shared, "a1");
  ASSERT_TRUE(std::holds_alternative<ReleaseSpawnInProgress>(waiting));
  auto& done = std::get<ReleaseSpawnInProgress>(waiting).done;
  EXPECT_FALSE(done.closed());
  EXPECT_TRUE(in_table(*shared, "a1", child));
  EXPECT_FALSE(child->releasing->load());

  // Ending the claim closes the receiver handed out above; only then does the same request reach
  // the table and take the child.
  claim.reset();
  EXPECT_TRUE(done.closed());
  ReleaseTicket ticket = take_ticket(server::release_agent(*shared, "a1"));
  EXPECT_EQ(ticket.child(), child);
  ticket.set_outcome(true);
}

TEST(Release, UnconfirmedChildGetsANewTicketAndLeavesTheListAtOnce) {
  for (const Route& route : kRoutes) {
    SCOPED_TRACE(route.name);
    auto shared = make_shared_state();
    auto old = make_child("a1", false);
    old->pid = 77;
    server::note_unconfirmed_release(*shared, old);
    EXPECT_TRUE(std::holds_alternative<server::ClaimChildUnconfirmed>(server::claim_spawn(*shared, "a1", "/w")));
    // Asked twice on purpose: a refused claim must not use up the unconfirmed entry, or the second
    // spawn would start beside a child whose end is not confirmed.
    EXPECT_TRUE(std::holds_alternative<server::ClaimChildUnconfirmed>(server::claim_spawn(*shared, "a1", "/w")));

    // Nothing is in the table or in flight, so release_elsewhere falls through to take_unconfirmed
    // and opens a ticket for the old child.
    std::optional<ReleaseTicket> ticket = route.released(*shared, "a1");
    ASSERT_TRUE(ticket);
    EXPECT_EQ(ticket->child(), old);
    EXPECT_TRUE(shared->unconfirmed_releases.copy().empty());

    // A spawn arriving meanwhile waits for that release instead of being refused.
    server::SpawnClaimOutcome waiting = server::claim_spawn(*shared, "a1", "/w");
    ASSERT_TRUE(std::holds_alternative<server::ClaimReleaseInProgress>(waiting));
    auto& release = std::get<server::ClaimReleaseInProgress>(waiting);
    EXPECT_EQ(release.child, old);
    // The in-flight list is searched before the unconfirmed one, so this request joins the open
    // ticket and reports the old child's pid, 77.
    std::optional<ReleaseAlreadyReleasing> joined = route.joined(*shared, "a1");
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->pid, 77u);

    ticket->set_outcome(true);
    ticket.reset();
    EXPECT_EQ(release.outcome.get(), std::optional<bool>(true));
    EXPECT_TRUE(std::holds_alternative<server::SpawnClaim>(server::claim_spawn(*shared, "a1", "/w")));
  }
}

// ---- Agent table upkeep ----------------------------------------------------------

TEST(LiveChild, AnswersOnlyAliveChildrenAndDropsADeadEntry) {
  testing_support::TempDir base;
  auto shared = make_shared_state();
  hold_owner_claim(*shared, base.path(), "a1");
  LogCapture log;
  auto live = make_child("b1");
  put(*shared, live);
  EXPECT_EQ(server::live_child(*shared, "b1"), live);
  EXPECT_EQ(server::live_child(*shared, "nobody"), nullptr);

  auto dead = make_child("a1", false);
  // A Muse child leaves an entry in last_driver, which can be checked below; a Claude child would
  // leave none.
  dead->driver = child::Muse{};
  put(*shared, dead);
  // The lookup has a side effect: finding the child dead, it removes the entry, as the next line
  // confirms.
  EXPECT_EQ(server::live_child(*shared, "a1"), nullptr);
  EXPECT_EQ(server::lookup_agent(*shared, "a1"), nullptr);
  EXPECT_EQ(shared->last_driver.copy().at("a1"), "muse");
  // The owner claim need not be gone when live_child returns, so the test waits for it, and for
  // its one log line.
  EXPECT_TRUE(eventually([&] { return !owner_claim_held(*shared, "a1"); }));
  EXPECT_TRUE(eventually([&] { return log.matching("INFO corrald.owner_release agent=a1").size() == 1; }));
  EXPECT_TRUE(in_table(*shared, "b1", live));
}

TEST(UnregisterChild, RemovesOnlyThisVeryChild) {
  struct Case {
    const char* name;
    bool registered;  // the child itself is in the table
    bool newer;       // a newer child of the agent is
    bool unconfirmed;
    bool removed;
  };
  // The return value is true only where the table holds this same child; a newer one under the
  // same id stays. The unconfirmed list is independent of that: with the flag set the child is
  // noted even when it is absent or replaced.
  const Case cases[] = {
      {"registered", true, false, false, true},
      {"registered, unconfirmed", true, false, true, true},
      {"absent", false, false, false, false},
      {"absent, unconfirmed", false, false, true, false},
      {"replaced", false, true, false, false},
      {"replaced, unconfirmed", false, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto shared = make_shared_state();
    LogCapture log;
    auto child = make_child("a1", false);
    child->session_id->set(std::optional<std::string>("sess-old"));
    auto newer = make_child("a1");
    if (c.registered) put(*shared, child);
    if (c.newer) put(*shared, newer);

    EXPECT_EQ(server::unregister_child(*shared, child, c.unconfirmed), c.removed);
    EXPECT_EQ(server::lookup_agent(*shared, "a1"), c.newer ? newer : nullptr);
    // The session is remembered only on removal. In the replaced rows "sess-old" must not appear,
    // as the newer child now speaks for the agent.
    EXPECT_EQ(shared->last_session.copy().contains("a1"), c.removed);
    EXPECT_EQ(shared->unconfirmed_releases.copy(),
              c.unconfirmed ? std::vector<ChildPtr>{child} : std::vector<ChildPtr>{});
    // Only a replaced child leaves a warning; one that is simply absent is skipped in silence.
    const std::vector<std::string> expected =
        c.newer ? std::vector<std::string>{"WARN corrald.child_retire_skipped agent=a1 reason=replaced"}
                : std::vector<std::string>{};
    EXPECT_EQ(log.events(), expected);
  }
}

TEST(UnregisterChild, ReplacedChildKeepsTheOwnerClaimAndTheLogLineCannotBeForged) {
  testing_support::TempDir base;
  // Written out raw, the space would start a false reason field and the newline a false INFO line.
  const std::string agent = "a1 reason=x\nINFO";
  auto shared = make_shared_state();
  hold_owner_claim(*shared, base.path(), "a1");
  LogCapture log;
  auto older = make_child(agent);
  auto newer = make_child(agent);
  put(*shared, newer);

  EXPECT_FALSE(server::unregister_child(*shared, older, false));
  EXPECT_EQ(log.events(), (std::vector<std::string>{
                              "WARN corrald.child_retire_skipped agent=a1\\u{20}reason=x\\nINFO reason=replaced"}));
  EXPECT_TRUE(in_table(*shared, agent, newer));

  // The same with a plain agent id and its claim: the newer child keeps it,
  // and it is given back once that child leaves.
  auto a_old = make_child("a1");
  auto a_new = make_child("a1");
  put(*shared, a_new);
  EXPECT_FALSE(server::unregister_child(*shared, a_old, false));
  // Asking for the release directly changes nothing while a_new is still in the table; the claim
  // goes only after that child is unregistered.
  server::owner_release(*shared, "a1");
  EXPECT_TRUE(owner_claim_held(*shared, "a1"));
  EXPECT_TRUE(server::unregister_child(*shared, a_new, false));
  EXPECT_TRUE(eventually([&] { return !owner_claim_held(*shared, "a1"); }));
}

TEST(RememberDepartedChild, DriverAndSessionFollowTheProviderRules) {
  auto shared = make_shared_state();
  // Calls remember_departed_child without a table entry, so each step shows the effect of one
  // departure on what the earlier ones left.
  const auto depart = [&](child::Driver driver, std::optional<std::string> session) {
    auto child = make_child("a1", false);
    child->driver = std::move(driver);
    child->session_id->set(std::move(session));
    server::remember_departed_child(*shared, child);
  };
  // Gives nullopt for a missing key, so that no entry can be told from an entry with some other
  // text.
  const auto driver = [&]() -> std::optional<std::string> {
    const auto map = shared->last_driver.copy();
    return map.contains("a1") ? std::optional<std::string>(map.at("a1")) : std::nullopt;
  };
  const auto session = [&]() { return shared->last_session.copy().at("a1"); };

  depart(child::Codex{}, "s-codex");
  EXPECT_EQ(driver(), "codex");
  EXPECT_EQ(session(), "s-codex");
  // A child that never learnt a session id leaves the earlier one in place.
  depart(child::Muse{}, std::nullopt);
  EXPECT_EQ(driver(), "muse");
  EXPECT_EQ(session(), "s-codex");
  // A Claude child removes the provider entry.
  depart(child::StreamJson{}, "s-claude");
  EXPECT_EQ(driver(), std::nullopt);
  EXPECT_EQ(session(), "s-claude");
  // The key itself is erased, not set to an empty text.
  EXPECT_EQ(shared->last_driver.copy().size(), 0u);
}

TEST(TakeUnconfirmed, TakesTheFirstChildOfTheAgentOnly) {
  auto shared = make_shared_state();
  auto b1 = make_child("b1", false);
  auto a1 = make_child("a1", false);
  auto a1_later = make_child("a1", false);
  auto c1 = make_child("c1", false);
  // The order of noting is the order of the list: b1, a1, a1_later, c1. Taking a1 has to leave b1,
  // a1_later, c1 in that order.
  for (const auto& child : {b1, a1, a1_later, c1}) server::note_unconfirmed_release(*shared, child);

  EXPECT_EQ(server::take_unconfirmed(*shared, "a1"), a1);
  EXPECT_EQ(shared->unconfirmed_releases.copy(), (std::vector<ChildPtr>{b1, a1_later, c1}));
  // An agent without an unconfirmed child yields null and leaves the list as it was.
  EXPECT_EQ(server::take_unconfirmed(*shared, "zz"), nullptr);
  EXPECT_EQ(shared->unconfirmed_releases.copy(), (std::vector<ChildPtr>{b1, a1_later, c1}));
}

}  // namespace
