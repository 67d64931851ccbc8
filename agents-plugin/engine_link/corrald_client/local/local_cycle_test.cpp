// The local planning cycle end to end, in a network namespace of the test's
// own (the slot ports are fixed): fake engines on the slots and the ports of
// earlier releases give the plan's rows, its "corrald.slots" line, the
// legacy attach and detach and the failure rows; the real corrald under a
// tmux server of the test's own reaches a welcome.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agents-plugin/engine_link/corrald_client/link/link_test_fake.hpp"
#include "agents-plugin/engine_link/corrald_client/local/local_cycle.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/probe_family.hpp"
#include "agents-plugin/engine_link/engine_install/launch_plan.hpp"
#include "agents-plugin/engine_link/engine_install/token.hpp"
#include "agents-plugin/engine_link/keeper/launchd.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "kit/capture.hpp"
#include "kit/spawn_gate.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/keeper_home.hpp"
#include "testing/netns.hpp"
#include "testing/own_home.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"
#include "tests/e2e/harness.hpp"

namespace local_cycle_test {

namespace {

namespace cc = corrald_client;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::EnvGuard;

// Frames go nowhere: the application is not there.
class QuietApp : public cc::EffectsApp {
 public:
  // Reports success for whatever is emitted, so the absence of an application never shows up as a
  // failed cycle.
  std::expected<void, std::string> emit(std::string_view, std::string_view) override { return {}; }
};

// A home, a tmux server and a shipped engine of the test's own.
struct CycleWorld : testing_support::KeeperHome {
  CycleWorld() : KeeperHome(VANTORY_CORRALD) {}

  // Holds the "corrald-restart" request file. The token and the installed engines live under
  // data_dir() instead, a different directory below the same .config.
  fs::path config_dir() const { return home.path() / ".config" / "com.vantory"; }
  fs::path data_dir() const { return home.path() / ".config" / "vantory"; }

