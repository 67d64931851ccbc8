// Taking an agent over from the other install: the local client and a peer
// client each linked to tests/fakes/fake_engine (which logs what it reads);
// the peer's answer comes through the client's take-answer entry, as its
// frame handler gives it.
#include "agents-plugin/agents/launch/take_thread/take_thread.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/sessions/spawn_wiring/admission_sessions.hpp"
#include "agents-plugin/engine_link/corrald_client/link/link.hpp"
#include "agents-plugin/engine_link/corrald_client/link/link_test_fake.hpp"
#include "agents-plugin/engine_link/engine_install/ports.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/own_home.hpp"
#include "testing/process.hpp"
#include "testing/recording_app.hpp"

namespace take_thread_test {

namespace cc = corrald_client;
using namespace std::chrono_literals;
using testing_support::LogCapture;

// Answers what the test sets for every program and kind.
class TtProbe final : public gui::HarnessProbe {
 public:
  TtProbe(bool installed, bool logged_in) : installed_(installed), logged_in_(logged_in) {}
  bool binary_installed(std::string_view) const override { return installed_; }
  bool logged_in(workspace::AgentKind) const override { return logged_in_; }

 private:
  bool installed_;
  bool logged_in_;
};

bool tt_link(const cc::ClientPtr& client, const link_test::FakeEngine& fake) {
  auto io = cc::CorraldIo::connect(cc::Endpoint::local(fake.port), "tok");
  if (!io) {
    ADD_FAILURE() << io.error().describe();
    return false;
  }
  client->set_link(std::move(*io));
  return true;
}

struct TakeWorld {
  testing_support::OwnHome home;
  testing_support::RecordingApp app;
  std::shared_ptr<agents_plugin::AppState> state = agents_plugin::AppState::make(app);
  std::unique_ptr<link_test::FakeEngine> local_fake = link_test::FakeEngine::start("");
  std::unique_ptr<link_test::FakeEngine> peer_fake = link_test::FakeEngine::start("");
  cc::ClientPtr local = state->local_client();
  cc::ClientPtr peer = cc::CorraldClient::create(cc::Endpoint::local(cc::kSlotPorts[1]), cc::ClientRole::Peer);
  gui::TakeSeams seams;
  bool installed = true;
  bool logged_in = true;

