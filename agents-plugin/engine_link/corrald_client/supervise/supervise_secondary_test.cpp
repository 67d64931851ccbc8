// Legacy and peer engines: a child held by a legacy engine gets its sends
// while the client's own link is down; a legacy engine that exits is dropped
// after five liveness probes with "reason=migrated"; a peer that speaks
// protocol 1 is dropped. Also subscriptions (each agent's subscribe goes out
// once on each link, whether the sender or the pass after a welcome sends it)
// and the release before a relaunch against an engine that never confirms.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agents-plugin/engine_link/corrald_client/state/send.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/secondary.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/supervise_e2e_support.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/files.hpp"

namespace supervise_secondary_test {

namespace {

using namespace std::chrono_literals;
namespace cc = corrald_client;
namespace fs = std::filesystem;

// fake_engine with a script, on a port the kernel picked.
struct FakeEngine {
  e2e::ScratchDir dir;
  std::optional<e2e::Process> process;
  std::uint16_t port = 0;

  explicit FakeEngine(const std::string& script) {
    const fs::path script_file = dir.path() / "script";
    std::ofstream(script_file) << script;
    std::vector<std::string> env = {"FAKE_ENGINE_SCRIPT=" + script_file.string(),
                                    "FAKE_ENGINE_PORT_FILE=" + (dir.path() / "port").string(),
                                    "FAKE_ENGINE_LOG=" + log_path().string(), "PATH=/usr/bin:/bin"};
    auto p = e2e::Process::spawn(VANTORY_FAKE_ENGINE, {VANTORY_FAKE_ENGINE}, env, dir.path(), dir.path() / "out",
                                 dir.path() / "err");
    if (!p) {
      ADD_FAILURE() << p.error();
      return;
    }
    process.emplace(std::move(*p));
    std::string text;
    if (!testing_support::eventually(
            [&] {
              text = testing_support::slurp(dir.path() / "port");
              return text.ends_with('\n');
            },
            e2e::kWait)) {
      ADD_FAILURE() << "fake_engine wrote no port";
      return;
    }
    port = static_cast<std::uint16_t>(std::stoul(text));
  }
  ~FakeEngine() {
    if (process) process->kill_and_reap();
  }
  fs::path log_path() const { return dir.path() / "log"; }
  std::size_t count(std::string_view line) const {
    std::ifstream in(log_path());
    std::size_t n = 0;
    for (std::string l; std::getline(in, l);) n += l == line;
    return n;
  }
};

std::shared_ptr<sv_test::TestServices> sec_services(std::string token) {
  auto s = std::make_shared<sv_test::TestServices>(std::move(token));
  s->timings.probe_gap = 100ms;
  s->timings.legacy_retry = 100ms;
  s->timings.roster_timeout = 1500ms;
  return s;
}

TEST(SuperviseSecondary, ALegacyHeldChildGetsItsSendsThenTheLegacyIsDroppedWhenItExits) {
  testing_support::LogCapture log;
  auto legacy_engine = sv_test::start_engine();
  auto own_engine = sv_test::start_engine();
  ASSERT_TRUE(legacy_engine && own_engine);
  auto app = std::make_shared<cc::recorders::RecordingApp>();
  const cc::ClientPtr primary =
      cc::CorraldClient::create(cc::Endpoint::local(own_engine->endpoint().port), cc::ClientRole::Primary, app);
  auto services = sec_services(legacy_engine->token());
  // The primary links to its own engine, which then dies: its link is down
  // (and its supervisor keeps failing) for the rest of the test.
  cc::Supervision supervision(primary, services);
  ASSERT_TRUE(testing_support::eventually([&] { return primary->is_ready(); }, e2e::kWait));
  own_engine->process().signal(SIGKILL);
  ASSERT_TRUE(own_engine->wait_exit());
  ASSERT_TRUE(testing_support::eventually([&] { return !primary->current_link(); }, e2e::kWait));
  cc::ClientPtr legacy;
  std::thread thread = cc::attach_legacy(primary, legacy_engine->endpoint().port, services, &legacy);
  const std::uint16_t port = legacy_engine->endpoint().port;
  ASSERT_TRUE(testing_support::eventually([&] { return legacy->is_ready(); }, e2e::kWait));
  EXPECT_EQ(log.matching(fmt::format("corrald.legacy_attached port={} children=0 reason=preEngine", port)).size(), 1u);

  const fs::path record = legacy_engine->dir() / "fake-stdin";
  const auto spawn =
      sv_test::fake_claude_spawn(*legacy_engine, VANTORY_FAKE_CLAUDE, {{"FAKE_CLAUDE_RECORD", record.string()}});
  cc::subscribe(primary, "a1");
  ASSERT_TRUE(cc::send_spawn_frame(legacy, "a1", spawn, cc::kBypassFalse));
  ASSERT_TRUE(testing_support::eventually([&] { return legacy->child_live_here("a1"); }, e2e::kWait));
  EXPECT_EQ(cc::route_for(primary, "a1"), legacy);

  EXPECT_EQ(cc::send(primary, std::nullopt, protocol::Ping{}).error(), "corrald not connected");
  ASSERT_TRUE(cc::send(primary, "a1", sv_test::user_text("routed through the legacy engine", "m1")));
  EXPECT_TRUE(testing_support::eventually(
      [&] { return testing_support::slurp(record).find("routed through the legacy engine") != std::string::npos; },
      e2e::kWait));
  EXPECT_EQ(cc::launch_state(primary, "a1"), cc::LaunchState::WithoutBypass);
  EXPECT_EQ(cc::ensure_child_released(primary, "a1", e2e::kWait), cc::ReleaseOutcome::Released);

  // The legacy engine goes away: five probes find nobody, then it is dropped.
  legacy_engine->process().signal(SIGTERM);
  ASSERT_TRUE(legacy_engine->wait_exit());
  const auto gone_from = std::chrono::steady_clock::now();
  thread.join();
  EXPECT_GE(std::chrono::steady_clock::now() - gone_from, 300ms);
  EXPECT_TRUE(primary->legacy_clients().empty());
  EXPECT_TRUE(legacy->stopped.load());
  EXPECT_TRUE(primary->updated_at.copy().has_value());
  const auto commit = primary->engine_commit.copy();
  EXPECT_EQ(log.matching(fmt::format("INFO corrald.updated reason=migrated legacy_port={} commit={}", port,
                                     commit ? *commit : std::string("-")))
                .size(),
            1u);
  testing_support::end_children();
}

TEST(SuperviseSecondary, ALegacyEngineOfAnotherFlavourIsProbedFiveTimesThenDropped) {
  testing_support::LogCapture log;
  // Answers /health as the other family and refuses the upgrade.
  FakeEngine fake("health 200 {\"flavor\":\"channels\"}\nupgrade reject\n");
  ASSERT_NE(fake.port, 0);
  const cc::ClientPtr primary = cc::CorraldClient::create(cc::Endpoint::local(1), cc::ClientRole::Primary);
  primary->update_running.store(true);
  auto services = sec_services("token");
  cc::ClientPtr legacy;
  std::thread thread = cc::attach_legacy(primary, fake.port, services, &legacy);
  cc::ClientPtr again;
  EXPECT_FALSE(cc::attach_legacy(primary, fake.port, services, &again).joinable()) << "one client per port";
  EXPECT_EQ(again, legacy);
  thread.join();
  EXPECT_EQ(fake.count("request /health"), 5u);
  EXPECT_EQ(log.matching(fmt::format("corrald.legacy_cycle_failed port={} reason=connectFailed", fake.port)).size(),
            1u);
  EXPECT_TRUE(primary->legacy_clients().empty());
  EXPECT_FALSE(primary->update_running.load()) << "the awaited update counts as done";
  EXPECT_EQ(log.matching("corrald.updated reason=migrated").size(), 1u);
}

TEST(SuperviseSecondary, APeerSpeakingProtocolOneIsDropped) {
  testing_support::LogCapture log;
  FakeEngine fake("session\nwelcome 1\n");
  ASSERT_NE(fake.port, 0);
  const cc::ClientPtr primary = cc::CorraldClient::create(cc::Endpoint::local(1), cc::ClientRole::Primary);
  auto services = sec_services("token");
  cc::ClientPtr peer;
  std::thread thread = cc::attach_peer(primary, fake.port, services, &peer);
  thread.join();
  EXPECT_TRUE(primary->peer_clients().empty());
  EXPECT_TRUE(peer->stopped.load());
  EXPECT_TRUE(std::holds_alternative<cc::CorraldStatus::VersionSkew>(peer->status_now().state));
  EXPECT_EQ(log.matching(fmt::format("WARN corrald.peer_skipped port={} reason=versionSkew daemon_protocol=1 "
                                     "app_protocol=2",
                                     fake.port))
                .size(),
            1u);
  EXPECT_TRUE(log.matching("corrald.peer_reconnected").empty());
}

// Lines of the fake's log that are text messages holding every needle.
std::size_t sec_texts(const FakeEngine& f, std::initializer_list<std::string_view> needles) {
  std::ifstream in(f.log_path());
  std::size_t n = 0;
  for (std::string l; std::getline(in, l);) {
    if (!l.starts_with("text ")) continue;
    bool all = true;
    for (std::string_view needle : needles) all = all && l.find(needle) != std::string::npos;
    n += all;
  }
  return n;
}

// Runs `on_ready` while the client reports its engine ready: the welcome
// was accepted and the pass after it has not run yet.
class SecReadyHookApp : public cc::AppHandle {
 public:
  std::function<void()> on_ready;  // set before the client links
  std::expected<void, std::string> emit(std::string_view event, std::string_view payload) override {
    const bool ready = payload.find(R"("kind":"ready")") != std::string_view::npos ||
                       payload.find(R"("kind":"staleBinary")") != std::string_view::npos;
    if (event == "corrald:status" && ready && on_ready) on_ready();
    return {};
  }
};

// True when no connection of the fake's log got a subscribe before its hello.
bool sec_hello_first(const FakeEngine& f) {
  std::ifstream in(f.log_path());
  bool hello = false;
  for (std::string l; std::getline(in, l);) {
    if (l == "upgraded") hello = false;
    if (l.starts_with("text ") && l.find(R"("type":"hello")") != std::string::npos) hello = true;
    if (l.starts_with("text ") && l.find(R"("type":"subscribe")") != std::string::npos && !hello) return false;
  }
  return true;
}

TEST(SuperviseSubscribe, EachAgentsSubscribeGoesOutOncePerLink) {
  testing_support::LogCapture log;
  // After its welcome each session sends one more frame: once the client has
  // handled it, the pass after the welcome has written its subscribes. The
  // second engine holds its welcome back until a ping arrives.
  const std::string mark = "send {\"v\":2,\"msg\":{\"type\":\"error\",\"code\":\"mark\",\"message\":\"m\"}}\n";
  FakeEngine fake("session\nwelcome\n" + mark + "session\nwait \"type\":\"ping\"\nwelcome\n" + mark);
  ASSERT_NE(fake.port, 0);
  auto services = sec_services("token");
  auto app = std::make_shared<SecReadyHookApp>();
  const cc::ClientPtr c = cc::CorraldClient::create(cc::Endpoint::local(fake.port), cc::ClientRole::Primary, app);
  app->on_ready = [weak = std::weak_ptr<cc::CorraldClient>(c)] {
    if (const cc::ClientPtr client = weak.lock()) cc::subscribe(client, "a1");
  };
  cc::Supervision supervision(c, services);
  ASSERT_TRUE(testing_support::eventually([&] { return services->frames.load() >= 1; }, e2e::kWait));
  std::size_t pings = 0;
  // A ping sent now goes after the pass's writes; once the fake has it, it has them too.
  const auto sync = [&] {
    EXPECT_TRUE(cc::send(c, std::nullopt, protocol::Ping{}));
    ++pings;
    return testing_support::eventually([&] { return sec_texts(fake, {"\"type\":\"ping\""}) >= pings; }, e2e::kWait);
  };
  const auto subscribes = [&](std::string_view agent) {
    return sec_texts(fake, {fmt::format("\"agentId\":\"{}\"", agent), "\"type\":\"subscribe\""});
  };
  // A subscribe between the welcome and the pass after it goes out once.
  ASSERT_TRUE(sync());
  EXPECT_EQ(subscribes("a1"), 1u);
  EXPECT_TRUE(log.matching("corrald.resubscribe").empty()) << "the pass had nothing left to send";

  // Subscribed already: nothing; dropped and subscribed again: once more.
  const auto first = c->current_link();
  cc::subscribe(c, "a1");
  EXPECT_TRUE(c->drop_subscription("a1"));
  cc::subscribe(c, "a1");
  ASSERT_TRUE(sync());
  EXPECT_EQ(subscribes("a1"), 2u);

  // A new link, before its welcome: the pass after the welcome sends both.
  first->close();
  ASSERT_TRUE(testing_support::eventually(
      [&] {
        const auto now = c->current_link();
        return now && now != first;
      },
      e2e::kWait));
  cc::subscribe(c, "a2");
  ASSERT_TRUE(sync());  // lets the welcome go
  ASSERT_TRUE(testing_support::eventually([&] { return services->frames.load() >= 2; }, e2e::kWait));
  ASSERT_TRUE(sync());
  EXPECT_EQ(subscribes("a1"), 3u);
  EXPECT_EQ(subscribes("a2"), 1u);
  EXPECT_EQ(log.matching("INFO corrald.resubscribe agents=2").size(), 1u);
  EXPECT_TRUE(sec_hello_first(fake)) << testing_support::slurp(fake.log_path());
  supervision.stop();
}

TEST(SuperviseRelaunch, TheReleaseInterruptsFirstAndAsksOnlyTheEnginesThatHoldTheChild) {
  FakeEngine fake("session\nwelcome\n");
  ASSERT_NE(fake.port, 0);
  auto services = sec_services("token");
  const cc::ClientPtr c = cc::CorraldClient::create(cc::Endpoint::local(fake.port));
  const cc::ClientPtr peer = cc::CorraldClient::create(cc::Endpoint::local(1), cc::ClientRole::Peer);
  c->peers.set({peer});
  cc::Supervision supervision(c, services);
  ASSERT_TRUE(testing_support::eventually([&] { return c->is_ready(); }, e2e::kWait));
  c->note_child_live("here");
  peer->note_child_live("on-peer");
  struct Case {
    const char* agent;
    cc::ReleaseOutcome outcome;
    bool asked;  // interrupt and release went out
  };
  const Case cases[] = {
      {"here", cc::ReleaseOutcome::NotConfirmed, true},         // this engine never answers
      {"nowhere", cc::ReleaseOutcome::NothingToRelease, false},  // no child anywhere
      {"on-peer", cc::ReleaseOutcome::NothingToRelease, false},  // a peer's child is not ours to release
  };
  for (const Case& k : cases) {
    EXPECT_EQ(gui::release_child_for_relaunch(c, k.agent, 100ms), k.outcome) << k.agent;
  }
  corrald_client::ChildControl& control = *c;
  EXPECT_EQ(control.release_for_relaunch("nowhere"), 0);
  ASSERT_TRUE(cc::send(c, std::nullopt, protocol::Ping{}));
  ASSERT_TRUE(testing_support::eventually([&] { return sec_texts(fake, {"\"type\":\"ping\""}) == 1; }, e2e::kWait));
  for (const Case& k : cases) {
    const std::string id = fmt::format("\"agentId\":\"{}\"", k.agent);
    EXPECT_EQ(sec_texts(fake, {id, R"("msg":{"type":"interrupt","cancelQueued":false})"}), k.asked ? 1u : 0u)
        << k.agent;
    EXPECT_EQ(sec_texts(fake, {id, R"("type":"release")"}), k.asked ? 1u : 0u) << k.agent;
  }
  // The interrupt went first.
  const std::string log = testing_support::slurp(fake.log_path());
  EXPECT_LT(log.find("\"type\":\"interrupt\""), log.find("\"type\":\"release\"")) << log;
  supervision.stop();
}

}  // namespace

}  // namespace supervise_secondary_test