  // Services whose cycle ships no engine file (a start fails "noBinary")
  // unless `shipped` names one.
  std::shared_ptr<cc::LocalEngineServices> services(std::optional<fs::path> shipped = std::nullopt) const {
    // Each call builds a new object, so a test can drop its services to end the legacy clients and
    // start the next row with none left over.
    auto s = std::make_shared<cc::LocalEngineServices>(app, std::make_shared<QuietApp>());
    // The default path lies in the test's own home and names no file. A plan whose primary is an
    // empty slot therefore gets as far as the start and fails there, which lets the rows check the
    // plan without running an engine.
    s->options.shipped_engine = shipped.value_or(home.path() / "no-engine-here");
    s->options.start.resolve_probes = [] {};
    s->options.start.answer_wait = e2e::kStartWait;
    s->options.start.launcher = fs::path("/opt/Vantory.app/Contents/MacOS/vantory");
    s->link_options.connect_timeout = 1500ms;
    s->link_options.handshake_timeout = 5000ms;
    // Short gaps keep repeated probes and legacy reconnects quick enough for a test.
    s->timings.probe_gap = 100ms;
    s->timings.legacy_retry = 100ms;
    return s;
  }
};

// fake_engine's /health and /ready answers for an engine of this family.
std::string engine_script(std::uint64_t build, std::optional<std::uint64_t> uptime, const char* children,
                          const char* flavor = "channels") {
  // The doubled brace is fmt's escape for a literal one. The object stays open here, because the
  // uptime is optional, and is closed below: build 1 with uptime 300 gives
  // {"flavor":"channels","buildNumber":1,"uptimeSeconds":300}.
  std::string health = fmt::format(R"({{"flavor":"{}","buildNumber":{})", flavor, build);
  if (uptime) health += fmt::format(R"(,"uptimeSeconds":{})", *uptime);
  health += "}";
  // A null `children` leaves the key out altogether, which is not the same as "[]": the plan reads
  // an old engine without the key as staleNoRoster, and one with an empty list as plain stale.
  const std::string ready = children ? fmt::format(R"({{"status":"ready","children":{}}})", children)
                                     : std::string(R"({"status":"ready"})");
  return "health 200 " + health + "\nready 200 " + ready + "\n";
}
constexpr std::uint64_t kNew = 99999999999;  // at least this build's number
// Lower than this build's number, so an engine reporting it is judged stale.
constexpr std::uint64_t kOld = 1;
// A session that says welcome and closes: the served link ends by itself.
constexpr const char* kWelcomeThenClose = "session\nwait hello\nwelcome\nclose\n";

// One fake engine to start: its port, and a script of HTTP answers that may go on with session
// lines.
struct Fake {
  std::uint16_t port;
  std::string script;
};

// Starts the fakes in the order given and hands their ownership to the caller; destroying an
// element ends that fake and frees its port. A fake that fails to start is left out, which shifts
// the later indexes, so callers that index the result assert its size first.
std::vector<std::unique_ptr<link_test::FakeEngine>> start_fakes(const std::vector<Fake>& fakes) {
  std::vector<std::unique_ptr<link_test::FakeEngine>> out;
  for (const Fake& f : fakes) {
    auto fake = link_test::FakeEngine::start(f.script, {}, false, {fmt::format("FAKE_ENGINE_PORT={}", f.port)});
    EXPECT_TRUE(fake) << "fake_engine on " << f.port;
    if (fake) out.push_back(std::move(fake));
  }
  return out;
}

// Keeps the order of the client's legacy list, which one test compares with the order in the plan.
// A legacy client with no port set shows as 0.
std::vector<std::uint16_t> legacy_ports(const cc::ClientPtr& client) {
  std::vector<std::uint16_t> out;
  for (const auto& c : client->legacy_clients()) out.push_back(c->port.copy().value_or(0));
  return out;
}

// Reads the fake's own log, so it proves what arrived at the engine and not what the client
// believes it sent: the upgrade went through and a hello frame followed.
void expect_welcomed(const link_test::FakeEngine& fake) {
  EXPECT_TRUE(fake.log_has("upgraded")) << fake.log_text();
  EXPECT_TRUE(fake.log_has("\"type\":\"hello\"")) << fake.log_text();
}

// Every row runs one whole cycle with its own fakes, services and client, then compares the log
// lines, the result and the legacy list. The home is shared by the rows, so whatever a cycle
// leaves on disk is seen by the next one.
TEST(LocalCycle, PlanRowsThroughTheCycle) {
  CycleWorld world;
  struct Row {
    const char* name;
    std::vector<Fake> fakes;
    bool restart;
    const char* slots;                     // the corrald.slots fields
    const char* failure;                   // the reason word; null: a served link
    std::vector<std::string> attached;     // corrald.legacy_attached fields, in order
    bool exhausted;
    std::function<void(const cc::ClientPtr&)> check;
  };
  // A script ending in kWelcomeThenClose marks the engine that must become the primary. Where the
  // primary is an empty slot there is nothing to connect to, and the row ends in "noBinary".
  // Between two slots of equal standing the smaller uptime wins: 20 against 500 picks 3045, 10
  // against 900 picks 3044. With two stale engines no slot is left for a new build, hence
  // exhausted=true.
  const std::vector<Row> rows = {
      {"after an update: the previous build with a roster stays as a legacy engine",
       {{3044, engine_script(kOld, 300, R"([{"agentId":"a1","bypassLaunch":true},{"agentId":"gone","alive":false}])")}},
       false, "engine=true a=3044:stale b=3045:empty previous=- primary=3045 legacy=3044 exhausted=false", "noBinary",
       {"port=3044 children=1 reason=engineUpdate"}, false,
       [](const cc::ClientPtr& client) {
         const auto legacy = client->legacy_clients();
         // Fatal, because the lines below index the list; it leaves this lambda only, and the
         // row's remaining steps still run.
         ASSERT_EQ(legacy.size(), 1u);
         EXPECT_EQ(legacy[0]->role, cc::ClientRole::Legacy);
         // The roster lists two agents, but "gone" carries alive=false and is dropped. "a1" has no
         // alive key and counts as live, which is also why the attach line says children=1.
         EXPECT_EQ(legacy[0]->live_child_ids(), std::vector<std::string>{"a1"});
         EXPECT_EQ(legacy[0]->bypass_launch.copy().at("a1"), cc::kBypassTrue);
         EXPECT_TRUE(legacy[0]->ready_doc.copy().has_value());
       }},
      {"both slots current: the younger engine serves, the other is attached",
       {{3044, engine_script(kNew, 500, "[]")}, {3045, engine_script(kNew, 20, "[]") + kWelcomeThenClose}},
       false, "engine=true a=3044:current b=3045:current previous=- primary=3045 legacy=3044 exhausted=false", nullptr,
       {"port=3044 children=0 reason=engineUpdate"}, false,
       [](const cc::ClientPtr& client) {
         // The client was created for 3044, so this shows that the cycle moved it to the port of
         // the chosen primary.
         EXPECT_EQ(client->port.copy(), std::optional<std::uint16_t>(3045));
         EXPECT_FALSE(client->foreign_engine.load());
       }},
      {"both slots stale: the younger serves and the slots are exhausted",
       {{3044, engine_script(kOld, 10, "[]") + kWelcomeThenClose}, {3045, engine_script(kOld, 900, "[]")}},
       false, "engine=true a=3044:stale b=3045:stale previous=- primary=3044 legacy=3045 exhausted=true", nullptr,
       {"port=3045 children=0 reason=engineUpdate"}, true, nullptr},
      {"an earlier release without a roster becomes the primary",
       {{3025, engine_script(kOld, 40, nullptr, "stable") + kWelcomeThenClose}},
       false, "engine=true a=3044:empty b=3045:empty previous=3025:staleNoRoster primary=3025 legacy=- exhausted=false",
       nullptr, {}, false,
       [](const cc::ClientPtr& client) {
         // The primary sits on the port of an earlier release, outside the slots 3044 and 3045.
         EXPECT_FALSE(client->on_slot.load());
         EXPECT_EQ(client->port.copy(), std::optional<std::uint16_t>(3025));
       }},
      {"an earlier release still running agents is kept",
       {{3025, engine_script(kOld, 40, R"([{"agentId":"a2"}])", "stable")}},
       false, "engine=true a=3044:empty b=3045:empty previous=3025:stale primary=3044 legacy=3025 exhausted=false",
       "noBinary", {"port=3025 children=1 reason=preEngine"}, false,
       [](const cc::ClientPtr& client) { EXPECT_TRUE(client->on_slot.load()); }},
      {"a restart request makes the current slot stale",
       {{3044, engine_script(kNew, 30, "[]")}},
       true, "engine=true a=3044:stale b=3045:empty previous=- primary=3045 legacy=3044 exhausted=false", "noBinary",
       {"port=3044 children=0 reason=engineUpdate"}, false, nullptr},
  };
  // Returns a reason when the namespace can't be had, and the test is then skipped. An ASSERT that
  // fails directly inside the lambda returns from it, so the rows after it don't run.
  const auto refused = testing_support::in_own_netns([&] {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      auto fakes = start_fakes(row.fakes);
      ASSERT_EQ(fakes.size(), row.fakes.size());
      const fs::path restart = world.config_dir() / "corrald-restart";
      if (row.restart) {
        fs::create_directories(restart.parent_path());
        // The request is the file itself; the cycle has to find it, log it and remove it.
        testing_support::spill(restart, "");
      }
      auto services = world.services();
      const auto client = cc::CorraldClient::create(cc::Endpoint::local(3044));
      // Capturing starts after the client and the services are built, so the counts below belong
      // to this row's cycle alone.
      testing_support::LogCapture logs;
      // Runs on this thread and returns once the served link has ended. That is why a fake primary
      // closes its session after the welcome: with a session left open the call would go on
      // serving it.
      const cc::CycleResult result = cc::run_local_cycle(client, *services);

      EXPECT_EQ(logs.matching(std::string("INFO corrald.slots ") + row.slots).size(), 1u);
      if (row.failure) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().reason, row.failure) << result.error().error;
      } else {
        ASSERT_TRUE(result) << result.error().reason << ": " << result.error().error;
        // The primary's fake had the hello; the link was served to its end.
        for (std::size_t i = 0; i < row.fakes.size(); ++i) {
          // Picks out the primary's fake by the tail of its script; the legacy fakes have no
          // session lines and are not checked here.
          if (row.fakes[i].script.ends_with(kWelcomeThenClose)) expect_welcomed(*fakes[i]);
        }
        EXPECT_EQ(logs.matching("corrald.disconnected reason=").size(), 1u);
      }
      const auto attached = logs.matching("INFO corrald.legacy_attached ");
      // The counts must agree before the loop uses one index for both lists.
      ASSERT_EQ(attached.size(), row.attached.size());
      for (std::size_t i = 0; i < attached.size(); ++i) {
        // Compares the tail of the line, so whatever the log puts in front of the fields doesn't
        // matter. The order of the attaches does.
        EXPECT_TRUE(attached[i].ends_with(row.attached[i])) << attached[i];
      }
      EXPECT_EQ(legacy_ports(client).size(), row.attached.size()) << "legacy clients stay after a later failure";
      EXPECT_EQ(client->slots_exhausted.load(), row.exhausted);
      EXPECT_EQ(logs.matching("INFO corrald.restart_requested — this launch asked for a fresh daemon").size(),
                row.restart ? 1u : 0u);
      // The request works once. Left in place, it would make a later cycle in this home treat a
      // current slot as stale.
      EXPECT_FALSE(fs::exists(restart));
      // The fakes don't enter this count, not even the one on 3025 that calls itself stable.
      EXPECT_EQ(logs.matching("INFO corrald.inventory flavor=stable daemons=0").size(), 1u);
      if (row.check) row.check(client);
      // The client and the legacy threads are ended within the iteration, since the next row
      // starts new fakes on the same ports.
      client->stop();
      services.reset();  // stops the legacy clients and joins their threads
    }
  });
  if (refused) GTEST_SKIP() << *refused;
}