  TakeWorld() {
    workspace::Project p;
    p.id = "p1";
    p.path = home.path().string();
    for (auto [id, kind] : {std::pair{"claude", workspace::AgentKind::claude},
                            std::pair{"codex", workspace::AgentKind::codex}, std::pair{"muse", workspace::AgentKind::muse}}) {
      workspace::Agent a;
      a.id = id;
      a.kind = kind;
      a.in_place = true;
      p.agents.push_back(a);
    }
    workspace::Agent far;
    far.id = "far";
    far.host_id = "h1";
    p.agents.push_back(far);
    state->store().workspace.lock()->projects = {p};
    seams.answer_wait = 2s;
    seams.machine_probe = [this](std::optional<std::filesystem::path>) -> std::unique_ptr<gui::HarnessProbe> {
      return std::make_unique<TtProbe>(installed, logged_in);
    };
  }
  bool start(std::vector<std::string> features = {"codexAppServer", "museMsp"}) {
    if (!local_fake || !peer_fake || !tt_link(local, *local_fake) || !tt_link(peer, *peer_fake)) return false;
    local->status.with([](cc::CorraldStatus& s) { s.state = cc::CorraldStatus::Ready{"test"}; });
    local->features.with([&](std::vector<std::string>& f) { f = std::move(features); });
    local->peers.with([&](std::vector<cc::ClientPtr>& v) { v.push_back(peer); });
    return true;
  }
  void peer_holds(std::string_view agent) { peer->live_children.with([&](cc::IdSet& s) { cc::insert_id(s, agent); }); }
  gui::Service<gui::TakeThreadOutcome> take(std::string_view agent) {
    return gui::gui_take_thread_blocking(app, *state, agent, seams);
  }
  bool peer_asked() const { return peer_fake->log_has("releaseIfIdle"); }
  // The take requests the peer engine has read so far.
  std::size_t peer_asks() const {
    const std::string log = peer_fake->log_text();
    std::size_t n = 0;
    for (std::size_t at = log.find("releaseIfIdle"); at != std::string::npos; at = log.find("releaseIfIdle", at + 1)) ++n;
    return n;
  }
  // Answers the take once the peer engine has read its request (one more
  // than it had read when this was called: an earlier take's request is no
  // sign of this one).
  std::thread answer_when_asked(cc::TakeOutcome outcome, std::string agent) {
    return std::thread([this, outcome = std::move(outcome), agent = std::move(agent), before = peer_asks()] {
      if (testing_support::eventually([&] { return peer_asks() > before; }, e2e::kWait)) peer->answer_take(agent, outcome);
    });
  }
};

std::string tt_render(const gui::Service<gui::TakeThreadOutcome>& r) {
  if (!r) return "err " + r.error();
  return r->outcome + " reason=" + r->reason.value_or("-") + " title=" + r->peer_title.value_or("-");
}

TEST(TakeThread, NoOtherEngineHoldsTheSession) {
  TakeWorld w;
  ASSERT_TRUE(w.start());
  LogCapture logs;
  EXPECT_EQ(tt_render(w.take("claude")), "taken reason=- title=Vantory Nightly");
  EXPECT_TRUE(w.state->ownership.owners.holds("claude"));
  EXPECT_EQ(logs.matching("INFO gui.take agent=claude outcome=taken peer=- hadChild=false reason=- waited_ms=").size(),
            1u);
  EXPECT_FALSE(w.peer_asked());
}

TEST(TakeThread, ThePeerReleasesOrRefuses) {
  TakeWorld w;
  ASSERT_TRUE(w.start());
  w.peer_holds("claude");
  LogCapture logs;
  std::thread answer = w.answer_when_asked(cc::TakeReleased{true}, "claude");
  EXPECT_EQ(tt_render(w.take("claude")), "taken reason=- title=Vantory Nightly");
  answer.join();
  EXPECT_TRUE(w.state->ownership.owners.holds("claude"));
  EXPECT_EQ(logs.matching("INFO gui.take agent=claude outcome=taken peer=1 hadChild=true reason=-").size(), 1u);

  w.peer_holds("codex");
  std::thread busy = w.answer_when_asked(cc::TakeBusy{"turnOpen"}, "codex");
  EXPECT_EQ(tt_render(w.take("codex")), "peerBusy reason=turnOpen title=Vantory Nightly");
  busy.join();
  EXPECT_FALSE(w.state->ownership.owners.holds("codex"));
  EXPECT_EQ(logs.matching("outcome=peerBusy peer=1 hadChild=false reason=turnOpen").size(), 1u);
  EXPECT_TRUE(w.peer->take_gates.copy().empty());
}

TEST(TakeThread, TimeoutThenALateAnswerHasNoEffect) {
  TakeWorld w;
  ASSERT_TRUE(w.start());
  w.peer_holds("claude");
  w.seams.answer_wait = 300ms;
  EXPECT_EQ(tt_render(w.take("claude")), "timeout reason=- title=Vantory Nightly");
  EXPECT_TRUE(w.peer_asked());
  EXPECT_TRUE(w.peer->take_gates.copy().empty());
  EXPECT_FALSE(w.peer->answer_take("claude", cc::TakeReleased{true}));
  EXPECT_FALSE(w.state->ownership.owners.holds("claude"));
}

TEST(TakeThread, APeerWithoutLinkIsUnreachable) {
  TakeWorld w;
  ASSERT_TRUE(w.start());
  w.peer->set_link(nullptr);
  w.peer_holds("claude");
  EXPECT_EQ(tt_render(w.take("claude")), "peerUnreachable reason=- title=Vantory Nightly");
  EXPECT_TRUE(w.peer->take_gates.copy().empty());
}

TEST(TakeThread, RefusalsBeforeAnyEngineIsAsked) {
  struct Case {
    std::string agent;
    std::vector<std::string> features;
    bool ready;
    bool installed;
    bool logged_in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"codex", {"museMsp"}, true, true, true, "err harnessDaemonTooOld"},
      {"codex", {"codexAppServer"}, false, true, true, "err harnessDaemonTooOld"},  // not ready: features unknown
      {"muse", {"codexAppServer"}, true, true, true, "err museDaemonTooOld"},
      {"muse", {"museMsp"}, true, false, true, "err harnessNotInstalled"},
      {"codex", {"codexAppServer"}, true, true, false, "err harnessLoginRequired"},
      {"claude", {}, true, false, false, "taken reason=- title=Vantory Nightly"},  // never probed
      {"codex", {"codexAppServer"}, true, true, true, "taken reason=- title=Vantory Nightly"},
      {"nobody", {}, true, true, true, "err agent not found"},
      {"far", {}, true, true, true, "err corrald not connected"},
  };
  for (const Case& c : cases) {
    TakeWorld w;
    ASSERT_TRUE(w.start(c.features));
    if (!c.ready) w.local->status.with([](cc::CorraldStatus& s) { s.state = cc::CorraldStatus::Idle{}; });
    w.installed = c.installed;
    w.logged_in = c.logged_in;
    w.peer_holds(c.agent);
    const bool taken = c.want.starts_with("taken");
    std::thread answer;
    if (taken) answer = w.answer_when_asked(cc::TakeReleased{false}, c.agent);
    LogCapture logs;
    EXPECT_EQ(tt_render(w.take(c.agent)), c.want) << c.agent;
    if (answer.joinable()) answer.join();
    if (!taken) {
      EXPECT_FALSE(w.peer_asked()) << c.agent;
    }
    if (c.want.ends_with("TooOld") || c.want.ends_with("Installed") || c.want.ends_with("Required")) {
      EXPECT_EQ(logs.matching("INFO gui.take_refused agent=" + c.agent + " reason=" + c.want.substr(4)).size(), 1u);
    }
  }
}

