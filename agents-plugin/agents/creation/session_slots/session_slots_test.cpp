// Port-slot reservations through the real file store in a HOME of the test's
// own, and the launch's guard giving new slots back.
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/creation/session_slots/session_slots.hpp"
#include "agents-plugin/agents/creation/session_slots/slot_release.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/workspace_codec/codec.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/own_home.hpp"
#include "testing/recording_app.hpp"

namespace session_slots_test {

namespace fs = std::filesystem;
using testing_support::EnvGuard;

workspace::Agent ss_agent(std::string id, std::optional<std::uint32_t> slot = std::nullopt,
                          std::optional<std::string> prep = std::nullopt) {
  workspace::Agent a;
  a.id = std::move(id);
  a.label = a.id;
  a.port_slot = slot;
  a.preparation = std::move(prep);
  return a;
}

// The plug-in's state over agents.json in a HOME of its own.
struct SsWorld {
  testing_support::OwnHome home;
  EnvGuard xdg{EnvGuard::Unprefixed{}, "XDG_CONFIG_HOME", std::nullopt};
  testing_support::RecordingApp app;
  std::shared_ptr<agents_plugin::AppState> state = agents_plugin::AppState::make(app);

  explicit SsWorld(std::vector<workspace::Project> projects) {
    auto guard = store::lock_for_write(state->store(), *state);
    EXPECT_TRUE(guard.has_value());
    if (!guard) return;
    guard->workspace().projects = std::move(projects);
    EXPECT_TRUE(store::save(*guard).has_value());
  }
  store::Store store() const { return store::Store::for_app(*state, state->store()).value(); }
  fs::path agents_json() const { return home.path() / ".config/vantory/apps/agents/agents.json"; }
  // The agent as saved on disk.
  std::optional<workspace::Agent> on_disk(std::string_view id) const {
    auto ws = workspace_codec::decode(testing_support::slurp(agents_json()));
    if (!ws) return std::nullopt;
    for (const auto& p : ws->projects)
      for (const auto& a : p.agents)
        if (a.id == id) return a;
    return std::nullopt;
  }
  std::optional<workspace::Agent> in_memory(std::string_view id) const {
    auto ws = state->store().workspace.lock();
    for (const auto& p : ws->projects)
      for (const auto& a : p.agents)
        if (a.id == id) return a;
    return std::nullopt;
  }
};

workspace::Project ss_project(std::string id, std::vector<workspace::Agent> agents) {
  workspace::Project p;
  p.id = std::move(id);
  p.name = p.id;
  p.path = "/srv/" + p.id;
  p.agents = std::move(agents);
  return p;
}

TEST(ReserveSessionSlot, NewSlotsAreTheLowestFreeAndAStoredSlotIsKept) {
  SsWorld w({ss_project("p", {ss_agent("held", 4, "cloning"), ss_agent("x"), ss_agent("y", std::nullopt, "cloning")}),
             ss_project("q", {ss_agent("zero", 0)})});
  auto store = w.store();
  testing_support::LogCapture log;

  const std::string before = testing_support::slurp(w.agents_json());
  const auto held = gui::reserve_session_slot(store, *w.state, "p", "held", true);
  ASSERT_TRUE(held) << held.error();
  EXPECT_EQ(held->slot, 4u);
  EXPECT_FALSE(held->fresh);
  EXPECT_EQ(held->preparation, "cloning");
  EXPECT_EQ(testing_support::slurp(w.agents_json()), before);  // nothing written
  EXPECT_TRUE(log.matching("gui.slot_reserved").empty());

  // Slot 0 of project q does not count for project p.
  const auto x = gui::reserve_session_slot(store, *w.state, "p", "x", true);
  ASSERT_TRUE(x) << x.error();
  EXPECT_EQ(x->slot, 0u);
  EXPECT_TRUE(x->fresh);
  EXPECT_EQ(x->preparation, "pending");
  const auto y = gui::reserve_session_slot(store, *w.state, "p", "y", false);
  ASSERT_TRUE(y) << y.error();
  EXPECT_EQ(y->slot, 1u);
  EXPECT_EQ(y->preparation, std::nullopt);

  EXPECT_EQ(w.on_disk("x")->port_slot, 0u);
  EXPECT_EQ(w.on_disk("x")->preparation, "pending");
  EXPECT_EQ(w.on_disk("y")->port_slot, 1u);
  EXPECT_EQ(w.on_disk("y")->preparation, "cloning");  // untouched without the flag
  EXPECT_EQ(w.state->slot_claims.get("x"), std::nullopt);
  EXPECT_EQ(w.state->slot_claims.get("y"), std::nullopt);
  const auto lines = log.matching("gui.slot_reserved");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("INFO gui.slot_reserved agent=x slot=0 prepare=true")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("INFO gui.slot_reserved agent=y slot=1 prepare=false")) << lines[1];

  EXPECT_EQ(gui::reserve_session_slot(store, *w.state, "nope", "x", false).error(), "project not found");
  EXPECT_EQ(gui::reserve_session_slot(store, *w.state, "q", "x", false).error(), "agent not found");
}

