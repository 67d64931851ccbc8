// Peer engine attach against fake engines: the skip reasons as a table on
// ports the kernel chose, two attachable ports with their rosters, calls
// racing for the same ports, a failed thread start, the fixed ports inside a
// network namespace of the test's own, and another user's listener.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agents-plugin/engine_link/corrald_client/link/link_test_fake.hpp"
#include "agents-plugin/engine_link/corrald_client/peer/peer_attach.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/probe_family.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/supervise_test_support.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/netns.hpp"
#include "testing/own_home.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace peer_attach_test {

namespace {

using namespace std::chrono_literals;
namespace cc = corrald_client;
namespace fs = std::filesystem;
using link_test::FakeEngine;
using testing_support::EnvGuard;

constexpr std::string_view kEngineId = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

// A loopback port nobody listens on (the kernel chose it, then it was closed).
std::uint16_t pa_silent_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "no port";
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string pa_script(std::string_view health, std::string_view ready = R"({"children":[]})") {
  return fmt::format("health 200 {}\nready 200 {}\n", health, ready);
}

// A home and configuration directory of the test's own; the sibling install
// has run unless told otherwise. Peer threads are kept, and joined once the
// primary is stopped.
struct PeerWorld {
  testing_support::ChildReaper reaper;
  testing_support::OwnHome home;
  testing_support::TempDir config{"vantory-config"};
  EnvGuard config_home{EnvGuard::Unprefixed{}, "XDG_CONFIG_HOME", config.path().string()};
  std::shared_ptr<sv_test::TestServices> services = std::make_shared<sv_test::TestServices>("peer-token");
  cc::ClientPtr primary = cc::CorraldClient::create(cc::Endpoint::local(1), cc::ClientRole::Primary);
  std::mutex mutex;  // guards threads and names
  std::vector<std::thread> threads;
  std::vector<std::string> names;
  bool refuse_threads = false;  // set before a call

