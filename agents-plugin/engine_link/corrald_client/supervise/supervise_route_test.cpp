// Routing and releasing without links: which engine's client an agent's
// message goes to, and what sends and releases answer while no link is up.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "agents-plugin/engine_link/corrald_client/state/send.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/secondary.hpp"

namespace supervise_route_test {

namespace {

using namespace std::chrono_literals;
namespace cc = corrald_client;

// Three clients with no Supervision, so no link is ever opened and the tests see only the state
// kept in the clients. The legacy and peer clients are reached through the primary's lists, as in
// route_for.
struct RouteFixture {
  cc::ClientPtr primary = cc::CorraldClient::create(cc::Endpoint::local(3044));
  cc::ClientPtr legacy = cc::CorraldClient::create(cc::Endpoint::local(3045), cc::ClientRole::Legacy);
  cc::ClientPtr peer = cc::CorraldClient::create(cc::Endpoint::local(5026), cc::ClientRole::Peer);
  RouteFixture() {
    primary->legacy.set({legacy});
    primary->peers.set({peer});
  }
};

TEST(SuperviseRoute, TheLegacyHolderComesFirstThenThePeerThenTheClientItself) {
  RouteFixture f;
  // "both" is recorded on the legacy and the peer client but not on the primary, so the result
  // below shows the order of those two.
  f.legacy->note_child_live("both");
  f.peer->note_child_live("both");
  f.peer->note_child_live("peer-only");
  f.primary->note_child_live("own");
  EXPECT_EQ(cc::route_for(f.primary, "both"), f.legacy);
  EXPECT_EQ(cc::route_for(f.primary, "peer-only"), f.peer);
  EXPECT_EQ(cc::route_for(f.primary, "own"), f.primary);
  // An agent that no client holds falls back to the client that was asked, so the caller always
  // gets one to send through.
  EXPECT_EQ(cc::route_for(f.primary, "nowhere"), f.primary);
  // has_live_child counts children held by peers, own_live_child does not. "both" passes the own
  // check through the legacy client, since the primary never recorded it.
  EXPECT_TRUE(cc::has_live_child(f.primary, "peer-only"));
  EXPECT_FALSE(cc::own_live_child(f.primary, "peer-only"));
  EXPECT_TRUE(cc::own_live_child(f.primary, "both"));
  // A peer's child is never released or described by this client.
  EXPECT_EQ(cc::ensure_child_released(f.primary, "peer-only", 1s), cc::ReleaseOutcome::NothingToRelease);
  EXPECT_EQ(cc::launch_state(f.primary, "peer-only", 0ms), cc::LaunchState::NoChild);
}

TEST(SuperviseRoute, WithoutLinksSendsFailAndLeaveNothingBehind) {
  RouteFixture f;
  EXPECT_EQ(cc::send(f.primary, std::nullopt, protocol::Ping{}).error(), "corrald not connected");
  // A spawn that cannot be sent leaves no pending spawn to wait for.
  EXPECT_EQ(cc::send_spawn_frame(f.primary, "a1", protocol::Spawn{}, cc::kBypassTrue).error(), "corrald not connected");
  EXPECT_TRUE(f.primary->pending_spawns.copy().empty());
  const auto start = std::chrono::steady_clock::now();
  // No time limit is passed here. A pending spawn left behind by the failed send would be
  // something to wait for, so the 1 s bound also checks that cleanup.
  EXPECT_EQ(cc::launch_state(f.primary, "a1"), cc::LaunchState::NoChild);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  // Stale owed entries of an upload id go on every engine's client, even
  // when the new upload cannot be sent.
  f.primary->owed_uploads->set({{"a1", "u1"}, {"a2", "u2"}});
  // The same upload id sits on all three clients, and on the peer under another agent, to show
  // that entries are matched by the id alone.
  f.legacy->owed_uploads->set({{"a1", "u1"}});
  f.peer->owed_uploads->set({{"a3", "u1"}, {"a3", "u3"}});
  // Every u1 entry goes, including a3's on the peer, while u2 and u3 stay. The cleanup has to come
  // before the send is tried, or the missing link would leave the old entries in place.
  EXPECT_EQ(cc::send_upload(f.primary, "a1", "x.png", "bytes", std::string("u1")).error(), "corrald not connected");
  EXPECT_EQ(f.primary->owed_uploads->copy(), (std::vector<cc::OwedUpload>{{"a2", "u2"}}));
  EXPECT_TRUE(f.legacy->owed_uploads->copy().empty());
  EXPECT_EQ(f.peer->owed_uploads->copy(), (std::vector<cc::OwedUpload>{{"a3", "u3"}}));
}

TEST(SuperviseRoute, ReleasesWithoutALink) {
  RouteFixture f;
  // Not live: nothing to release, nothing sent.
  EXPECT_EQ(cc::ensure_child_released(f.primary, "a1", 1s), cc::ReleaseOutcome::NothingToRelease);
  // Live here but the engine cannot be asked: the child is forgotten.
  f.primary->note_child_live("a1");
  // The outcome equals that of the call above, where nothing was live; only the record checked on
  // the next line tells the two cases apart.
  EXPECT_EQ(cc::ensure_child_released(f.primary, "a1", 1s), cc::ReleaseOutcome::NothingToRelease);
  EXPECT_FALSE(f.primary->child_live_here("a1"));
  // On a legacy engine the release stays unconfirmed and leaves no gate.
  f.legacy->note_child_live("a2");
  EXPECT_EQ(cc::ensure_child_released(f.primary, "a2", 1s), cc::ReleaseOutcome::NotConfirmed);
  // Unlike on the primary, the child stays recorded, since its legacy engine may still be running
  // it. Forgetting it would send the agent's next message to the primary instead.
  EXPECT_TRUE(f.legacy->child_live_here("a2"));
  EXPECT_TRUE(f.legacy->release_gates.copy().empty());
  // a3 has neither a live child nor a pending spawn, so this call has nothing to wait for and must
  // not leave a release gate behind.
  EXPECT_EQ(cc::release_including_pending_spawn(f.primary, "a3", 1s), cc::ReleaseOutcome::NothingToRelease);
  EXPECT_FALSE(f.primary->release_gates.copy().contains("a3"));
  const auto start = std::chrono::steady_clock::now();
  // A deadline already in the past returns without waiting. The next call has 100 ms left and uses
  // them up before it gives the same answer, which the elapsed time confirms.
  EXPECT_EQ(cc::release_until(f.primary, "a1", start - 1s), cc::ReleaseWait::Unsent);
  EXPECT_EQ(cc::release_until(f.primary, "a1", start + 100ms), cc::ReleaseWait::Unsent);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

TEST(SuperviseRoute, EffortSwitchesNeedTheFeatureAndAnEmptyEffortLevel) {
  const cc::ClientPtr c = cc::CorraldClient::create(cc::Endpoint::local(3044));
  c->note_child_live("a1");
  // Marks a1 as a child whose effort can be switched live. The mark alone is not enough until the
  // engine's features include setEffort.
  c->effort_live.with([](cc::IdSet& s) { s.insert("a1"); });
  EXPECT_FALSE(cc::effort_switches_live(*c, "a1")) << "the engine did not announce setEffort";
  c->features.set({"setEffort"});
  EXPECT_TRUE(cc::effort_switches_live(*c, "a1"));
  // The feature stays announced, so the false result below comes from the state of this one child,
  // which forgetting it clears.
  c->forget_child("a1");
  EXPECT_FALSE(cc::effort_switches_live(*c, "a1"));
}

}  // namespace

namespace {

TEST(SuperviseRoster, TheReadyChildrenReplaceTheLiveChildrenAndFillMissingBypassValues) {
  namespace cc = corrald_client;
  boost::system::error_code ec;
  const json::Value doc = boost::json::parse(
      R"({"children":[{"agentId":"b","bypassLaunch":true},{"agentId":"a","alive":true,"bypassLaunch":false},)"
      R"({"agentId":"c","alive":false},{"alive":true},"d",7]})",
      ec);
  ASSERT_FALSE(ec);
  // The ids come back sorted. "b" has no alive field and counts as live, "c" is left out for alive
  // false, and the bare string "d" is taken as an id. The object without an agentId and the number
  // 7 are skipped.
  EXPECT_EQ(cc::roster_ids(doc), (std::vector<std::string>{"a", "b", "d"}));
  // A document without a children array gives nullopt and not an empty list, so a malformed one is
  // not mistaken for an engine with no children.
  EXPECT_EQ(cc::roster_ids(boost::json::parse(R"({"children":{}})")), std::nullopt);
  EXPECT_EQ(cc::roster_ids(boost::json::parse(R"([])")), std::nullopt);

  const cc::ClientPtr c = cc::CorraldClient::create(cc::Endpoint::local(3045), cc::ClientRole::Legacy);
  c->note_child_live("gone");
  // Recorded as false while the document says true for "b", so the check below can tell a kept
  // value from an overwritten one.
  c->bypass_launch.with([](auto& m) { m["b"] = cc::kBypassFalse; });
  // The ids are dereferenced unchecked, which holds because the assertion on this same document
  // above expects a list.
  cc::apply_roster(*c, *cc::roster_ids(doc), doc);
  // The roster replaces the live set and does not add to it, so "gone" disappears although nobody
  // released it.
  EXPECT_EQ(c->live_child_ids(), (std::vector<std::string>{"a", "b", "d"}));
  const auto bypass = c->bypass_launch.copy();
  EXPECT_EQ(bypass.at("a"), cc::kBypassFalse);
  EXPECT_EQ(bypass.at("b"), cc::kBypassFalse) << "a recorded value is kept";
  // A bare id carries no bypassLaunch value, so the entry stays absent and unknown is not recorded
  // as false.
  EXPECT_FALSE(bypass.contains("d"));
  EXPECT_EQ(c->ready_doc.copy(), std::optional<json::Value>(doc));
}

}  // namespace

}  // namespace supervise_route_test
