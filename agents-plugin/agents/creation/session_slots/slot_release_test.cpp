/*
 * Checks what becomes of a reserved port slot when its guard is dropped, moved or disarmed, mostly
 * against a real store in a home of its own. A fixture first saves a small workspace to
 * agents.json; the guard then ends in a nested block, by a reset or by disarming, so its effect is
 * complete before the checks run. Results are read from the in-flight claim, the captured log, the
 * file on disk and the in-memory workspace, since a release touches all four. One test swaps the
 * store for a counting action.
 */
#include "agents-plugin/agents/creation/session_slots/slot_release.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/workspace_codec/codec.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/own_home.hpp"

namespace slot_release_test {

namespace {

namespace fs = std::filesystem;
using testing_support::EnvGuard;

workspace::Agent sr_agent(std::string id, std::optional<std::uint32_t> slot, std::optional<std::string> prep,
                          bool locked = false) {
  // The label is copied from `a.id`, not from the parameter, which has been moved from by then.
  workspace::Agent a;
  a.id = std::move(id);
  a.label = a.id;
  a.port_slot = slot;
  a.preparation = std::move(prep);
  a.target_locked = locked;
  return a;
}

// A home of its own with agents.json holding one project "p" and its agents:
// a-pending (slot 3, "pending"), a-cloning (slot 4, "cloning"), a-locked
// (slot 5, target-locked).
struct SrFixture {
  // Members are built from top to bottom, and the order counts: the home and the environment
  // override are in place before the store handle exists, and `state` comes before `app`, which is
  // given its address.
  testing_support::OwnHome home;
  EnvGuard xdg{EnvGuard::Unprefixed{}, "XDG_CONFIG_HOME", std::nullopt};
  store::AppState state;
  std::shared_ptr<store::SystemApp> app = store::SystemApp::make(kit::AppHandle{}, &state, nullptr);
  gui::SlotClaims claims;

  SrFixture() {
    workspace::Project p;
    p.id = "p";
    p.name = "p";
    p.path = home.path().string();
    p.agents = {sr_agent("a-pending", 3, "pending"), sr_agent("a-cloning", 4, "cloning"),
                sr_agent("a-locked", 5, std::nullopt, true)};
    // EXPECT only records a refused lock, and the fatal ASSERT forms cannot be used in a
    // constructor, so the explicit return keeps a failed result from being dereferenced. The write
    // guard ends with the constructor, which leaves the lock free for the release under test.
    auto guard = store::lock_for_write(state, *app);
    EXPECT_TRUE(guard.has_value());
    if (!guard) return;
    guard->workspace().projects = {p};
    EXPECT_TRUE(store::save(*guard).has_value());
  }

  fs::path agents_json() const { return home.path() / ".config/vantory/apps/agents/agents.json"; }