TEST(TakeThread, RemoteClientAndSharedEngine) {
  TakeWorld w;
  ASSERT_TRUE(w.start());
  {
    std::lock_guard lock(w.state->host_clients_mutex);
    w.state->host_clients.emplace("h1", cc::CorraldClient::create(cc::Endpoint::remote("h1", "/tmp/x.sock")));
  }
  LogCapture logs;
  EXPECT_EQ(tt_render(w.take("far")), "err agentOwnedElsewhere");
  EXPECT_EQ(logs.matching("INFO gui.take_refused agent=far reason=agentOwnedElsewhere").size(), 1u);

  w.seams.shared_engine = [](const cc::ClientPtr&) { return true; };
  EXPECT_EQ(tt_render(w.take("claude")), "sharedEngine reason=- title=Vantory Nightly");
  EXPECT_EQ(logs.matching("INFO gui.take outcome=sharedEngine agent=claude engine=0 waited_ms=").size(), 1u);
  // A peer holding the session takes precedence over the shared engine.
  w.peer_holds("claude");
  std::thread answer = w.answer_when_asked(cc::TakeReleased{false}, "claude");
  EXPECT_EQ(tt_render(w.take("claude")), "taken reason=- title=Vantory Nightly");
  answer.join();
}

// The plug-in's own take asks the client whether its engine is shared: one
// started for owner claims (as the keeper starts the local one) is.
TEST(TakeThread, ThePluginsTakeKnowsAnOwnerClaimsEngineIsShared) {
  TakeWorld w;
  ASSERT_TRUE(w.start());
  gui::SpawnSeams spawn;
  spawn.machine_probe = w.seams.machine_probe;
  gui::AdmissionSessions sessions(spawn);
  w.local->owner_claims = true;
  EXPECT_EQ(tt_render(sessions.take_thread_blocking(w.app, *w.state, "claude")), "sharedEngine reason=- title=Vantory Nightly");
  w.local->owner_claims = false;
  EXPECT_EQ(tt_render(sessions.take_thread_blocking(w.app, *w.state, "claude")), "taken reason=- title=Vantory Nightly");
}

}  // namespace take_thread_test