// Another agent's lease in the same project is passed over; a lease in
// another project, or the agent's own, is not.
TEST(ReserveSessionSlot, LeasesOfOtherAgentsOfTheProjectAreSkipped) {
  SsWorld w({ss_project("p", {ss_agent("a"), ss_agent("b", 1)})});
  w.state->slot_claims.put("in-flight", {"p", 0});
  w.state->slot_claims.put("elsewhere", {"q", 2});
  w.state->slot_claims.put("a", {"p", 7});
  auto store = w.store();
  const auto a = gui::reserve_session_slot(store, *w.state, "p", "a", false);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->slot, 2u);
  EXPECT_EQ(w.state->slot_claims.get("in-flight"), (gui::SlotClaim{"p", 0}));
  EXPECT_EQ(w.state->slot_claims.get("a"), std::nullopt);
}

// Reservations running at once for agents of one project never share a slot.
TEST(ReserveSessionSlot, ConcurrentReservationsGetDistinctSlots) {
  std::vector<workspace::Agent> agents;
  for (int i = 0; i < 6; ++i) agents.push_back(ss_agent("c" + std::to_string(i)));
  SsWorld w({ss_project("p", agents)});
  std::vector<std::optional<std::uint32_t>> got(agents.size());
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < agents.size(); ++i) {
      threads.emplace_back([&, i] {
        auto store = w.store();
        auto r = gui::reserve_session_slot(store, *w.state, "p", agents[i].id, true);
        if (r) got[i] = r->slot;
      });
    }
  }
  std::set<std::uint32_t> slots;
  for (const auto& s : got) {
    ASSERT_TRUE(s.has_value());
    slots.insert(*s);
  }
  EXPECT_EQ(slots, (std::set<std::uint32_t>{0, 1, 2, 3, 4, 5}));
}

// A backend whose save is refused: between taking the write guard and the
// save, agents.json turns into a file of a newer schema.
class SsRefusingBackend final : public store::Backend {
 public:
  SsRefusingBackend(store::Store inner, fs::path file) : inner_(std::move(inner)), file_(std::move(file)) {}
  store::WorkspaceCell& workspace_cell() override { return inner_.workspace_cell(); }
  store::Result<store::Guard> lock_for_write() override {
    auto guard = inner_.lock_for_write();
    testing_support::spill(file_, R"({"schemaVersion":99,"projects":[]})");
    return guard;
  }
  workspace::Workspace read_through() override { return inner_.read_through(); }
  std::expected<std::optional<workspace::Workspace>, std::string> persisted() override { return inner_.persisted(); }
  std::unique_ptr<store::Store> to_store() const override { return inner_.to_store(); }

 private:
  store::Store inner_;
  fs::path file_;
};

TEST(ReserveSessionSlot, AFailedSaveReturnsTheStoreErrorAndDropsTheLease) {
  SsWorld w({ss_project("p", {ss_agent("x")})});
  SsRefusingBackend refusing(w.store(), w.agents_json());
  testing_support::LogCapture log;
  const auto got = gui::reserve_session_slot(refusing, *w.state, "p", "x", true);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "workspaceNewerSchema");
  EXPECT_EQ(w.state->slot_claims.get("x"), std::nullopt);
  EXPECT_EQ(w.in_memory("x")->port_slot, std::nullopt);  // the memory holds only what was saved
  EXPECT_EQ(w.in_memory("x")->preparation, std::nullopt);
  EXPECT_TRUE(log.matching("gui.slot_reserved").empty());
}

// A launch reserved slots 0 and 1 for two agents through the plug-in's
// reserver, armed their guards, and then failed: both slots are given back,
// so the next reservation starts at 0 again.
TEST(ReserveSessionSlot, SlotsOfALaunchThatFailsLaterAreGivenBack) {
  SsWorld w({ss_project("p", {ss_agent("a"), ss_agent("b")})});
  gui::AppSlotReserver reserver;
  auto store = w.store();
  testing_support::LogCapture log;
  {
    std::vector<gui::SlotRelease> guards;
    for (const char* id : {"a", "b"}) {
      const auto r = reserver.reserve_session_slot(*w.state, store, "p", id, true);
      ASSERT_TRUE(r) << r.error();
      ASSERT_TRUE(r->newly);
      guards.push_back(gui::SlotRelease::make(w.state, *w.state, w.state->store(), w.state->slot_claims, "p", id, r->slot));
    }
    EXPECT_EQ(w.on_disk("a")->port_slot, 0u);
    EXPECT_EQ(w.on_disk("b")->port_slot, 1u);
    // The launch fails here: the guards go armed.
  }
  for (const char* id : {"a", "b"}) {
    EXPECT_EQ(w.on_disk(id)->port_slot, std::nullopt) << id;
    EXPECT_EQ(w.on_disk(id)->preparation, std::nullopt) << id;
  }
  EXPECT_EQ(log.matching("outcome=released").size(), 2u);
  const auto again = reserver.reserve_session_slot(*w.state, store, "p", "b", false);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->slot, 0u);
  // A stored slot is the agent's own, not new.
  const auto kept = reserver.reserve_session_slot(*w.state, store, "p", "b", true);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->slot, 0u);
  EXPECT_FALSE(kept->newly);
}

}  // namespace session_slots_test