  // Decodes the file anew instead of asking the store, so a change that reached only memory is
  // noticed. The result points into `holder`, which the caller must keep alive and unchanged while
  // using it. Null means either that the file did not decode or that it has no such agent.
  const workspace::Agent* agent_on_disk(std::string_view id, workspace::Workspace& holder) const {
    auto ws = workspace_codec::decode(testing_support::slurp(agents_json()));
    if (!ws) return nullptr;
    holder = std::move(*ws);
    for (const auto& a : holder.projects.at(0).agents)
      if (a.id == id) return &a;
    return nullptr;
  }
};

TEST(SlotRelease, DroppedArmedGivesTheSlotBackUnlessTheAgentMovedOn) {
  struct Row {
    const char* what;
    const char* project;
    const char* agent;
    std::uint32_t slot;
    const char* outcome;
    std::optional<std::uint32_t> slot_after;        // of `agent` on disk (when it exists)
    std::optional<std::string> preparation_after;
  };
  // In the third row the guard is for slot 9 while a-pending holds 3, so the slot is kept and both
  // 3 and "pending" must survive. In the last row the release looks in "q", but the record checked
  // afterwards is the one in "p", which must be untouched.
  const Row rows[] = {
      {"pending preparation cleared", "p", "a-pending", 3, "released", std::nullopt, std::nullopt},
      {"other preparation stays", "p", "a-cloning", 4, "released", std::nullopt, "cloning"},
      {"another slot meanwhile", "p", "a-pending", 9, "kept", 3, "pending"},
      {"target-locked", "p", "a-locked", 5, "kept", 5, std::nullopt},
      {"agent gone", "p", "a-gone", 3, "kept", std::nullopt, std::nullopt},
      {"project gone", "q", "a-pending", 3, "kept", 3, "pending"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row gets a new fixture because a release changes the file and the memory. `before` is
    // read after the fixture's save, so it is the baseline for the kept rows.
    SrFixture f;
    const std::string before = testing_support::slurp(f.agents_json());
    f.claims.put(row.agent, {row.project, row.slot});
    testing_support::LogCapture log;
    { auto guard = gui::SlotRelease::make(nullptr, *f.app, f.state, f.claims, row.project, row.agent, row.slot); }

    // The claim must be gone in the kept rows too, because it is cleared before the agent is
    // looked at.
    EXPECT_EQ(f.claims.get(row.agent), std::nullopt);
    const auto lines = log.matching("gui.slot_released");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(std::string("INFO gui.slot_released agent=") + row.agent +
                                   " slot=" + std::to_string(row.slot) + " outcome=" + row.outcome))
        << lines[0];
    // Comparing the whole text shows that a kept slot changes nothing in the file, not only
    // nothing in this agent's record.
    if (std::string_view(row.outcome) == "kept") {
      EXPECT_EQ(testing_support::slurp(f.agents_json()), before);
    }

    workspace::Workspace disk;
    // The "agent gone" row has no record to compare, so null skips the field checks.
    if (const workspace::Agent* a = f.agent_on_disk(row.agent, disk)) {
      EXPECT_EQ(a->port_slot, row.slot_after);
      EXPECT_EQ(a->preparation, row.preparation_after);
    }
    // The in-memory copy holds what was saved.
    auto memory = f.state.workspace.lock();
    for (const auto& a : memory->projects.at(0).agents) {
      if (a.id == row.agent) {
        EXPECT_EQ(a.port_slot, row.slot_after);
      }
    }
  }
}

TEST(SlotRelease, DisarmedLogsNothingAndKeepsTheSlot) {
  SrFixture f;
  f.claims.put("a-pending", {"p", 3});
  const std::string before = testing_support::slurp(f.agents_json());
  testing_support::LogCapture log;
  // A null owner is enough here: the fixture is on the stack and is destroyed after the guard.
  gui::SlotRelease guard = gui::SlotRelease::make(nullptr, *f.app, f.state, f.claims, "p", "a-pending", 3);
  EXPECT_TRUE(guard.armed());
  // The move must carry the armed action over. `guard` and later `moved` live on as moved-from
  // guards until the test ends.
  gui::SlotRelease moved = std::move(guard);
  EXPECT_FALSE(guard.armed());
  // `disarm` takes its guard by value, so the discarded guard has already been destroyed when the
  // log is read on the next line.
  gui::SlotRelease::disarm(std::move(moved));
  EXPECT_TRUE(log.matching("gui.slot_released").empty());
  EXPECT_EQ(testing_support::slurp(f.agents_json()), before);
  EXPECT_EQ(f.claims.get("a-pending"), (gui::SlotClaim{"p", 3}));
}

// A launch's guard can outlive every other holder of the state it releases
// into (the application let go of it while the launch was on its way): the
// guard keeps that state, so its drop still gives the slot back, and the
// state goes with the guard's action.
TEST(SlotRelease, AGuardWhoseStateEveryoneElseLetGoOfStillReleasesIntoIt) {
  auto f = std::make_shared<SrFixture>();
  f->claims.put("a-pending", {"p", 3});
  // The optional lets the test choose the moment of the drop, after the last outside owner has
  // gone.
  std::optional<gui::SlotRelease> guard;
  guard.emplace(gui::SlotRelease::make(f, *f->app, f->state, f->claims, "p", "a-pending", 3));
  // A weak pointer watches the fixture's lifetime without prolonging it.
  const std::weak_ptr<SrFixture> left = f;
  f.reset();
  ASSERT_FALSE(left.expired()) << "the guard keeps the state";
  testing_support::LogCapture log;
  // The release has to run before the action lets go of the last owner. Afterwards the fixture no
  // longer exists, so the log line is what remains to prove the outcome.
  guard.reset();
  EXPECT_TRUE(left.expired()) << "the state went with the guard's action";
  const auto lines = log.matching("gui.slot_released");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("INFO gui.slot_released agent=a-pending slot=3 outcome=released")) << lines[0];
}

TEST(SlotRelease, ActionRunsOnceFromTheDrop) {
  int runs = 0;
  testing_support::LogCapture log;
  {
    // The id holds a control character, and the check below stops at "agent=", so the printed form
    // of the id is not fixed by this test. `runs` is declared outside the block because the action
    // writes to it during the drop.
    gui::SlotRelease guard("a\x01b", 7, [&runs]() -> gui::ReleaseOutcome {
      ++runs;
      return std::unexpected(std::string("boom now"));
    });
    // Two guards are destroyed at the end of the block, but only `moved` still has the action, so
    // the count must be 1 and not 2.
    gui::SlotRelease moved = std::move(guard);
  }
  EXPECT_EQ(runs, 1);
  const auto lines = log.matching("gui.slot_released");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARN gui.slot_released agent="), std::string::npos);
  EXPECT_NE(lines[0].find(" slot=7 outcome=failed err=boom"), std::string::npos) << lines[0];
}

TEST(SlotRelease, FailuresLeaveTheSlot) {
  {
    SCOPED_TRACE("the write lock refused: the claim is already gone, the slot stays");
    SrFixture f;
    f.claims.put("a-pending", {"p", 3});
    // A directory in place of agents.json makes the read fail, so the release stops at the write
    // lock, one step after the claim was cleared.
    fs::remove(f.agents_json());
    fs::create_directories(f.agents_json());
    testing_support::LogCapture log;
    { auto guard = gui::SlotRelease::make(nullptr, *f.app, f.state, f.claims, "p", "a-pending", 3); }
    EXPECT_EQ(f.claims.get("a-pending"), std::nullopt);
    const auto lines = log.matching("gui.slot_released");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("WARN gui.slot_released agent=a-pending slot=3 outcome=failed err=workspaceUnreadable"),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(f.state.workspace.lock()->projects.at(0).agents.at(0).port_slot, 3u);
  }
  {
    SCOPED_TRACE("the save refused: the in-memory copy keeps the slot");
    SrFixture f;
    // The file is replaced behind the store's back while memory still holds the project. The
    // release gets as far as clearing the fields and is then refused at the save, so slot 3 and
    // "pending" must both be put back.
    testing_support::spill(f.agents_json(), R"({"schemaVersion": 3, "projects": []})");
    testing_support::LogCapture log;
    { auto guard = gui::SlotRelease::make(nullptr, *f.app, f.state, f.claims, "p", "a-pending", 3); }
    const auto lines = log.matching("gui.slot_released");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("outcome=failed err="), std::string::npos) << lines[0];
    const auto memory = f.state.workspace.lock();
    EXPECT_EQ(memory->projects.at(0).agents.at(0).port_slot, 3u);
    EXPECT_EQ(memory->projects.at(0).agents.at(0).preparation, "pending");
  }
  {
    SCOPED_TRACE("no store handle: nothing is touched");
    SrFixture f;
    f.claims.put("a-pending", {"p", 3});
    // The data directory cannot be made: a file stands where its parent should be.
    fs::remove_all(f.home.path() / ".config");
    testing_support::spill(f.home.path() / ".config", "");
    testing_support::LogCapture log;
    { auto guard = gui::SlotRelease::make(nullptr, *f.app, f.state, f.claims, "p", "a-pending", 3); }
    // The claim survives here, unlike in the first block, because building the store handle comes
    // before clearing the claim.
    EXPECT_EQ(f.claims.get("a-pending"), (gui::SlotClaim{"p", 3}));
    ASSERT_EQ(log.matching("outcome=failed").size(), 1u);
  }
}

}  // namespace

}  // namespace slot_release_test
