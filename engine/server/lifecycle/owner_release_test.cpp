// Owner claims given back once nothing of the agent is left, with the real
// lock files of a temporary base directory.
#include <dirent.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "engine/owners/claims.hpp"
#include "engine/server/lifecycle/spawn_claim.hpp"
#include "engine/server/test_support.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace server {
namespace {

namespace fs = std::filesystem;
using owners::Claim;
using testing_support::eventually;

// The names of this process's threads.
std::vector<std::string> thread_names() {
  // A thread may end between the listing and the read; its name then comes out empty and matches
  // nothing that is looked for.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

class OwnerReleaseTest : public ::testing::Test {
 protected:
  OwnerReleaseTest() {
    // The directory name `channels` is what another engine is told when it is refused.
    set_owner_claims(*shared_, *owners::Claims::create(dir_.path() / "engines" / "channels"));
  }

  owners::Claims& claims() { return *shared_->owner_claims.get(); }
  // Whether this engine's lock is really held: another engine of the base is
  // refused exactly then (and gives a claim it got back at once).
  bool locked(const std::string& agent) {
    // Asks through the second engine, because this engine's own list could name a claim whose lock
    // is not held.
    const Claim claim = other_.claim(agent);
    if (std::holds_alternative<owners::Held>(claim)) {
      // The predicate says that nothing keeps the claim. Without this release the probe itself
      // would hold the lock and this engine's next claim would fail.
      other_.release_unless(agent, [] { return false; });
      return false;
    }
    // Compares the whole refusal, holder included, so a claim that failed in some other way does
    // not pass as locked.
    return claim == Claim(owners::Refused{"Vantory engine (channels)"});
  }
  std::vector<std::string> release_lines() { return log_.matching("corrald.owner_release"); }

  // Declared first, so it is there when the members below use its path and is removed after they
  // are gone.
  testing_support::TempDir dir_;
  server_test::LogCapture log_;
  std::shared_ptr<Shared> shared_ = server_test::make_shared_state();
  // A second engine under the same `engines` directory, so both compete for the same lock files.
  owners::Claims other_ = *owners::Claims::create(dir_.path() / "engines" / "dev-8080");
};

TEST_F(OwnerReleaseTest, AClaimStaysWhileAnythingOfTheAgentIsLeft) {
  // Neither watch is ever set: the spawn and the release subscribed to them count as unfinished
  // throughout.
  runtime::Watch<bool> spawn_done{false};
  runtime::Watch<std::optional<bool>> release_outcome{std::nullopt};
  // Each case puts the agent in exactly one of the four places, so a check left out of the
  // presence test fails under its own name.
  const struct {
    const char* what;
    std::function<void()> enter;
    std::function<void()> leave;
  } cases[] = {
      {"agent table", [&] { shared_->agents.with([](auto& m) { m["a1"] = server_test::make_child("a1"); }); },
       [&] { shared_->agents.with([](auto& m) { m.erase("a1"); }); }},
      {"spawn pending",
       [&] { shared_->pending.with([&](auto& m) { m.emplace("a1", PendingSpawn{"/w", spawn_done.subscribe()}); }); },
       [&] { shared_->pending.with([](auto& m) { m.erase("a1"); }); }},
      {"release in flight",
       [&] {
         shared_->releases_in_flight.with([&](auto& v) {
           // The entry of another agent comes first, so the search has to look beyond the front of
           // the list.
           v.push_back(ReleaseInFlight{server_test::make_child("other"), release_outcome.subscribe()});
           v.push_back(ReleaseInFlight{server_test::make_child("a1"), release_outcome.subscribe()});
         });
       },
       [&] { shared_->releases_in_flight.with([](auto& v) { v.clear(); }); }},
      {"unconfirmed child",
       [&] { shared_->unconfirmed_releases.with([](auto& v) { v.push_back(server_test::make_child("a1")); }); },
       [&] { shared_->unconfirmed_releases.with([](auto& v) { v.clear(); }); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Claimed afresh in each round, since the round before ended by giving it back.
    ASSERT_EQ(claims().claim("a1"), Claim(owners::Held{}));
    c.enter();
    owner_release(*shared_, "a1");
    // Checks both sides: the registry still lists the claim, and the file lock behind it still
    // refuses the other engine.
    EXPECT_EQ(claims().held(), std::vector<std::string>{"a1"});
    EXPECT_TRUE(locked("a1"));
    EXPECT_TRUE(release_lines().empty());

    c.leave();
    owner_release(*shared_, "a1");
    EXPECT_TRUE(claims().held().empty());
    EXPECT_FALSE(locked("a1"));
    EXPECT_EQ(log_.events(), std::vector<std::string>{"INFO corrald.owner_release agent=a1"});
    // Nothing held any more: a second call changes nothing and says nothing.
    owner_release(*shared_, "a1");
    // `events()` left the log as it was, so a count of one covers both calls. `take()` also
    // empties it, which the next round's check for no release lines relies on.
    EXPECT_EQ(log_.take().size(), 1u);
  }
  // Giving a claim back ends the lock but leaves its file.
  EXPECT_TRUE(fs::exists(dir_.path() / "runtime" / "owners" / "a1.lock"));
}

TEST_F(OwnerReleaseTest, TheSweepGivesBackExactlyTheIdleClaims) {
  // Idle and busy agents alternate, so a sweep that stopped at the first claim it must keep would
  // miss `idle-2`.
  for (const char* agent : {"idle-1", "live", "idle-2", "pending"}) ASSERT_EQ(claims().claim(agent), Claim(owners::Held{}));
  runtime::Watch<bool> spawn_done{false};
  shared_->agents.with([](auto& m) { m["live"] = server_test::make_child("live"); });
  shared_->pending.with([&](auto& m) { m.emplace("pending", PendingSpawn{"/w", spawn_done.subscribe()}); });

  release_idle_owner_claims(*shared_);
  EXPECT_EQ(claims().held(), (std::vector<std::string>{"live", "pending"}));
  EXPECT_EQ(log_.events(), (std::vector<std::string>{"INFO corrald.owner_release agent=idle-1",
                                                     "INFO corrald.owner_release agent=idle-2"}));
  EXPECT_FALSE(locked("idle-1"));
  EXPECT_TRUE(locked("live"));
}

TEST_F(OwnerReleaseTest, TheReconcileThreadReleasesOnItsOwn) {
  ASSERT_EQ(claims().claim("a1"), Claim(owners::Held{}));
  // Holding the agent table keeps the thread inside its checks, where it can be seen.
  shared_->agents.with([&](auto&) {
    // The start call does not touch the agent table, so it returns although the table is held
    // here. The new thread takes its name first and then blocks on the table, which makes the name
    // visible for as long as this block lasts.
    start_owner_reconcile(*shared_, "a1");
    EXPECT_TRUE(eventually([] {
      const auto names = thread_names();
      return std::find(names.begin(), names.end(), "corrald-owner-r") != names.end();
    }));
  });
  // The claim is removed before the line is logged, so each is waited for separately.
  EXPECT_TRUE(eventually([&] { return claims().held().empty(); }));
  EXPECT_TRUE(eventually([&] { return release_lines().size() == 1; }));
  EXPECT_FALSE(locked("a1"));
}

TEST(OwnerReleaseWithoutClaims, EveryOperationReturnsAtOnce) {
  server_test::LogCapture log;
  auto shared = server_test::make_shared_state();
  owner_release(*shared, "a1");
  release_idle_owner_claims(*shared);
  start_owner_reconcile(*shared, "a1");
  const auto names = thread_names();
  // Without claims the call returns before creating a thread, so one look is enough and nothing
  // needs waiting for.
  EXPECT_EQ(std::find(names.begin(), names.end(), "corrald-owner-r"), names.end());
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace server
