// Baseline promotion: the agent's added and changed top-level baseline files
// come back into the project byte for byte, text or not; identical and
// deleted files do not;
// a link out of the clone is refused on both the diff and the copy, a link
// inside it is read through and recreated.
#include "agents-plugin/agents/threads/promotion/baseline.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents-plugin/agents/state/thread_gate/records.hpp"
#include "agents-plugin/clones/paths/fingerprints/fingerprint.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"
#include "agents-plugin/agents/threads/promotion/test_world.hpp"

namespace promotion_baseline_test {
namespace {

namespace fs = std::filesystem;
using testing_support::slurp;

const auto& spill = promotion_testing::put;

// The three folders, the clone's baseline (the fingerprints of what it was
// seeded with), and the baseline promotion's results as (rel, code).
struct World : promotion_testing::World {
  agents::clone::Fingerprints seeded;
  void seed(std::string_view rel, std::string_view text) { seeded.assign(rel, agents::clone::bytes_fingerprint(text)); }
  std::vector<std::pair<std::string, std::string>> run(const std::vector<std::string>& globs) const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : promotion::promote_baseline_to_project(project.string(), clone.string(), globs, seeded))
      out.emplace_back(r.rel, promotion_testing::code_of(r));
    return out;
  }
};

using Rows = std::vector<std::pair<std::string, std::string>>;

TEST(PromoteBaselineToProject, AddedAndChangedComeBackTheRestStays) {
  World w;
  spill(w.clone / ".env.local", "NEW=1\n");  // added by the agent
  spill(w.project / ".env", "A=1\n");
  w.seed(".env", "A=1\n");
  spill(w.clone / ".env", "A=2\n");  // changed
  spill(w.project / ".env.same", "S=1\n");
  spill(w.clone / ".env.same", "S=1\n");  // identical: no result
  spill(w.project / ".env.deleted", "D=1\n");  // deleted by the agent: stays
  spill(w.project / ".env.same-bytes", "\xff\xfe");
  spill(w.clone / ".env.same-bytes", "\xff\xfe");  // identical bytes, not text: no result
  spill(w.clone / "notes.txt", "n\n");  // matches no glob
  fs::create_directories(w.clone / ".env.d");  // folders are never candidates
  spill(w.clone / ".env.d/x", "x\n");
  fs::create_symlink(".env", w.clone / ".env.alias");  // links are no candidates by themselves
  EXPECT_EQ(w.run({".env*"}), (Rows{{".env", "ok"}, {".env.local", "ok"}}));
  EXPECT_EQ(slurp(w.project / ".env"), "A=2\n");
  EXPECT_EQ(slurp(w.project / ".env.local"), "NEW=1\n");
  EXPECT_EQ(slurp(w.project / ".env.deleted"), "D=1\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(w.project / ".env.alias")));
  EXPECT_FALSE(fs::exists(w.project / ".env.d"));

  // a glob's folder part is dropped; one ending in "/" matches nothing; an exact name only itself
  w.seed(".env.local", "NEW=1\n");  // as though the clone had been seeded with it
  spill(w.clone / ".env.local", "NEWER=1\n");
  spill(w.clone / "config.yml", "c: 1\n");
  EXPECT_EQ(w.run({"config/.env.l*"}), (Rows{{".env.local", "ok"}}));
  EXPECT_EQ(w.run({"config/", "config.ym"}), Rows{});
  EXPECT_EQ(w.run({"config.yml"}), (Rows{{"config.yml", "ok"}}));
  EXPECT_EQ(w.run({}), Rows{});
}

// Bytes are compared, not decoded text: a Latin-1 .env and a binary
// certificate the agent changed come back byte for byte; one it left as
// seeded, and one the person changed too, do not.
TEST(PromoteBaselineToProject, FilesThatAreNotUtf8ComeBackByteForByte) {
  World w;
  const std::string latin1_seed = "NAME=Jos\xe9\n", latin1_now = "NAME=Ren\xe9" "e\n";
  const std::string p12_seed("\x30\x82\x00\xff\xfe", 5), p12_now("\x30\x82\x01\x00\xff\xfe\x00", 7);
  spill(w.project / ".env", latin1_seed);
  w.seed(".env", latin1_seed);
  spill(w.clone / ".env", latin1_now);
  spill(w.project / "cert.p12", p12_seed);
  w.seed("cert.p12", p12_seed);
  spill(w.clone / "cert.p12", p12_now);
  spill(w.clone / ".env.new", "\xc0\xff");  // added, not text
  spill(w.project / ".env.kept", "K=\xe9\n");
  w.seed(".env.kept", "K=\xe9\n");
  spill(w.clone / ".env.kept", "K=\xe9\n");  // as seeded: no result
  spill(w.project / ".env.both", "B=\xe0\n");
  w.seed(".env.both", "B=\xe1\n");
  spill(w.clone / ".env.both", "B=\xe2\n");  // both changed: neither written over
  EXPECT_EQ(w.run({".env*", "cert.p12"}),
            (Rows{{".env", "ok"}, {".env.both", "collision"}, {".env.new", "ok"}, {"cert.p12", "ok"}}));
  EXPECT_EQ(slurp(w.project / ".env"), latin1_now);
  EXPECT_EQ(slurp(w.project / "cert.p12"), p12_now);
  EXPECT_EQ(slurp(w.project / ".env.new"), "\xc0\xff");
  EXPECT_EQ(slurp(w.project / ".env.kept"), "K=\xe9\n");
  EXPECT_EQ(slurp(w.project / ".env.both"), "B=\xe0\n");
}

TEST(PromoteBaselineToProject, LinksInTheCloneAreReadThroughOrRefused) {
  World w;
  const fs::path& outside = w.outside;
  spill(outside / "secret", "OUT=1\n");
  spill(w.project / ".env", "A=1\n");
  fs::create_symlink(outside / "secret", w.clone / ".env");  // leads out of the clone
  spill(w.project / ".env.prod", "P=1\n");
  w.seed(".env.prod", "P=1\n");
  spill(w.clone / "conf/prod.env", "P=2\n");
  fs::create_symlink("conf/prod.env", w.clone / ".env.prod");  // inside: read through, link recreated
  spill(w.project / ".env.same", "Q=1\n");
  spill(w.clone / "conf/same.env", "Q=1\n");
  fs::create_symlink("conf/same.env", w.clone / ".env.same");  // same text through the link: no result
  testing_support::LogCapture log;
  EXPECT_EQ(w.run({".env*"}), (Rows{{".env", "symlinkEscape"}, {".env.prod", "ok"}}));
  EXPECT_EQ(log.matching("WARN baseline.diff.refused rel=.env reason=symlinkEscape").size(), 1u);
  EXPECT_EQ(slurp(w.project / ".env"), "A=1\n");
  EXPECT_EQ(fs::read_symlink(w.project / ".env.prod"), "conf/prod.env");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(w.project / ".env.same")));
  EXPECT_FALSE(thread_gate::PromotionOutcome::from_results(
                   promotion::promote_baseline_to_project(w.project.string(), w.clone.string(), {".env*"}, w.seeded))
                   .complete);
}

