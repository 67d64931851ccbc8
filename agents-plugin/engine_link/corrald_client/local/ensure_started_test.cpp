// The supervisor start (once a client, two detached threads that end with
// the client) and the freed-slot question of the engine-retire logic.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agents-plugin/engine_link/corrald_client/link/link_test_fake.hpp"
#include "agents-plugin/engine_link/corrald_client/local/ensure_started.hpp"
#include "agents-plugin/engine_link/corrald_client/local/local_cycle.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/netns.hpp"
#include "testing/own_home.hpp"
#include "testing/process.hpp"
#include "tests/e2e/harness.hpp"

namespace ensure_started_test {

namespace {

namespace cc = corrald_client;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every cycle fails at once; peer attempts are counted.
class CountingServices : public cc::EngineServices {
 public:
  std::expected<std::string, std::string> load_token() override { return std::unexpected(std::string("no token")); }
  std::unique_ptr<cc::FrameEffects> frame_effects(const cc::ClientPtr&, std::chrono::nanoseconds) override {
    return nullptr;
  }
  cc::CycleResult run_cycle(const cc::ClientPtr&) override {
    // Atomic because the supervisor thread counts while the test thread reads.
    cycles.fetch_add(1);
    return std::unexpected(cc::CycleFailure{"noToken", "no token"});
  }
  void attach_or_spawn_peer(const cc::ClientPtr&) override { peer_calls.fetch_add(1); }
  bool session_ending() override { return false; }