// Cycles that must end in an error, each with its reason word and the start of its text. Whatever
// the cause, no legacy client and no link may remain afterwards.
TEST(LocalCycle, FailureRows) {
  CycleWorld world;
  struct Row {
    const char* name;
    std::vector<Fake> fakes;
    std::function<void()> setup;
    const char* slots;  // null: the cycle ends before the probes
    const char* reason;
    std::string error;  // the start of the error text
  };
  const fs::path token_file = world.data_dir() / "apps" / "agents" / "corrald-token";
  // A port that answers /health but not /ready stops the planning with primary=-, even on 3035
  // while both slots are empty. When another flavour holds both slots there is no primary either.
  // The refused upgrade differs: the plan succeeds with primary=3044 and only the connection
  // fails.
  const std::vector<Row> rows = {
      {"a port that answers /health but not /ready",
       {{3044, "health 200 {\"flavor\":\"channels\"}\nready 404 not json\n"}}, nullptr,
       "engine=true a=3044:unreadable b=3045:empty previous=- primary=- legacy=- exhausted=false", "notAnswering",
       "a daemon answered /health but not /ready; retrying before planning slots"},
      {"a candidate port that answers /health but not /ready",
       {{3035, "health 200 {}\nready 500 <html>\n"}}, nullptr,
       "engine=true a=3044:empty b=3045:empty previous=3035:unreadable primary=- legacy=- exhausted=false",
       "notAnswering", "a daemon answered /health but not /ready"},
      {"both slots held by another flavour",
       {{3044, engine_script(kNew, 1, "[]", "nightly")}, {3045, engine_script(kNew, 1, "[]", " dev ")}}, nullptr,
       "engine=true a=3044:foreign b=3045:foreign previous=- primary=- legacy=- exhausted=false",
       "enginePortsForeign", "another process holds both engine ports 3044 and 3045; nothing is adopted"},
      {"the primary refuses the upgrade",
       {{3044, engine_script(kNew, 1, "[]") + "upgrade reject\n"}}, nullptr,
       "engine=true a=3044:current b=3045:empty previous=- primary=3044 legacy=- exhausted=false", "connectFailed",
       ""},
      {"a token file that is a symbolic link",
       {},
       [&] {
         // The rows share one home, so a token file from an earlier cycle may be here, and
         // create_symlink fails on an existing path. Removing a file that isn't there is no error.
         fs::remove(token_file);
         fs::create_directories(token_file.parent_path());
         testing_support::spill(world.home.path() / "elsewhere", "x\n");
         // The target exists and can be read, so the refusal is about the link and not about a
         // missing file. The link stays in the shared home: a row added after this one would meet
         // it too.
         fs::create_symlink(world.home.path() / "elsewhere", token_file);
       },
       nullptr, "corraldTokenInsecure", "corraldTokenInsecure"},
  };
  const auto refused = testing_support::in_own_netns([&] {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      auto fakes = start_fakes(row.fakes);
      // Has to come before the cycle, which reads the token file ahead of its probes; that is also
      // why the symlink row has no slots line.
      if (row.setup) row.setup();
      auto services = world.services();
      const auto client = cc::CorraldClient::create(cc::Endpoint::local(3044));
      testing_support::LogCapture logs;
      const cc::CycleResult result = cc::run_local_cycle(client, *services);
      // Fatal, because error() below may only be read from a failed result.
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().reason, row.reason);
      // Compares the beginning only, which lets one row give the full sentence and another just
      // its first part.
      EXPECT_TRUE(result.error().error.starts_with(row.error)) << result.error().error;
      if (row.slots) {
        EXPECT_EQ(logs.matching(std::string("INFO corrald.slots ") + row.slots).size(), 1u);
      } else {
        EXPECT_TRUE(logs.matching("corrald.slots").empty());
      }
      EXPECT_TRUE(client->legacy_clients().empty());
      EXPECT_FALSE(client->current_link());
    }
  });
  if (refused) GTEST_SKIP() << *refused;
}

