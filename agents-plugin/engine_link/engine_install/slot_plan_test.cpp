/*
 * Tests slot planning with hand-made data, so no port is opened. The first table feeds JSON probe
 * answers to classify_slot and compares labels, which also tell a stale engine with a roster from
 * one without. The second builds slot states directly and checks the plan and, where a line is
 * given, the log text made from it. The two refusals, both slots foreign and an unreadable port,
 * are checked after the second table because they return no plan.
 */
#include "agents-plugin/engine_link/engine_install/slot_plan.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/parse_value.hpp"

namespace slot_plan_test {

namespace {

using corrald_client::classify_slot;
using corrald_client::LocalBuild;
using corrald_client::plan_slots;
using corrald_client::PortProbe;
using corrald_client::SlotPlan;
using corrald_client::SlotState;
using Kind = SlotState::Kind;

// The build the probes are measured against: neither dev nor pinned unless a test changes it, so
// number 10 or more, or this id, is a match.
LocalBuild plan_test_build() {
  LocalBuild b;
  b.build_id = "aaaaaaaaaaaaaaaa";
  b.app_build = 10;
  return b;
}

// A null pointer leaves that answer absent, as when the port gave none; this is not the same as a
// JSON null.
PortProbe plan_test_probe(const char* health, const char* ready) {
  PortProbe p;
  if (health != nullptr) p.health = json::parse_value(health);
  if (ready != nullptr) p.ready = json::parse_value(ready);
  return p;
}

// Each row changes one or two facts, so a failure points to a single rule. Number 3 with the same
// id is current because the id alone is enough, while number 9 with id "b" fails both tests.
// Number -10 reads as absent, counts as 0 and falls short of 10. A retiring engine with number 10
// matches but is stale all the same.
TEST(SlotPlanning, Classification) {
  struct Case {
    const char* name;
    bool family;
    const char* health;
    const char* ready;
    bool ours;
    bool fresh;
    std::string label;
  };
  // The empty children array is enough to count as a roster, so rows using it expect "stale" and
  // not "staleNoRoster".
  const char* kReady = R"({"status":"ready","children":[]})";
  const std::vector<Case> cases = {
      {"nothing answers", true, nullptr, nullptr, true, false, "empty"},
      {"expected build number", true, R"({"flavor":"channels","buildNumber":10})", kReady, true, false, "current"},
      {"same build id, lower number", true, R"({"buildNumber":3,"buildId":"aaaaaaaaaaaaaaaa"})", kReady, true, false, "current"},
      {"older build with roster", true, R"({"buildNumber":9,"buildId":"b"})", kReady, true, false, "stale"},
      {"older build without roster", true, R"({"buildNumber":9})", R"({"status":"ready"})", true, false, "staleNoRoster"},
      {"retiring", true, R"({"buildNumber":10})", R"({"status":"retiring","children":[]})", true, false, "stale"},
      {"restart requested", true, R"({"buildNumber":10})", kReady, true, true, "stale"},
      {"padded family flavour", true, R"({"flavor":"  channels ","buildNumber":10})", kReady, true, false, "current"},
      {"blank flavour", true, R"({"flavor":"","buildNumber":10})", kReady, true, false, "current"},
      {"other flavour", true, R"({"flavor":"dev"})", kReady, true, false, "foreign"},
      {"stable on a candidate port", false, R"({"flavor":"stable","buildNumber":10})", kReady, true, false, "current"},
      {"no /ready", true, R"({"buildNumber":10})", nullptr, true, false, "unreadable"},
      {"another user's listener", true, R"({"flavor":"channels","buildNumber":10})", kReady, false, false, "foreign"},
      {"negative build number", true, R"({"buildNumber":-10})", kReady, true, false, "stale"},
  };
  for (const Case& c : cases) {
    // Names the row in any failure reported inside the loop.
    SCOPED_TRACE(c.name);
    auto probe = plan_test_probe(c.health, c.ready);
    // The probe helper leaves this at its default of true, so the row's value is set here.
    probe.listener_ours = c.ours;
    EXPECT_EQ(classify_slot(3044, c.family, probe, plan_test_build(), c.fresh).label(), c.label);
  }
  // A pin decides by its build id alone.
  LocalBuild pinned = plan_test_build();
  pinned.pin = engine::install::Pin{1, "pinnedid", "/x.app"};
  // Number 99 would pass against app_build 10, but with a pin the missing id decides.
  EXPECT_EQ(classify_slot(3044, true, plan_test_probe(R"({"buildNumber":99})", kReady), pinned, false).label(), "stale");
  // The reverse: the pinned id matches although no build number was sent.
  EXPECT_EQ(classify_slot(3044, true, plan_test_probe(R"({"buildId":"pinnedid"})", kReady), pinned, false).label(),
            "current");
}

// Sets only what plan_slots and slots_fields read; the /ready answer stays empty.
SlotState plan_test_state(std::uint16_t port, Kind kind, std::optional<std::uint64_t> uptime = std::nullopt,
                          bool roster = false) {
  SlotState s;
  s.port = port;
  s.kind = kind;
  s.uptime = uptime;
  s.roster = roster;
  return s;
}

TEST(SlotPlanning, PlanTable) {
  // Short makers for the table: E is empty, C current, SR stale with a roster, SN stale without
  // one and F foreign. An omitted uptime stays unknown.
  const auto E = [](std::uint16_t p) { return plan_test_state(p, Kind::Empty); };
  const auto C = [](std::uint16_t p, std::optional<std::uint64_t> up = std::nullopt) {
    return plan_test_state(p, Kind::Current, up);
  };
  const auto SR = [](std::uint16_t p, std::optional<std::uint64_t> up = std::nullopt) {
    return plan_test_state(p, Kind::Stale, up, true);
  };
  const auto SN = [](std::uint16_t p, std::optional<std::uint64_t> up = std::nullopt) {
    return plan_test_state(p, Kind::Stale, up, false);
  };
  const auto F = [](std::uint16_t p) { return plan_test_state(p, Kind::Foreign); };
  struct Case {
    const char* name;
    SlotState a, b;
    std::vector<SlotState> candidates;
    SlotPlan plan;
    // Left empty when the row does not check the log text.
    std::string line;
  };
  // Rows with two older engines show how age and roster combine. With uptimes 50 and 5, and a
  // roster only on A, B is younger and becomes primary, while A stays as legacy. With 5 and 50, A
  // is primary and the legacy list is empty, since B has no roster to keep. Both plans are
  // exhausted. When both uptimes are unknown, A counts as the younger.
  const std::vector<Case> cases = {
      {"first start", E(3044), E(3045), {E(3025), E(3035)}, {3044, {}, false},
       "engine=true a=3044:empty b=3045:empty previous=- primary=3044 legacy=- exhausted=false"},
      {"after an update", SR(3044), E(3045), {}, {3045, {3044}, false},
       "engine=true a=3044:stale b=3045:empty previous=- primary=3045 legacy=3044 exhausted=false"},
      {"previous build without roster keeps its slot", SN(3044), E(3045), {}, {3044, {}, false}, ""},
      {"both older, b younger, a has a roster", SR(3044, 50), SR(3045, 5), {}, {3045, {3044}, true},
       "engine=true a=3044:stale b=3045:stale previous=- primary=3045 legacy=3044 exhausted=true"},
      {"both older, a younger, a roster only", SR(3044, 5), SN(3045, 50), {}, {3044, {}, true}, ""},
      {"both older, b younger without roster", SR(3044, 50), SN(3045, 5), {}, {3045, {3044}, true}, ""},
      {"both expected, b younger", C(3044, 100), C(3045, 7), {}, {3045, {3044}, false}, ""},
      {"both expected, uptimes unknown", C(3044), C(3045), {}, {3044, {3045}, false}, ""},
      {"pre-engine with agents", E(3044), E(3045), {SR(3025), E(3035)}, {3044, {3025}, false},
       "engine=true a=3044:empty b=3045:empty previous=3025:stale primary=3044 legacy=3025 exhausted=false"},
      {"pre-engine without roster becomes primary", E(3044), E(3045), {SN(3025)}, {3025, {}, false}, ""},
      {"an impostor on slot a", F(3044), E(3045), {}, {3045, {}, false},
       "engine=true a=3044:foreign b=3045:empty previous=- primary=3045 legacy=- exhausted=false"},
      {"current b, foreign a", F(3044), C(3045), {C(3035)}, {3045, {3035}, false}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = plan_slots(c.a, c.b, c.candidates);
    // Must stop the test on failure, because the lines below read through the plan.
    ASSERT_TRUE(plan) << plan.error().reason;
    // The fields are compared one by one, so a failure names the one that differs.
    EXPECT_EQ(plan->primary, c.plan.primary);
    EXPECT_EQ(plan->legacy, c.plan.legacy);
    EXPECT_EQ(plan->exhausted, c.plan.exhausted);
    if (!c.line.empty()) {
      EXPECT_EQ(corrald_client::slots_fields(c.a, c.b, c.candidates, *plan), c.line);
    }
  }
  // Neither slot can be used, so the call returns an error and not a plan with primary 0.
  const auto both_foreign = plan_slots(F(3044), F(3045), {});
  ASSERT_FALSE(both_foreign);
  EXPECT_EQ(both_foreign.error().reason, "enginePortsForeign");
  EXPECT_EQ(both_foreign.error().error, "another process holds both engine ports 3044 and 3045; nothing is adopted");
  // The states can still be logged when planning failed.
  EXPECT_EQ(corrald_client::slots_fields(F(3044), F(3045), {}, std::nullopt),
            "engine=true a=3044:foreign b=3045:foreign previous=- primary=- legacy=- exhausted=false");
  // Both slots are empty and could be planned; the candidate on 3025 alone causes the refusal.
  const auto unreadable = plan_slots(E(3044), E(3045), {plan_test_state(3025, Kind::Unreadable)});
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().reason, "notAnswering");
}

}  // namespace

}  // namespace slot_plan_test