// Only what the agent changed against its seeded copy comes back, and never
// over a project copy the person changed since: that file is a collision and
// both copies stay as they are.
TEST(PromoteBaselineToProject, TheCloneSideIsJudgedByItsSeedAndAProjectChangedSinceIsACollision) {
  struct Case {
    const char* what;
    std::optional<std::string> seeded;   // the clone's copy when it was made
    std::optional<std::string> project;  // the project's copy now
    std::string clone;                   // the clone's copy now
    std::string code;                    // "" when there is no result
    std::optional<std::string> after;    // the project's copy afterwards
  };
  const Case cases[] = {
      {"the agent changed it, the project did not", "A=1\n", "A=1\n", "A=2\n", "ok", "A=2\n"},
      {"both changed it", "A=1\n", "A=person\n", "A=agent\n", "collision", "A=person\n"},
      {"a stale seeded copy never replaces the person's edit", "A=1\n", "A=person\n", "A=1\n", "", "A=person\n"},
      {"both made the same change", "A=1\n", "A=2\n", "A=2\n", "", "A=2\n"},
      {"added by the agent", std::nullopt, std::nullopt, "N=1\n", "ok", "N=1\n"},
      {"no seed known and both differ", std::nullopt, "X=1\n", "Y=1\n", "collision", "X=1\n"},
      {"the person deleted it, the agent changed it", "A=1\n", std::nullopt, "A=2\n", "collision", std::nullopt},
  };
  for (const Case& c : cases) {
    World w;
    if (c.seeded) w.seed(".env", *c.seeded);
    if (c.project) spill(w.project / ".env", *c.project);
    spill(w.clone / ".env", c.clone);
    testing_support::LogCapture log;
    EXPECT_EQ(w.run({".env*"}), c.code.empty() ? Rows{} : (Rows{{".env", c.code}})) << c.what;
    if (c.after) {
      EXPECT_EQ(slurp(w.project / ".env"), *c.after) << c.what;
    } else {
      EXPECT_FALSE(fs::exists(w.project / ".env")) << c.what;
    }
    EXPECT_EQ(slurp(w.clone / ".env"), c.clone) << c.what;
    if (c.code == "collision") {
      EXPECT_EQ(log.matching("baseline.diff.refused rel=.env reason=collision").size(), 1u) << c.what;
    }
  }
}

}  // namespace
}  // namespace promotion_baseline_test