// Both slots empty under launchd: a loaded job of slot b is preferred to
// starting slot a's.
TEST(LocalCycle, ALoadedLaunchdJobOfTheOtherSlotIsPreferred) {
  CycleWorld world;
  // Stands in for launchctl: a print of slot b's label finds a waiting job, and any other command
  // gets the not-found answer with exit code 113. Slot a therefore looks unloaded.
  keeper::launchd::ScriptedLaunchctl launchctl([](const std::vector<std::string>& args) {
    // The size test comes first because the next two conditions index the arguments.
    if (args.size() >= 2 && args[0] == "print" && args[1].ends_with("com.vantory.engine.channels.b")) {
      return keeper::launchd::LaunchctlOutput{"\tprogram = /opt/engine\n\tstate = waiting\n", "", 0};
    }
    return keeper::launchd::LaunchctlOutput{"", "Could not find service", 113};
  });
  const auto refused = testing_support::in_own_netns([&] {
    auto services = world.services();
    services->options.start.mode = keeper::KeeperMode::launchd;
    // The services get a plain pointer, so the scripted launchctl is declared outside the lambda
    // and outlives them.
    services->options.start.launchctl = &launchctl;
    const auto client = cc::CorraldClient::create(cc::Endpoint::local(3044));
    testing_support::LogCapture logs;
    const auto result = cc::run_local_cycle(client, *services);
    ASSERT_FALSE(result);
    // The loaded job doesn't help here: the start still needs an engine file, and this world ships
    // none.
    EXPECT_EQ(result.error().reason, "noBinary");
    // The plan is logged before the loaded jobs are weighed, so this line still names 3044; the
    // next check covers the change to 3045.
    EXPECT_EQ(logs.matching("INFO corrald.slots engine=true a=3044:empty b=3045:empty previous=- primary=3044 "
                            "legacy=- exhausted=false")
                  .size(),
              1u);
    EXPECT_EQ(logs.matching("INFO corrald.slots_loaded_preferred primary=3045 instead_of=3044").size(), 1u);
    // Slot b is a slot as well, so the flag holds after the change.
    EXPECT_TRUE(client->on_slot.load());
  });
  if (refused) GTEST_SKIP() << *refused;
}