  explicit PeerWorld(bool sibling_ran = true) {
    if (sibling_ran) fs::create_directories(config.path() / "com.vantory.nightly");
  }
  ~PeerWorld() {
    primary->stop();
    for (std::thread& t : threads) t.join();
  }
  cc::PeerAttachOptions options(std::uint16_t a, std::uint16_t b) {
    cc::PeerAttachOptions o;
    o.services = services;
    o.ports = {a, b};
    o.start_thread = [this](std::string name, std::function<void()> body) {
      std::lock_guard lock(mutex);
      names.push_back(name);
      if (refuse_threads) return false;
      threads.emplace_back(std::move(body));
      return true;
    };
    return o;
  }
  std::vector<std::uint16_t> peer_ports() const {
    std::vector<std::uint16_t> out;
    for (const cc::ClientPtr& p : primary->peer_clients()) out.push_back(p->endpoint.port().value_or(0));
    return out;
  }
};

// One port of a case: silent without a script, else a fake engine with it.
struct Port {
  std::unique_ptr<FakeEngine> fake;
  std::uint16_t port = 0;
  explicit Port(const std::optional<std::string>& script) {
    if (!script) {
      port = pa_silent_port();
      return;
    }
    fake = FakeEngine::start(*script);
    if (!fake) {
      ADD_FAILURE() << "fake engine did not start";
      return;
    }
    port = fake->port;
  }
};

TEST(PeerAttach, SkipReasonsAgainstFakeEngines) {
  const std::string nightly = pa_script(R"({"flavor":"nightly"})");
  struct Case {
    std::string name;
    std::optional<std::string> a, b;  // the two ports' scripts
    bool sibling_ran = true;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"the sibling never ran", {nightly}, {nightly}, false, "notRun"},
      {"both ports silent", {}, {}, true, "noAnswer"},
      {"an error status is no answer", {"health 500 {\"flavor\":\"nightly\"}\n"}, {}, true, "noAnswer"},
      {"this build's family engine",
       {pa_script(fmt::format(R"({{"flavor":" stable ","engineId":"{}"}})", kEngineId))}, {}, true, "familyEngine"},
      {"this build's flavour without an engine id", {pa_script(R"({"flavor":"stable"})")}, {}, true, "notForeign"},
      {"a nightly engine of the family",
       {pa_script(fmt::format(R"({{"flavor":"nightly","engineId":"{}"}})", kEngineId))}, {}, true, "familyEngine"},
      {"a nightly engine silent on /ready beats a family engine",
       {pa_script(fmt::format(R"({{"flavor":"stable","engineId":"{}"}})", kEngineId))},
       {pa_script(R"({"flavor":"nightly"})", "not json")}, true, "noAnswer"},
      {"no flavour, no object", {pa_script(R"({"flavor":"  "})")}, {pa_script("[1]")}, true, "notForeign"},
      {"a body that is no JSON", {pa_script("not json")}, {}, true, "notForeign"},
      {"the dev flavour is not the sibling",
       {pa_script(fmt::format(R"({{"flavor":"dev","engineId":"{}"}})", kEngineId))}, {}, true, "notForeign"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerWorld world(c.sibling_ran);
    Port a(c.a);
    Port b(c.b);
    testing_support::LogCapture log;
    const auto options = world.options(a.port, b.port);
    cc::attach_or_spawn_peer(options, world.primary);
    EXPECT_EQ(log.matching("corrald.peer_skipped").size(), 1u);
    EXPECT_EQ(log.matching(fmt::format("INFO corrald.peer_skipped port={} reason={}", a.port, c.reason)).size(), 1u);
    EXPECT_TRUE(world.primary->peer_clients().empty());
    EXPECT_TRUE(world.names.empty());
    // The same reason again logs nothing.
    cc::attach_or_spawn_peer(options, world.primary);
    EXPECT_EQ(log.matching("corrald.peer_skipped").size(), 1u);
    for (const Port* p : {&a, &b}) {
      if (p->fake) {
        EXPECT_EQ(p->fake->log_has("request /health"), c.sibling_ran) << p->fake->log_text();
      } else {
        // Nothing was started on a silent port.
        EXPECT_EQ(cc::probe_family(p->port).kind, cc::FamilyVerdict::Kind::nobody);
      }
    }
  }
}

TEST(PeerAttach, TwoAttachablePortsGetOnePeerEachWithTheirRosters) {
  PeerWorld world;
  // a1 alive, a2 without "alive" (live too), gone not alive, an entry without a string id.
  auto a = FakeEngine::start(pa_script(
      R"({"flavor":"nightly"})",
      R"({"children":[{"agentId":"a2","bypassLaunch":true},{"agentId":"a1","alive":true},{"agentId":"gone","alive":false},{"agentId":5}]})"));
  // An engine id that is not lowercase hexadecimal is no engine id.
  auto b = FakeEngine::start(pa_script(R"({"flavor":"nightly","engineId":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"})"));
  ASSERT_TRUE(a && b);
  world.primary->subscribed.with([](cc::IdSet& s) { s.insert("s1"); });
  world.primary->attach_view("v1");
  world.primary->attach_view("v1");
  testing_support::LogCapture log;
  const auto options = world.options(a->port, b->port);
  cc::attach_or_spawn_peer(options, world.primary);
  ASSERT_EQ(world.peer_ports(), (std::vector<std::uint16_t>{a->port, b->port}));
  EXPECT_EQ(log.matching(fmt::format("INFO corrald.peer_attached port={} children=2", a->port)).size(), 1u);
  EXPECT_EQ(log.matching(fmt::format("INFO corrald.peer_attached port={} children=0", b->port)).size(), 1u);
  EXPECT_TRUE(log.matching("peer_skipped").empty());
  EXPECT_EQ(world.names, (std::vector<std::string>{fmt::format("vantory-corrald-peer-{}", a->port),
                                                   fmt::format("vantory-corrald-peer-{}", b->port)}));
  const cc::ClientPtr peer = world.primary->peer_clients().front();
  EXPECT_EQ(peer->role, cc::ClientRole::Peer);
  EXPECT_EQ(peer->port.copy(), a->port);
  EXPECT_EQ(peer->live_child_ids(), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_TRUE(peer->ready_doc.copy().has_value());
  EXPECT_TRUE(peer->subscribed.copy().contains("s1"));
  EXPECT_EQ(peer->attached_views.copy().at("v1"), 2u);
  EXPECT_EQ(world.primary->peer_holding_child("a2"), peer);

  // The peer threads run the connect-and-serve loop with the token.
  for (FakeEngine* f : {a.get(), b.get()}) {
    EXPECT_TRUE(testing_support::eventually([&] { return f->log_has("auth Bearer peer-token"); }, e2e::kWait))
        << f->log_text();
  }
  // A later call finds both ports taken.
  cc::attach_or_spawn_peer(options, world.primary);
  EXPECT_EQ(world.peer_ports().size(), 2u);
  EXPECT_EQ(log.matching("corrald.peer_attached").size(), 2u);
  EXPECT_EQ(world.names.size(), 2u);
}

TEST(PeerAttach, ConcurrentCallsNeverGiveAPortTwoPeers) {
  {
    // The step itself, raced by many threads at once, round after round.
    constexpr int kRounds = 50;
    constexpr int kThreads = 16;
    for (int round = 0; round < kRounds; ++round) {
      const cc::ClientPtr primary = cc::CorraldClient::create(cc::Endpoint::local(1), cc::ClientRole::Primary);
      std::atomic<int> made{0};
      std::barrier start(kThreads);
      std::vector<std::thread> racers;
      for (int i = 0; i < kThreads; ++i) {
        racers.emplace_back([&, i] {
          start.arrive_and_wait();
          if (cc::attach_peer_client(primary, static_cast<std::uint16_t>(5026 + 10 * (i % 2)), std::nullopt)) {
            made.fetch_add(1);
          }
        });
      }
      for (std::thread& t : racers) t.join();
      ASSERT_EQ(made.load(), 2) << "round " << round;
      ASSERT_EQ(primary->peer_clients().size(), 2u);
    }
  }
  // Whole calls against two fake engines.
  PeerWorld world;
  auto a = FakeEngine::start(pa_script(R"({"flavor":"nightly"})"));
  auto b = FakeEngine::start(pa_script(R"({"flavor":"nightly"})"));
  ASSERT_TRUE(a && b);
  testing_support::LogCapture log;
  const auto options = world.options(a->port, b->port);
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) callers.emplace_back([&] { cc::attach_or_spawn_peer(options, world.primary); });
  for (std::thread& t : callers) t.join();
  auto ports = world.peer_ports();
  std::sort(ports.begin(), ports.end());
  auto want = std::vector<std::uint16_t>{a->port, b->port};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ports, want);
  EXPECT_EQ(log.matching("corrald.peer_attached").size(), 2u);
  EXPECT_EQ(world.names.size(), 2u);
}