  std::atomic<int> cycles{0};
  std::atomic<int> peer_calls{0};
};

// The threads of this process whose (15-byte) name is `name`.
std::size_t threads_named(const std::string& name) {
  std::size_t n = 0;
  // Linux keeps one directory per thread here, and its `comm` file holds the name, which the
  // kernel limits to 15 bytes.
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    // The comparison adds 1 for a match and 0 otherwise.
    n += comm == name;
  }
  return n;
}

TEST(EnsureStarted, OnceAClientAndBothThreadsEndWithIt) {
  auto services = std::make_shared<CountingServices>();
  services->timings.peer_retry = 50ms;
  // A weak pointer shows when the last owner lets go without being an owner itself.
  const std::weak_ptr<CountingServices> held = services;
  const auto client = cc::CorraldClient::create(cc::Endpoint::local(1));
  cc::ensure_started(client, services);
  // One cycle shows the supervisor running. Two peer calls are asked for because a single one
  // would not show that the attempt is repeated.
  ASSERT_TRUE(testing_support::eventually([&] { return services->cycles.load() >= 1 && services->peer_calls >= 2; },
                                          e2e::kWait));
  EXPECT_TRUE(client->started.load());
  // "vantory-corrald-supervisor-local" and "vantory-corrald-peer-retry-local", cut to 15 bytes.
  EXPECT_EQ(threads_named("vantory-corrald"), 2u);

  // Capturing begins after the first start, so the check for spawn failures covers what is logged
  // from the second call on.
  testing_support::LogCapture logs;
  cc::ensure_started(client, services);
  EXPECT_EQ(threads_named("vantory-corrald"), 2u) << "a second start starts nothing";
  EXPECT_TRUE(logs.matching("spawn_failed").empty());

  // The client is stopped and the test's own reference dropped; from then on the services live
  // just as long as the threads hold them.
  client->stop();
  services.reset();
  EXPECT_TRUE(testing_support::eventually([&] { return held.expired(); }, e2e::kWait))
      << "the detached threads let go of the services once the client is stopped";
  // A thread lets go of the services just before it returns.
  EXPECT_TRUE(testing_support::eventually([&] { return threads_named("vantory-corrald") == 0u; }, e2e::kWait))
      << threads_named("vantory-corrald") << " threads left";
}

// Frames go nowhere.
class SilentApp : public cc::EffectsApp {
 public:
  std::expected<void, std::string> emit(std::string_view, std::string_view) override { return {}; }
};

// The production services under the real supervisor: the planning cycle
// links the engine on slot a; stopping the client ends both threads.
TEST(EnsureStarted, TheSupervisorRunsThePlanningCycle) {
  testing_support::ChildReaper reaper;
  testing_support::OwnHome home;
  testing_support::EnvGuard no_port_base("PORT_BASE", std::nullopt);
  // The slot ports are fixed numbers, so the test runs in its own network namespace, where engines
  // of the host cannot occupy them. A returned text is the reason the namespace was refused, and
  // the test is then skipped.
  const auto refused = testing_support::in_own_netns([&] {
    auto fake = link_test::FakeEngine::start(
        "health 200 {\"flavor\":\"channels\",\"buildNumber\":99999999999}\nready 200 {\"children\":[]}\n"
        "session\nwait hello\nwelcome\n",
        {}, false, {"FAKE_ENGINE_PORT=3044"});
    ASSERT_TRUE(fake);
    auto services = std::make_shared<cc::LocalEngineServices>(kit::AppHandle{}, std::make_shared<SilentApp>());
    // No file exists at this path, so `lc_install` finds nothing to install and the cycle has to
    // work with the engine that already answers.
    services->options.shipped_engine = home.path() / "no-engine-here";
    services->options.start.resolve_probes = [] {};
    services->timings.peer_retry = 50ms;
    std::atomic<int> peer_attempts{0};
    // The hook holds the counter by reference, which is why the body ends by waiting for the
    // services to be gone before the counter leaves scope.
    services->peer_attach = [&](const cc::ClientPtr&) { peer_attempts.fetch_add(1); };
    const std::weak_ptr<cc::LocalEngineServices> held = services;
    const auto client = cc::CorraldClient::create(cc::Endpoint::local(3044));
    testing_support::LogCapture logs;
    cc::ensure_started(client, services);
    // Dropped right after the start, so the cycle below runs on the references that the threads
    // took.
    services.reset();
    ASSERT_TRUE(testing_support::eventually([&] { return client->is_ready(); }, e2e::kWait));
    // Slot a answers with a build that counts as current and slot b is empty, so the plan keeps
    // 3044 as primary, with no legacy engine and the slots not exhausted.
    EXPECT_EQ(logs.matching("INFO corrald.slots engine=true a=3044:current b=3045:empty previous=- primary=3044 "
                            "legacy=- exhausted=false")
                  .size(),
              1u);
    EXPECT_TRUE(logs.matching("corrald.cycle_failed").empty());
    // The cycle sets the port just before it links, so a ready client must already carry it.
    EXPECT_EQ(client->port.copy(), std::optional<std::uint16_t>(3044));
    // The cycle's own peer step and the peer-retry thread both ask.
    EXPECT_TRUE(testing_support::eventually([&] { return peer_attempts.load() >= 2; }, e2e::kWait));
    client->stop();
    EXPECT_TRUE(testing_support::eventually([&] { return held.expired(); }, e2e::kWait));
  });
  if (refused) GTEST_SKIP() << *refused;
}

TEST(OtherSlotFreed, OnlyTheExhaustedLocalClientWithTheOtherSlotEmpty) {
  testing_support::ChildReaper reaper;
  testing_support::OwnHome home;
  const kit::AppHandle app;
  const auto refused = testing_support::in_own_netns([&] {
    // Sets the flag directly instead of running a planning cycle, and gives each use a new client
    // so that no case inherits state from another.
    const auto exhausted = [] {
      auto c = cc::CorraldClient::create(cc::Endpoint::local(3044));
      c->slots_exhausted.store(true);
      return c;
    };
    testing_support::LogCapture logs;
    // Slot b empty: slot a's engine going away is no news, b's is.
    EXPECT_TRUE(cc::other_slot_freed(app, exhausted(), std::nullopt, 3044));
    EXPECT_EQ(logs.matching("INFO corrald.slots_freed port=3045 — re-planning so the superseded daemon migrates")
                  .size(),
              1u);

    struct Case {
      const char* name;
      cc::ClientPtr client;
      std::optional<std::string> host;
      std::uint16_t port;
    };
    auto not_exhausted = cc::CorraldClient::create(cc::Endpoint::local(3044));
    auto legacy_role = cc::CorraldClient::create(cc::Endpoint::local(3044), cc::ClientRole::Legacy);
    legacy_role->slots_exhausted.store(true);
    auto with_legacy = exhausted();
    // One attached legacy client is enough to make the answer false, whatever its port.
    with_legacy->legacy.with([](std::vector<cc::ClientPtr>& v) {
      v.push_back(cc::CorraldClient::create(cc::Endpoint::local(3025), cc::ClientRole::Legacy));
    });
    const std::vector<Case> cases = {
        {"a remote client", exhausted(), std::string("h1"), 3044},
        {"slots not exhausted", not_exhausted, std::nullopt, 3044},
        {"a legacy client", legacy_role, std::nullopt, 3044},
        {"not a slot port", exhausted(), std::nullopt, 3025},
        {"legacy engines still attached", with_legacy, std::nullopt, 3044},
    };
    // Each case differs from the accepted call above in one condition, while 3045 stays empty, so
    // each refusal is owed to that condition alone.
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_FALSE(cc::other_slot_freed(app, c.client, c.host, c.port));
    }
    // The other slot still answers, even with an engine of the expected build.
    auto fake = link_test::FakeEngine::start(
        "health 200 {\"flavor\":\"channels\",\"buildNumber\":99999999999}\nready 200 {\"children\":[]}\n", {}, false,
        {"FAKE_ENGINE_PORT=3044"});
    ASSERT_TRUE(fake);
    // Asking about 3045 makes 3044 the other slot, and the fake engine answers there.
    EXPECT_FALSE(cc::other_slot_freed(app, exhausted(), std::nullopt, 3045));
    // Still the single line from the accepted call: none of the refused ones logged that a slot
    // was freed.
    EXPECT_EQ(logs.matching("corrald.slots_freed").size(), 1u);
  });
  if (refused) GTEST_SKIP() << *refused;
}

}  // namespace

}  // namespace ensure_started_test