// Legacy engines across cycles: a port already attached is not attached
// again; the client takes the primary's subscriptions and views; a legacy
// port that became the primary is detached while the others stay.
TEST(LocalCycle, LegacyAttachAcrossCyclesAndDetachOfTheNewPrimary) {
  CycleWorld world;
  const auto refused = testing_support::in_own_netns([&] {
    // The order matters below: index 0 is the stale slot a, 1 the current slot b, 2 the earlier
    // release on 3025.
    auto fakes = start_fakes({{3044, engine_script(kOld, 300, R"([{"agentId":"a1"}])")},
                              {3045, engine_script(kNew, 20, "[]") + kWelcomeThenClose},
                              {3025, engine_script(kOld, 9000, R"([{"agentId":"a2"}])", "stable")}});
    ASSERT_EQ(fakes.size(), 3u);
    auto services = world.services();
    const auto client = cc::CorraldClient::create(cc::Endpoint::local(3044));
    // The subscription and the view are set before the first cycle, so that the legacy clients it
    // creates have something to take over.
    client->subscribed.with([](cc::IdSet& s) { s.insert("a1"); });
    client->attach_view("a1");
    testing_support::LogCapture logs;
    // One capture spans both rounds, so the slots line is counted as 1 and then 2, while the
    // attach lines checked after the loop must still be there just once.
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      const auto result = cc::run_local_cycle(client, *services);
      ASSERT_TRUE(result) << result.error().reason << ": " << result.error().error;
      EXPECT_EQ(logs.matching("INFO corrald.slots engine=true a=3044:stale b=3045:current previous=3025:stale "
                              "primary=3045 legacy=3044,3025 exhausted=false")
                    .size(),
                static_cast<std::size_t>(round + 1));
      // The same two ports after either round: the second cycle finds them in the list and adds
      // nothing.
      EXPECT_EQ(legacy_ports(client), (std::vector<std::uint16_t>{3044, 3025}));
    }
    EXPECT_EQ(logs.matching("corrald.legacy_attached port=3044 children=1 reason=engineUpdate").size(), 1u);
    EXPECT_EQ(logs.matching("corrald.legacy_attached port=3025 children=1 reason=preEngine").size(), 1u);
    const auto legacy = client->legacy_clients();
    ASSERT_EQ(legacy.size(), 2u);
    // Keeps hold of the client for slot a, so its stopped flag can still be read after the cycle
    // has taken it off the list.
    const cc::ClientPtr old_slot = legacy[0];
    EXPECT_TRUE(old_slot->subscribed.copy().contains("a1"));
    EXPECT_TRUE(old_slot->has_attached_view("a1"));
    EXPECT_EQ(legacy[1]->live_child_ids(), std::vector<std::string>{"a2"});
    // Each legacy engine is served by its own thread.
    EXPECT_TRUE(testing_support::eventually([&] { return fakes[0]->log_has("\"type\":\"hello\""); }, e2e::kWait));
    EXPECT_TRUE(testing_support::eventually([&] { return fakes[2]->log_has("\"type\":\"hello\""); }, e2e::kWait));

    // The build on slot a is replaced by the expected one and slot b goes:
    // slot a is the primary now, its legacy client is detached.
    fakes[0].reset();
    fakes[1].reset();
    auto replaced = start_fakes({{3044, engine_script(kNew, 5, "[]") + kWelcomeThenClose}});
    ASSERT_EQ(replaced.size(), 1u);
    const auto result = cc::run_local_cycle(client, *services);
    ASSERT_TRUE(result) << result.error().reason << ": " << result.error().error;
    // With slot b empty and slot a at the expected build, 3044 moves from the legacy list to
    // primary, and 3025 stays where it was.
    EXPECT_EQ(logs.matching("INFO corrald.slots engine=true a=3044:current b=3045:empty previous=3025:stale "
                            "primary=3044 legacy=3025 exhausted=false")
                  .size(),
              1u);
    EXPECT_EQ(logs.matching("INFO corrald.legacy_detached port=3044 reason=nowPrimary").size(), 1u);
    EXPECT_EQ(legacy_ports(client), (std::vector<std::uint16_t>{3025}));
    // The detach stops the client of the new primary's port and no other.
    EXPECT_TRUE(old_slot->stopped.load());
    EXPECT_FALSE(legacy[1]->stopped.load());
    expect_welcomed(*replaced[0]);
    client->stop();
    services.reset();
  });
  if (refused) GTEST_SKIP() << *refused;
}