TEST(PeerAttach, AFailedThreadStartTakesThePeerBackOut) {
  PeerWorld world;
  auto a = FakeEngine::start(pa_script(R"({"flavor":"nightly"})"));
  ASSERT_TRUE(a);
  const std::uint16_t silent = pa_silent_port();
  testing_support::LogCapture log;
  const auto options = world.options(a->port, silent);
  world.refuse_threads = true;
  cc::attach_or_spawn_peer(options, world.primary);
  EXPECT_EQ(log.matching(fmt::format("WARN corrald.peer_spawn_failed port={}", a->port)).size(), 1u);
  EXPECT_TRUE(world.primary->peer_clients().empty());
  // The next call tries again.
  world.refuse_threads = false;
  cc::attach_or_spawn_peer(options, world.primary);
  EXPECT_EQ(world.peer_ports(), std::vector<std::uint16_t>{a->port});
  EXPECT_EQ(log.matching("corrald.peer_attached").size(), 2u);
}

// The system's own ports, 5026 before 5036, in a namespace of the test's own.
TEST(PeerAttach, TheFixedPortsInANamespaceOfItsOwn) {
  PeerWorld world;
  testing_support::LogCapture log;
  const auto refused = testing_support::in_own_netns([&] {
    // 5036 first: the order of the peers is the ports', not the starts'.
    auto b = FakeEngine::start(pa_script(R"({"flavor":"nightly"})"), {}, false, {"FAKE_ENGINE_PORT=5036"});
    auto a = FakeEngine::start(pa_script(R"({"flavor":"nightly"})"), {}, false, {"FAKE_ENGINE_PORT=5026"});
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->port, cc::kPeerPortA);
    ASSERT_EQ(b->port, cc::kPeerPortB);
    cc::PeerAttachOptions options = world.options(1, 1);
    options.ports = cc::PeerAttachOptions{}.ports;
    cc::attach_or_spawn_peer(options, world.primary);
    EXPECT_EQ(world.peer_ports(), (std::vector<std::uint16_t>{5026, 5036}));
    // The peer threads run in this namespace too; they end with the primary.
    world.primary->stop();
    for (std::thread& t : world.threads) t.join();
    world.threads.clear();
  });
  if (refused) GTEST_SKIP() << *refused;
  EXPECT_EQ(log.matching("INFO corrald.peer_attached port=5026").size(), 1u);
  EXPECT_EQ(log.matching("INFO corrald.peer_attached port=5036").size(), 1u);
}

// An impostor (uid 65534) that answers as the sibling's engine is never a
// peer and is not even asked for /ready; beside it a real sibling engine is.
TEST(PeerAttach, AnotherUsersListenerIsNeverAPeer) {
  const fs::path setpriv = "/usr/bin/setpriv";
  if (::geteuid() != 0 || !fs::exists(setpriv)) GTEST_SKIP() << "needs root and setpriv to listen as another user";
  PeerWorld world;
  auto impostor = FakeEngine::start(pa_script(R"({"flavor":"nightly"})"),
                                    {setpriv.string(), "--reuid=65534", "--regid=65534", "--clear-groups"}, true);
  if (!impostor) GTEST_SKIP() << "the fake engine cannot run as uid 65534 here (its path is closed to that user)";
  testing_support::LogCapture log;
  const std::uint16_t silent = pa_silent_port();
  cc::attach_or_spawn_peer(world.options(impostor->port, silent), world.primary);
  EXPECT_TRUE(world.primary->peer_clients().empty());
  EXPECT_EQ(log.matching(fmt::format("INFO corrald.peer_skipped port={} reason=notOwned", impostor->port)).size(), 1u);

  auto sibling = FakeEngine::start(pa_script(R"({"flavor":"nightly"})"));
  ASSERT_TRUE(sibling);
  cc::attach_or_spawn_peer(world.options(impostor->port, sibling->port), world.primary);
  EXPECT_EQ(world.peer_ports(), std::vector<std::uint16_t>{sibling->port});
  EXPECT_TRUE(impostor->log_has("request /health"));
  EXPECT_FALSE(impostor->log_has("request /ready")) << impostor->log_text();
  EXPECT_FALSE(impostor->log_has("auth")) << impostor->log_text();
}

}  // namespace

}  // namespace peer_attach_test
