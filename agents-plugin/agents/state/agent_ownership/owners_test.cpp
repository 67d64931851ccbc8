/*
 * Runs the owner registry against real lock files under temporary directories and compares what a
 * decision returned with the three traces it leaves: the registry's own answers, the file's text
 * and lock, and the log lines. Competing holders are set up with flock on the same path, and a
 * shell command probes whether a lock is free. Each test builds its own fixture, so no claim
 * passes from one to the next. The lease test pins through the registry and then lists the ids in
 * the lease by hand, because the lease only gives back what it is told about.
 */
#include "agents-plugin/agents/state/agent_ownership/owners.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine/enginelog/log_capture.hpp"
#include "kit/dirs.hpp"
#include "testing/files.hpp"
#include "testing/flock_holder.hpp"
#include "testing/own_home.hpp"
#include "testing/shell.hpp"
#include "testing/temp_dir.hpp"

namespace owners_test {

namespace fs = std::filesystem;
using agent_ownership::Claim;
using agent_ownership::ClaimMode;
using agent_ownership::Claimed;
using agent_ownership::ClaimOutcome;
using agent_ownership::Owners;
using agent_ownership::OwnershipLease;
using agent_ownership::Refused;
using agent_ownership::Unavailable;
using testing_support::sh_ok;
using testing_support::sh_quote;
using testing_support::slurp;
using testing_support::spill;

// Whether another process can take the file's lock now.
bool free_elsewhere(const fs::path& file) { return sh_ok("flock -n " + sh_quote(file) + " true"); }

// Reduces an outcome to its error text, so that one comparison covers both the kind of outcome and
// the holder; none means claimed.
std::optional<std::string> error_of(const ClaimOutcome& outcome) { return agent_ownership::claim_outcome_error(outcome); }

// Member order matters: `dir` is computed from `root`, and `owners` comes last so that it is
// destroyed first. Claims still open at the end of a test are then dropped while the log capture
// and the temporary directory exist.
struct Fixture {
  testing_support::OwnHome home;
  testing_support::TempDir root;
  // Only a path at this point. A test that writes a lock file before the first decision has to
  // create the directory itself; otherwise the decision makes it.
  fs::path dir = root.path() / "runtime" / "owners";
  testing_support::LogCapture log;
  Owners owners;
  fs::path file(std::string_view agent) const { return dir / (std::string(agent) + ".lock"); }
};

TEST(Owners, StaleFileOfAnExitedInstanceIsClaimedRewrittenAndHeldOnce) {
  Fixture f;
  // claim() resolves the directory from the application handle, not from the fixture's `dir`, so
  // the expected path is derived from the same data directory.
  const auto data = kit::data_dir_path(kit::AppHandle{});
  ASSERT_TRUE(data);
  const fs::path file = *data / "runtime" / "owners" / "a1.lock";
  fs::create_directories(file.parent_path());
  // The old text is longer than the new one and begins with the same word. A rewrite that did not
  // cut the file would leave the second line behind, which the exact comparison below would show.
  spill(file, "Vantory\nleft over by an instance that exited\n");

  EXPECT_EQ(f.owners.claim(kit::AppHandle{}, "a1"), ClaimOutcome(Claimed{}));
  EXPECT_EQ(slurp(file), "Vantory");
  EXPECT_FALSE(free_elsewhere(file));
  EXPECT_TRUE(f.owners.holds_file("a1"));
  // Counts every ownership line first, so the match on the next line is known to be the only one
  // written.
  EXPECT_EQ(f.log.matching("agent.owner").size(), 1u);
  EXPECT_EQ(f.log.matching("INFO agent.owner claimed agent=a1 by=stable").size(), 1u);

  // A second decision takes the held claim at once: no line, no file access.
  fs::remove(file);
  // The claim still has the removed file open, so it stays valid. If the decision went back to the
  // path it would create the file again, which is what the next check looks for.
  EXPECT_EQ(f.owners.decide_claim(file.parent_path(), "a1", ClaimMode::Own), ClaimOutcome(Claimed{}));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(f.log.matching("agent.owner").size(), 1u);

  EXPECT_TRUE(f.owners.release("a1"));
  EXPECT_EQ(f.log.matching("INFO agent.owner released agent=a1").size(), 1u);
  EXPECT_FALSE(f.owners.holds("a1"));
}

TEST(Owners, AFileHeldByAnotherProcessIsRefusedUnlessTheEngineLabelMatches) {
  // `line` is a part of the log line that must occur once; `label` is what the local engine is
  // said to write into its files.
  struct Case {
    std::string name;
    std::string content;
    std::optional<std::string> label;
    std::optional<std::string> error;  // none: claimed (delegated)
    std::string line;
  };
  // The rows cover the text comparison: the trailing newline of the engine's text is trimmed
  // before it is compared, and white space alone counts as no holder even with a label set. The
  // label must match in full, so another engine's suffix is a refusal. In the log a space inside
  // the holder is written as an escape, which keeps the field in one piece.
  const std::vector<Case> cases = {
      {"another instance", "Vantory", std::nullopt, "agentOwnedElsewhere:Vantory", "refused agent=a held_by=Vantory"},
      {"wrote nothing", "", std::nullopt, "agentOwnedElsewhere", "refused agent=a held_by=unknown"},
      {"only white space", " \n\t", "Vantory engine (channels)", "agentOwnedElsewhere", "held_by=unknown"},
      {"the engine", "Vantory engine (channels)\n", "Vantory engine (channels)", std::nullopt,
       "INFO agent.owner delegated agent=a to=engine"},
      {"label not set yet", "Vantory engine (channels)", std::nullopt, "agentOwnedElsewhere:Vantory engine (channels)",
       "held_by=Vantory\\u{20}engine\\u{20}(channels)"},
      {"another engine", "Vantory engine (dev-4317)", "Vantory engine (channels)",
       "agentOwnedElsewhere:Vantory engine (dev-4317)", "refused agent=a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.owners.set_engine_label(c.label);
    fs::create_directories(f.dir);
    spill(f.file("a"), c.content);
    // Taken after the text is written and before the decision, and kept until the end of the row,
    // so the decision meets a locked file.
    testing_support::FlockHolder holder(f.file("a"));
    ASSERT_TRUE(holder.held());

    const ClaimOutcome outcome = f.owners.decide_claim(f.dir, "a", ClaimMode::Own);
    EXPECT_EQ(error_of(outcome), c.error);
    // A matching label is the one case that leaves a claim, and that claim is delegated: the file
    // check below is false for every row.
    EXPECT_EQ(f.owners.holds("a"), !c.error.has_value());
    EXPECT_FALSE(f.owners.holds_file("a"));
    EXPECT_EQ(slurp(f.file("a")), c.content);  // a held file is only read
    EXPECT_EQ(f.log.matching(c.line).size(), 1u);
  }
}

TEST(Owners, EngineModeDelegatesAFreeLockKeepStaysDelegatedOwnTakesIt) {
  Fixture f;
  // The directory does not exist yet; the decision creates it even though the lock is not kept.
  EXPECT_EQ(f.owners.decide_claim(f.dir, "a", ClaimMode::Engine), ClaimOutcome(Claimed{}));
  EXPECT_EQ(f.log.matching("INFO agent.owner delegated agent=a to=engine reason=free").size(), 1u);
  EXPECT_TRUE(f.owners.holds("a"));
  EXPECT_FALSE(f.owners.holds_file("a"));
  EXPECT_TRUE(free_elsewhere(f.file("a")));
  // This pin is here to be found again after the claim changes from delegated to held.
  ASSERT_TRUE(f.owners.pin("a"));

  EXPECT_EQ(f.owners.decide_claim(f.dir, "a", ClaimMode::Keep), ClaimOutcome(Claimed{}));
  EXPECT_FALSE(f.owners.holds_file("a"));
  EXPECT_TRUE(free_elsewhere(f.file("a")));

  // Own upgrades the existing claim in place by giving it the locked file. Replacing the claim
  // would lose its pin and log a release, and both are checked below.
  EXPECT_EQ(f.owners.decide_claim(f.dir, "a", ClaimMode::Own), ClaimOutcome(Claimed{}));
  EXPECT_TRUE(f.owners.holds_file("a"));
  EXPECT_FALSE(free_elsewhere(f.file("a")));
  EXPECT_EQ(slurp(f.file("a")), "Vantory");
  EXPECT_EQ(f.owners.pins("a"), 1u);  // the delegated claim's pins move with it
  // Still one line after Keep: confirming a delegated claim is not logged again.
  EXPECT_EQ(f.log.matching("delegated").size(), 1u);
  EXPECT_EQ(f.log.matching("released").size(), 0u);

  // Keep on a held claim: claimed at once.
  EXPECT_EQ(f.owners.decide_claim(f.dir, "a", ClaimMode::Keep), ClaimOutcome(Claimed{}));
  // Keep without any claim is Own.
  EXPECT_EQ(f.owners.decide_claim(f.dir, "b", ClaimMode::Keep), ClaimOutcome(Claimed{}));
  EXPECT_TRUE(f.owners.holds_file("b"));
}

TEST(Owners, ARefusalDropsADelegatedClaimWithoutPinsOnly) {
  Fixture f;
  ASSERT_EQ(f.owners.decide_claim(f.dir, "a", ClaimMode::Engine), ClaimOutcome(Claimed{}));
  ASSERT_EQ(f.owners.decide_claim(f.dir, "b", ClaimMode::Engine), ClaimOutcome(Claimed{}));
  ASSERT_TRUE(f.owners.pin("b"));
  // The directory exists by now because the Engine decisions made it, and both files are free
  // because a delegated claim holds no lock.
  spill(f.file("a"), "Vantory");
  spill(f.file("b"), "Vantory");
  testing_support::FlockHolder a(f.file("a"));
  testing_support::FlockHolder b(f.file("b"));
  ASSERT_TRUE(a.held() && b.held());

  // Keep on a delegated claim looks at the lock again, so a holder that came later is noticed.
  EXPECT_EQ(error_of(f.owners.decide_claim(f.dir, "a", ClaimMode::Keep)), "agentOwnedElsewhere:Vantory");
  EXPECT_EQ(error_of(f.owners.decide_claim(f.dir, "b", ClaimMode::Keep)), "agentOwnedElsewhere:Vantory");
  EXPECT_FALSE(f.owners.holds("a"));
  // The refusal is reported for both agents, but the pin on b shows an operation still relies on
  // the claim, so the entry stays.
  EXPECT_TRUE(f.owners.holds("b"));
  EXPECT_EQ(f.log.matching("released agent=a").size(), 1u);
  EXPECT_EQ(f.log.matching("released agent=b").size(), 0u);
}

TEST(Owners, NoDirectoryNoFileAndNoLockAreUnavailable) {
  Fixture f;
  // A file where the owners directory would be.
  fs::create_directories(f.dir.parent_path());
  // A plain file at the directory's path makes creating the directory fail, so the decision ends
  // before any lock file is opened.
  spill(f.dir, "in the way");
  EXPECT_EQ(error_of(f.owners.decide_claim(f.dir, "a", ClaimMode::Own)), "ownershipUnavailable");
  EXPECT_EQ(f.log.matching("WARN agent.owner claim_unavailable agent=a reason=no-path kind=NotADirectory").size(), 1u);

  // The directory could not be resolved: a text, no kind.
  EXPECT_EQ(f.owners.decide_claim(std::unexpected("resolve data dir"), "a", ClaimMode::Engine),
            ClaimOutcome(Unavailable{}));
  EXPECT_EQ(f.log.matching("claim_unavailable agent=a reason=no-path kind=unknown").size(), 1u);

  // A directory at the lock file's name; a link there is not followed.
  const fs::path dir = f.root.path() / "owners";
  // Opening d.lock for the claim fails because it is a directory. l.lock points at a file outside,
  // whose text must survive: following the link would lock and rewrite it.
  fs::create_directories(dir / "d.lock");
  const fs::path outside = f.root.path() / "outside";
  spill(outside, "keep me");
  fs::create_symlink(outside, dir / "l.lock");
  EXPECT_EQ(f.owners.decide_claim(dir, "d", ClaimMode::Own), ClaimOutcome(Unavailable{}));
  EXPECT_EQ(f.owners.decide_claim(dir, "l", ClaimMode::Own), ClaimOutcome(Unavailable{}));
  EXPECT_EQ(slurp(outside), "keep me");
  EXPECT_EQ(f.log.matching("agent=d reason=open kind=").size(), 1u);
  EXPECT_EQ(f.log.matching("agent=l reason=open kind=FilesystemLoop").size(), 1u);
  EXPECT_FALSE(f.owners.holds("d") || f.owners.holds("l"));
}

TEST(Owners, IdsThatCouldLeaveTheDirectoryAreRefusedBeforeAnyFileAccess) {
  Fixture f;
  // What a path built from each id would reach.
  fs::create_directories(f.dir.parent_path());
  // From runtime/owners the id ../x leads to runtime/x.lock, so this file is the one a missing
  // check would overwrite.
  spill(f.dir.parent_path() / "x.lock", "outside");
  // The id with a NUL needs its length given, since a string built from the bare literal would
  // stop after the first letter.
  const std::vector<std::string> ids = {"../x", "a/b", "..", std::string("a\0b", 3), "", ".", "a\\b"};
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    for (const ClaimMode mode : {ClaimMode::Own, ClaimMode::Engine, ClaimMode::Keep}) {
      EXPECT_EQ(error_of(f.owners.decide_claim(f.dir, id, mode)), "ownershipUnavailable");
    }
    EXPECT_FALSE(f.owners.holds(id));
  }
  // One line for each id in each mode: 7 ids times 3 modes gives 21.
  EXPECT_EQ(f.log.matching("reason=open kind=InvalidInput").size(), ids.size() * 3);
  EXPECT_EQ(f.log.matching("agent=a\\u{0}b reason=open").size(), 3u);  // the NUL cannot end the line's field
  EXPECT_FALSE(fs::exists(f.dir));  // not even the directory was made
  EXPECT_EQ(slurp(f.dir.parent_path() / "x.lock"), "outside");
}

TEST(Owners, PinsSaturateAndStopAtZero) {
  {
    // Starts at 4294967295, where a plain increment would wrap to 0 and make a heavily pinned
    // claim look unpinned. The block closes before the fixture starts its log capture, so the
    // release lines of these two claims stay out of it.
    Claim at_max("a", -1, std::numeric_limits<std::uint32_t>::max());
    at_max.pin();
    EXPECT_EQ(at_max.pins(), std::numeric_limits<std::uint32_t>::max());
    Claim at_zero("b", -1);
    at_zero.unpin();
    EXPECT_EQ(at_zero.pins(), 0u);
  }
  Fixture f;
  EXPECT_FALSE(f.owners.pin("a"));
  EXPECT_FALSE(f.owners.unpin_release("a"));
  EXPECT_FALSE(f.owners.release("a"));
  ASSERT_EQ(f.owners.decide_claim(f.dir, "a", ClaimMode::Own), ClaimOutcome(Claimed{}));
  // A surplus unpin leaves the count at 0 and the claim in place.
  f.owners.unpin("a");
  EXPECT_EQ(f.owners.pins("a"), 0u);
  ASSERT_TRUE(f.owners.pin("a"));
  ASSERT_TRUE(f.owners.pin("a"));
  EXPECT_FALSE(f.owners.release("a"));  // pinned: kept
  // The count goes from 2 to 1 here, so the answer is false; the second call finds 1, drops the
  // claim and answers true.
  EXPECT_FALSE(f.owners.unpin_release("a"));
  EXPECT_EQ(f.owners.pins("a"), 1u);
  EXPECT_TRUE(f.owners.unpin_release("a"));
  EXPECT_FALSE(f.owners.holds("a"));
  EXPECT_TRUE(free_elsewhere(f.file("a")));  // the lock went with the claim
}

TEST(Owners, LeasesGiveBackWhatTheirOperationTook) {
  Fixture f;
  ASSERT_EQ(f.owners.decide_claim(f.dir, "old", ClaimMode::Own), ClaimOutcome(Claimed{}));
  ASSERT_EQ(f.owners.decide_claim(f.dir, "new", ClaimMode::Own), ClaimOutcome(Claimed{}));

  // closed: the last pin releases the claim, with a line of its own.
  {
    OwnershipLease lease(f.owners);
    ASSERT_TRUE(f.owners.pin("new"));
    lease.pinned.push_back("new");
    lease.claimed.push_back("new");
    // The pin taken for the lease is what blocks this release.
    EXPECT_FALSE(f.owners.release("new"));
    std::move(lease).closed();
  }
  EXPECT_FALSE(f.owners.holds("new"));
  // Two lines match because dropping the claim logs one and the lease adds its own with the
  // reason; the next check picks out the second.
  EXPECT_EQ(f.log.matching("released agent=new").size(), 2u);
  EXPECT_EQ(f.log.matching("INFO agent.owner released agent=new reason=closed").size(), 1u);

  // refused: a claim held before the operation is only unpinned ...
  {
    OwnershipLease lease(f.owners);
    ASSERT_TRUE(f.owners.pin("old"));
    // Left out of `claimed`, which is how the lease knows that the claim existed before the
    // operation.
    lease.pinned.push_back("old");
    std::move(lease).refused();
  }
  EXPECT_TRUE(f.owners.holds_file("old"));
  EXPECT_EQ(f.owners.pins("old"), 0u);

  // ... one it made is given back, pinned or not.
  ASSERT_EQ(f.owners.decide_claim(f.dir, "p", ClaimMode::Own), ClaimOutcome(Claimed{}));
  ASSERT_EQ(f.owners.decide_claim(f.dir, "q", ClaimMode::Own), ClaimOutcome(Claimed{}));
  {
    OwnershipLease lease(f.owners);
    ASSERT_TRUE(f.owners.pin("p"));
    lease.pinned.push_back("p");
    // q is claimed but never pinned. It is released all the same, but without the reason line,
    // which is written only when a last pin went.
    lease.claimed = {"p", "q"};
    std::move(lease).refused();
  }
  EXPECT_FALSE(f.owners.holds("p") || f.owners.holds("q"));
  EXPECT_EQ(f.log.matching("released agent=p reason=refused").size(), 1u);
  EXPECT_EQ(f.log.matching("released agent=q reason=").size(), 0u);

  // Dropped unconsumed: its pins go back, the claims stay.
  {
    // Neither ending is called, so the destructor takes the pin from 1 back to 0 when the block
    // closes.
    OwnershipLease lease(f.owners);
    ASSERT_TRUE(f.owners.pin("old"));
    lease.pinned.push_back("old");
  }
  EXPECT_EQ(f.owners.pins("old"), 0u);
  EXPECT_TRUE(f.owners.holds_file("old"));
}

}  // namespace owners_test