// Another user's listener on slot a that claims to be the expected engine is
// Foreign: the token goes to our engine on slot b only.
TEST(LocalCycle, AnotherUsersListenerOnSlotAIsForeign) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  CycleWorld world;
  const auto refused = testing_support::in_own_netns([&] {
    auto impostor = testing_support::start_impostor_listener(3044);
    ASSERT_TRUE(impostor);
    // Waits until the HTTP answers alone pass for our engine. Without this, the foreign verdict
    // below could come from a listener that wasn't up yet or answered wrongly, and would say
    // nothing about the check of the listener's owner.
    ASSERT_TRUE(testing_support::eventually(
        [] { return cc::probe_family(3044).kind == cc::FamilyVerdict::Kind::ours; }, e2e::kWait));
    auto fakes = start_fakes({{3045, engine_script(kNew, 20, "[]") + kWelcomeThenClose}});
    ASSERT_EQ(fakes.size(), 1u);

    auto services = world.services();
    const auto client = cc::CorraldClient::create(cc::Endpoint::local(3044));
    testing_support::LogCapture logs;
    const auto result = cc::run_local_cycle(client, *services);
    ASSERT_TRUE(result) << result.error().reason << ": " << result.error().error;
    EXPECT_EQ(logs.matching("INFO corrald.slots engine=true a=3044:foreign b=3045:current previous=- primary=3045 "
                            "legacy=- exhausted=false")
                  .size(),
              1u);
    // A foreign listener isn't kept as a legacy engine either, so no client is made for it.
    EXPECT_TRUE(client->legacy_clients().empty());
    expect_welcomed(*fakes[0]);
    ::kill(impostor->pid, SIGKILL);
    (void)spawn_gate::reap(impostor->pid);
  });
  if (refused) GTEST_SKIP() << *refused;
}

