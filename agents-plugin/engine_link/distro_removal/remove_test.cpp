// Removal against the wsl.exe stand-in: the refusals, a distribution already
// gone, an interrupted install, the unregister failure with its undo, and the
// workspace brought home from the engine's store inside the distribution.
#include "agents-plugin/engine_link/distro_removal/remove.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "agents-plugin/engine_link/keeper/task.hpp"
#include "agents-plugin/engine_link/uninstall/cleanup.hpp"
#include "agents-plugin/hosts_and_terminals/distro/standin.hpp"
#include "agents-plugin/workspace_store/distro_home/bring_home.hpp"
#include "agents-plugin/engine_link/distro_removal/engine_store_fixture.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/temp_dir.hpp"

namespace remove_test {

namespace {

namespace fs = std::filesystem;
using distro_test::CountingRunner;
using distro_test::Standin;
using store::rehome::Kept;

const std::string kRecord = distro::record_json({1, 2, "2", 5, "Ubuntu-24.04"});

// Read in binary so that comparisons are byte for byte. A file that cannot be opened yields an
// empty string.
std::string text_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Counts the calls instead of touching a scheduled task, which shows whether a refusal came before
// or after the keeper's step.
struct Keeper final : distro::RemovalKeeper {
  int removed = 0;
  void remove_task() override { ++removed; }
};

// The hand-back of a test: what it answers, and how often it was asked.
struct HandBack {
  // The default is a success with nothing moved, so the undo has no part in a test unless it sets
  // another answer.
  std::expected<std::optional<Kept>, std::string> answer = std::optional<Kept>{};
  std::vector<std::string> names;
  // The returned function holds a pointer to this object, which must therefore outlive it; a later
  // change to the answer is seen by the next call.
  distro::HandBack fn() {
    return [this](std::string_view name) {
      names.emplace_back(name);
      return answer;
    };
  }
};

// Folds both results into one string, the state on success ("absent") or the refusal's code, so
// that a single comparison covers either.
std::string outcome(const std::expected<distro::DistroStatus, distro::DistroRefusal>& r) {
  return r ? r->state : r.error().code;
}

TEST(DistroRemove, ConfirmationMustMatchByteForByteBeforeAnyCall) {
  Standin s(VANTORY_WSL_STANDIN);
  s.seed("Vantory", kRecord);
  CountingRunner runner(s.runner());
  Keeper keeper;
  HandBack back;
  // Covers a difference in case, a trailing space and an empty confirmation; none of them is
  // trimmed or folded into a match.
  for (const char* confirm : {"vantory", "Vantory ", "", "VANTORY"})
    EXPECT_EQ(outcome(distro::remove_for(runner, s.env(), confirm, keeper, back.fn())), "confirmMismatch") << confirm;
  EXPECT_TRUE(runner.calls().empty());
  EXPECT_EQ(keeper.removed, 0);
  EXPECT_TRUE(back.names.empty());
  auto env = s.env();
  env.platform = distro::Platform::Linux;
  EXPECT_EQ(outcome(distro::remove_for(runner, env, "Vantory", keeper, back.fn())), "wslMissing");
  // The platform is still Linux here, so getting "overrideRefused" and not "wslMissing" shows that
  // the name is checked before the platform.
  env.name = distro::DistroName::refused();
  EXPECT_EQ(outcome(distro::remove_for(runner, env, "Vantory", keeper, back.fn())), "overrideRefused");
  EXPECT_TRUE(runner.calls().empty());
}

TEST(DistroRemove, NoInstalledDistributionsInUtf16StillHandsBackAndClearsTheLocalFiles) {
  Standin s(VANTORY_WSL_STANDIN);  // nothing listed: -l -q fails, saying so in UTF-16
  const auto env = s.env();
  fs::create_directories(distro::install_location(env, "Vantory"));
  // A file inside the install location shows that the directory is removed with its contents, not
  // just when empty.
  Standin::write(distro::install_location(env, "Vantory") / "ext4.vhdx", "x");
  Standin::write(distro::creation_marker(s.base(), "Vantory"), "1\n");
  Standin::write(distro::lock_file(env), "");
  testing_support::LogCapture log;
  auto runner = s.runner();
  Keeper keeper;
  HandBack back;
  EXPECT_EQ(distro::remove_for(*runner, env, "Vantory", keeper, back.fn()), distro::report("absent", "Vantory"));
  EXPECT_EQ(keeper.removed, 1);
  // The hand-back is asked once, by name, although no such distribution is listed.
  EXPECT_EQ(back.names, (std::vector<std::string>{"Vantory"}));
  EXPECT_FALSE(fs::exists(distro::install_location(env, "Vantory")));
  EXPECT_FALSE(fs::exists(distro::creation_marker(s.base(), "Vantory")));
  // The lock file is not part of what a removal clears and has to survive it.
  EXPECT_TRUE(fs::exists(distro::lock_file(env)));
  EXPECT_EQ(s.calls().find("--unregister"), std::string::npos);
  EXPECT_EQ(log.matching("INFO distro.removed distro=Vantory").size(), 1u);
}

TEST(DistroRemove, RefusalsOfTheListingAndOfAForeignDistribution) {
  struct Case {
    const char* name;
    std::function<void(const Standin&)> setup;
    std::string code;
    // How often the keeper must have been called by the time of the refusal: 0 for those found by
    // the checks, 1 once the removal has begun to change things.
    int keeper_calls;
  };
  const std::vector<Case> cases = {
      {"reboot pending", [](const Standin& s) { s.seed("Vantory", kRecord); s.status_says("Please reboot.\n"); },
       "wslUnavailable", 0},
      {"listing fails for another reason", [](const Standin& s) { s.seed("Vantory", kRecord); s.fail("list"); },
       "wslUnavailable", 0},
      {"foreign", [](const Standin& s) { s.seed("Vantory"); }, "foreignDistro", 0},
      {"unregister fails, nothing kept", [](const Standin& s) { s.seed("Vantory", kRecord); s.fail("unregister"); },
       "unregisterFailed", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Standin s(VANTORY_WSL_STANDIN);
    c.setup(s);
    auto runner = s.runner();
    Keeper keeper;
    HandBack back;
    EXPECT_EQ(outcome(distro::remove_for(*runner, s.env(), "Vantory", keeper, back.fn())), c.code);
    EXPECT_EQ(keeper.removed, c.keeper_calls);
    // Whichever return was taken, the removal count must be back at zero.
    EXPECT_EQ(keeper::task::removals_in_progress(), 0u);
  }
}

TEST(DistroRemove, AnInterruptedInstallIsRemoved) {
  Standin s(VANTORY_WSL_STANDIN);
  s.seed("Vantory");  // no record
  fs::create_directories(distro::wsl_dir(s.env()));
  // With no record inside, this marker alone tells the distribution from a foreign one; the
  // "foreign" case above differs in lacking it.
  Standin::write(distro::creation_marker(s.base(), "Vantory"), "provision\n");
  auto runner = s.runner();
  Keeper keeper;
  HandBack back;
  EXPECT_EQ(outcome(distro::remove_for(*runner, s.env(), "Vantory", keeper, back.fn())), "absent");
  EXPECT_FALSE(fs::exists(s.root("Vantory")));
  EXPECT_TRUE(distro::installed(*runner).empty());
  EXPECT_FALSE(fs::exists(distro::creation_marker(s.base(), "Vantory")));
}

TEST(DistroRemove, AFailedHandBackRemovesNothing) {
  Standin s(VANTORY_WSL_STANDIN);
  s.seed("Vantory", kRecord);
  auto runner = s.runner();
  Keeper keeper;
  HandBack back;
  // An error from the hand-back must stop the removal before unregistering, since the workspace
  // would otherwise be lost with the distribution.
  back.answer = std::unexpected(std::string("disk full"));
  EXPECT_EQ(outcome(distro::remove_for(*runner, s.env(), "Vantory", keeper, back.fn())), "catalogNotHome");
  EXPECT_TRUE(fs::exists(s.root("Vantory")));
  EXPECT_EQ(s.calls().find("--unregister"), std::string::npos);
}

TEST(DistroRemove, AFailedUnregisterUndoesAKeptHandBack) {
  // The undo is called in both rounds; its own result decides between the two refusal codes.
  for (const bool undo_fails : {false, true}) {
    SCOPED_TRACE(undo_fails);
    Standin s(VANTORY_WSL_STANDIN);
    s.seed("Vantory", kRecord);
    s.fail("unregister");
    auto runner = s.runner();
    Keeper keeper;
    HandBack back;
    // A filled optional says that something was moved, which is what makes the undo run once
    // unregistering fails.
    back.answer = std::optional<Kept>(Kept{s.base() / "agents.json", "agents.kept.json"});
    std::vector<std::string> undone;
    const distro::UndoHandBack undo = [&](const Kept& kept) -> std::expected<void, std::string> {
      undone.push_back(kept.name);
      if (undo_fails) return std::unexpected(std::string("the kept stamped copy is unreadable"));
      return {};
    };
    // Raises the count to 1 on its own. The call below takes it to 2 and back to 1, and the end of
    // the block brings it to 0, so a removal must lower the count by its own share and not reset
    // it.
    keeper::task::begin_removal();  // another removal running meanwhile
    {
      keeper::task::RemovalGuard other;
      EXPECT_EQ(outcome(distro::remove_for(*runner, s.env(), "Vantory", keeper, back.fn(), undo)),
                undo_fails ? "unregisterFailedCatalogHome" : "unregisterFailed");
      EXPECT_EQ(keeper::task::removals_in_progress(), 1u);
    }
    EXPECT_EQ(keeper::task::removals_in_progress(), 0u);
    // Exactly one undo, given the very value the hand-back returned.
    EXPECT_EQ(undone, (std::vector<std::string>{"agents.kept.json"}));
    EXPECT_TRUE(fs::exists(s.root("Vantory")));
  }
}

// ---- the workspace brought home from the engine's store ------------------------------

struct EngineWorld {
  // Declaration order matters: the workspace path is built from the temporary directory, so that
  // member has to come first.
  Standin s{VANTORY_WSL_STANDIN};
  testing_support::TempDir data{"distro-remove-data"};
  fs::path workspace = data.path() / "agents.json";
  std::string stamped;
  std::string exported;

  EngineWorld() {
    // The user "dev" must be the one passed to put_engine_store below, which writes the store
    // under that user's home.
    s.seed("Vantory", kRecord, "dev");
    const auto store = distro_test::put_engine_store(s, "Vantory", "dev", workspace);
    stamped = store.stamped;
    exported = store.exported;
  }
};

TEST(DistroRemove, BringHomeIfResolvedBringsTheEnginesWorkspaceOrWritesNothing) {
  EngineWorld w;
  auto runner = w.s.runner();
  distro_home::RunnerShell shell(*runner, "Vantory");
  // A missing location and an empty path are refused alike, and the comparison after them shows
  // that the workspace file was left as it was.
  EXPECT_EQ(distro_home::bring_home_if_resolved(std::nullopt, shell).error(), "workspaceUnresolved");
  EXPECT_EQ(distro_home::bring_home_if_resolved(fs::path(), shell).error(), "workspaceUnresolved");
  EXPECT_EQ(text_of(w.workspace), w.stamped);

  auto kept = distro_home::bring_home_if_resolved(w.workspace, shell);
  ASSERT_TRUE(kept) << kept.error();
  ASSERT_TRUE(*kept);
  EXPECT_EQ(text_of(w.workspace), w.exported);
  // The stamped text is kept under another name beside the workspace file, which is what an undo
  // can restore from.
  EXPECT_EQ(text_of(w.data.path() / (*kept)->name), w.stamped);
}

TEST(DistroRemove, TheUninstallRemovesTheDistributionWithTheWorkspaceHome) {
  EngineWorld w;
  testing_support::LogCapture log;
  auto runner = w.s.runner();
  Keeper keeper;
  uninstall::SystemCleanup cleanup(std::string("Vantory"), w.workspace);
  // Goes through the real bring-home and the real removal; only wsl.exe and the keeper are
  // replaced.
  ASSERT_TRUE(cleanup.remove_distro_through(*runner, w.s.env(), keeper));
  EXPECT_EQ(text_of(w.workspace), w.exported);
  EXPECT_FALSE(fs::exists(w.s.root("Vantory")));
  EXPECT_EQ(keeper.removed, 1);

  // A failed unregister puts the stamped file back.
  EngineWorld again;
  again.s.fail("unregister");
  auto runner2 = again.s.runner();
  uninstall::SystemCleanup cleanup2(std::string("Vantory"), again.workspace);
  // The code is "unregisterFailed" and not "unregisterFailedCatalogHome", so the undo succeeded,
  // as the file's contents confirm next.
  EXPECT_EQ(cleanup2.remove_distro_through(*runner2, again.s.env(), keeper).error(), "unregisterFailed");
  EXPECT_EQ(text_of(again.workspace), again.stamped);

  // Without the workspace's location nothing is removed.
  EngineWorld unknown;
  auto runner3 = unknown.s.runner();
  uninstall::SystemCleanup cleanup3(std::string("Vantory"), std::nullopt);
  // The unresolved location makes the hand-back fail, and the removal reports that as
  // "catalogNotHome" before it unregisters anything.
  EXPECT_EQ(cleanup3.remove_distro_through(*runner3, unknown.s.env(), keeper).error(), "catalogNotHome");
  EXPECT_TRUE(fs::exists(unknown.s.root("Vantory")));

  // Here, with the real runner: not on Windows.
  EXPECT_EQ(uninstall::SystemCleanup(std::string("Vantory"), w.workspace).remove_distro().error(), "wslMissing");
}

}  // namespace

}  // namespace remove_test
