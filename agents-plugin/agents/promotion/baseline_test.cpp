// Baseline promotion: the agent's added and changed top-level baseline files
// come back into the project; identical, deleted and non-UTF-8 files do not;
// a link out of the clone is refused on both the diff and the copy, a link
// inside it is read through and recreated.
#include "agents-plugin/agents/promotion/baseline.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "agents-plugin/agents/thread_gate/records.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"
#include "agents-plugin/agents/promotion/test_world.hpp"

namespace promotion_baseline_test {
namespace {

namespace fs = std::filesystem;
using testing_support::slurp;

const auto& spill = promotion_testing::put;

// The three folders, and the baseline promotion's results as (rel, code).
struct World : promotion_testing::World {
  std::vector<std::pair<std::string, std::string>> run(const std::vector<std::string>& globs) const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : promotion::promote_baseline_to_project(project.string(), clone.string(), globs))
      out.emplace_back(r.rel, promotion_testing::code_of(r));
    return out;
  }
};

using Rows = std::vector<std::pair<std::string, std::string>>;

TEST(PromoteBaselineToProject, AddedAndChangedComeBackTheRestStays) {
  World w;
  spill(w.clone / ".env.local", "NEW=1\n");  // added by the agent
  spill(w.project / ".env", "A=1\n");
  spill(w.clone / ".env", "A=2\n");  // changed
  spill(w.project / ".env.same", "S=1\n");
  spill(w.clone / ".env.same", "S=1\n");  // identical: no result
  spill(w.project / ".env.deleted", "D=1\n");  // deleted by the agent: stays
  spill(w.project / ".env.bin", "\xff\xfe");
  spill(w.clone / ".env.bin", "\xff\xff");  // not UTF-8 on either side: never promoted
  spill(w.clone / "notes.txt", "n\n");  // matches no glob
  fs::create_directories(w.clone / ".env.d");  // folders are never candidates
  spill(w.clone / ".env.d/x", "x\n");
  fs::create_symlink(".env", w.clone / ".env.alias");  // links are no candidates by themselves
  EXPECT_EQ(w.run({".env*"}), (Rows{{".env", "ok"}, {".env.local", "ok"}}));
  EXPECT_EQ(slurp(w.project / ".env"), "A=2\n");
  EXPECT_EQ(slurp(w.project / ".env.local"), "NEW=1\n");
  EXPECT_EQ(slurp(w.project / ".env.deleted"), "D=1\n");
  EXPECT_EQ(slurp(w.project / ".env.bin"), "\xff\xfe");
  EXPECT_FALSE(fs::exists(fs::symlink_status(w.project / ".env.alias")));
  EXPECT_FALSE(fs::exists(w.project / ".env.d"));

  // a glob's folder part is dropped; one ending in "/" matches nothing; an exact name only itself
  spill(w.clone / ".env.local", "NEWER=1\n");
  spill(w.clone / "config.yml", "c: 1\n");
  EXPECT_EQ(w.run({"config/.env.l*"}), (Rows{{".env.local", "ok"}}));
  EXPECT_EQ(w.run({"config/", "config.ym"}), Rows{});
  EXPECT_EQ(w.run({"config.yml"}), (Rows{{"config.yml", "ok"}}));
  EXPECT_EQ(w.run({}), Rows{});
}

TEST(PromoteBaselineToProject, LinksInTheCloneAreReadThroughOrRefused) {
  World w;
  const fs::path& outside = w.outside;
  spill(outside / "secret", "OUT=1\n");
  spill(w.project / ".env", "A=1\n");
  fs::create_symlink(outside / "secret", w.clone / ".env");  // leads out of the clone
  spill(w.project / ".env.prod", "P=1\n");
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
                   promotion::promote_baseline_to_project(w.project.string(), w.clone.string(), {".env*"}))
                   .complete);
}

}  // namespace
}  // namespace promotion_baseline_test