// Nothing runs: the shipped engine is installed, the launcher recorded, the
// real corrald started under the tmux keeper on slot a, and the link gets
// its welcome; stopping the client ends the served link and the cycle.
TEST(LocalCycle, RealEngineUnderTmuxReachesAWelcome) {
  CycleWorld world;
  const auto refused = testing_support::in_own_netns([&] {
    fs::create_directories(world.config_dir());
    // With both slots empty the request has no engine to make stale; it is still logged once, as
    // checked below.
    testing_support::spill(world.config_dir() / "corrald-restart", "");
    auto services = world.services(world.bundle_engine);
    const auto client = cc::CorraldClient::create(cc::Endpoint::local(3044));
    testing_support::LogCapture logs;
    // Written by the cycle's thread and read after the join, so it needs no lock.
    std::optional<cc::CycleResult> result;
    // The real engine doesn't close the session by itself, so the cycle needs a thread of its own
    // while this one waits and then stops the client.
    std::thread cycle([&] { result = cc::run_local_cycle(client, *services); });
    // The outcome is kept and asserted after the join: an ASSERT here would return with the thread
    // still joinable, and destroying such a std::thread terminates the process.
    const bool ready = testing_support::eventually([&] { return client->is_ready(); }, e2e::kStartWait);
    client->stop();
    cycle.join();
    ASSERT_TRUE(ready);
    ASSERT_TRUE(result);
    // Two layers: the line above checks that the cycle returned at all, this one that it returned
    // success.
    ASSERT_TRUE(*result) << result->error().reason << ": " << result->error().error;

    const fs::path engines = world.data_dir() / "engines" / "channels";
    const auto installed = cc::installed_engine_path();
    ASSERT_TRUE(installed);
    EXPECT_EQ(installed->parent_path(), engines / "bin");
    EXPECT_EQ(logs.matching("INFO engine.install outcome=installed").size(), 1u);
    EXPECT_EQ(testing_support::slurp(engines / "launchers" / "stable"), cc::current_executable()->string() + "\n");
    EXPECT_EQ(logs.matching("INFO corrald.slots engine=true a=3044:empty b=3045:empty previous=- primary=3044 "
                            "legacy=- exhausted=false")
                  .size(),
              1u);
    EXPECT_EQ(logs.matching("INFO corrald.restart_requested").size(), 1u);
    EXPECT_EQ(cc::local_engine_display_name(), std::optional<std::string>("Vantory engine (channels)"));
    const auto summary = cc::latest_inventory_summary();
    ASSERT_TRUE(summary);
    EXPECT_TRUE(summary->starts_with("flavor=stable daemons=0")) << *summary;
    // The keeper's session name ends in the slot's port, here 3044.
    EXPECT_EQ(logs.matching("corrald.launched session=vantory-engine-channels-3044 keeper=tmux port=3044").size(), 1u);
    EXPECT_EQ(client->port.copy(), std::optional<std::uint16_t>(3044));
    EXPECT_TRUE(client->on_slot.load());
    EXPECT_FALSE(client->foreign_engine.load());
    // The welcome was judged against the installed build: not stale.
    EXPECT_TRUE(logs.matching("corrald.stale_binary").empty());
    // The token must not appear in any line captured during the whole run, from the install to the
    // disconnect.
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find(*services->load_token()), std::string::npos) << line;
  });
  if (refused) GTEST_SKIP() << *refused;
}

}  // namespace

}  // namespace local_cycle_test
