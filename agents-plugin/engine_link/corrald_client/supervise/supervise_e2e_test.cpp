// The supervised client against the real corrald and fake_claude: welcome and
// status, spawn and launch state, activity words, release confirmation,
// re-subscription after a reconnect, uploads among concurrent sends, a
// stopped client's frame loop, and an engine killed in the middle of a burst.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agents-plugin/engine_link/corrald_client/state/send.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/frame_loop.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/supervise_e2e_support.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/files.hpp"

namespace supervise_e2e_test {

namespace {

using namespace std::chrono_literals;
using corrald_client::Clock;
using sv_test::Linked;
namespace cc = corrald_client;

const char* const kE2eFake = VANTORY_FAKE_CLAUDE;

// The payload of emit_frame calls of `kind` for `agent`, parsed.
std::vector<boost::json::object> e2e_frames(const Linked& l, std::string_view agent, std::string_view kind) {
  std::vector<boost::json::object> out;
  const std::string prefix = "emit_frame " + std::string(agent) + " ";
  for (const std::string& c : l.services->effects->calls()) {
    if (!c.starts_with(prefix)) continue;
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(std::string_view(c).substr(prefix.size()), ec);
    if (ec || !v.is_object()) continue;
    const auto* type = v.as_object().if_contains("type");
    if (type && type->is_string() && type->get_string() == kind) out.push_back(v.as_object());
  }
  return out;
}

std::vector<std::string> e2e_statuses(const Linked& l, std::string_view agent) {
  std::vector<std::string> out;
  const std::string key = "\"agentId\":\"" + std::string(agent) + "\"";
  for (const std::string& p : l.app->payloads("gui:status")) {
    if (p.find(key) == std::string::npos) continue;
    const auto at = p.find("\"status\":\"");
    if (at != std::string::npos) out.push_back(p.substr(at + 10, p.find('"', at + 10) - at - 10));
  }
  return out;
}

bool e2e_spawn(Linked& l, std::string_view agent, const std::map<std::string, std::string>& env = {}) {
  l.client->attach_view(agent);
  cc::subscribe(l.client, agent);
  const auto sent =
      cc::send_spawn_frame(l.client, agent, sv_test::fake_claude_spawn(*l.engine, kE2eFake, env), cc::kBypassFalse);
  EXPECT_TRUE(sent) << sent.error();
  return testing_support::eventually([&] { return l.client->child_live_here(agent); }, e2e::kWait);
}

TEST(SuperviseE2e, WelcomeSpawnTurnAndConfirmedRelease) {
  Linked l;
  ASSERT_TRUE(l.start());
  // The client reads ready before the event that says so has been delivered.
  ASSERT_TRUE(testing_support::eventually([&] { return l.app->payloads("corrald:status").size() >= 2; }));
  const auto statuses = l.app->payloads("corrald:status");
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses[0], R"({"kind":"connecting"})");
  EXPECT_TRUE(statuses[1].starts_with(R"({"kind":"ready","daemonVersion":)")) << statuses[1];
  EXPECT_TRUE(l.client->has_feature("releaseConfirmsExit"));

  ASSERT_TRUE(e2e_spawn(l, "a1", {{"FAKE_CLAUDE_REPLY", "hi there"}}));
  EXPECT_EQ(cc::launch_state(l.client, "a1"), cc::LaunchState::WithoutBypass);
  EXPECT_EQ(cc::launch_state(l.client, "nobody"), cc::LaunchState::NoChild);

  ASSERT_TRUE(cc::send(l.client, "a1", sv_test::user_text("hello", "m1")));
  ASSERT_TRUE(testing_support::eventually(
      [&] {
        const auto s = e2e_statuses(l, "a1");
        return std::find(s.begin(), s.end(), "done") != s.end();
      },
      e2e::kWait));
  const auto words = e2e_statuses(l, "a1");
  const auto busy = std::find(words.begin(), words.end(), "busy");
  ASSERT_NE(busy, words.end()) << "the turn showed busy before done";
  EXPECT_NE(std::find(busy, words.end(), "done"), words.end());
  EXPECT_FALSE(l.calls_with("turn_ended a1").empty());

  EXPECT_EQ(cc::release_until(l.client, "a1", Clock::now() + e2e::kWait), cc::ReleaseWait::Confirmed);
  EXPECT_FALSE(l.client->child_live_here("a1"));
  EXPECT_EQ(cc::ensure_child_released(l.client, "a1", 1s), cc::ReleaseOutcome::NothingToRelease);
}

TEST(SuperviseE2e, TheReleaseForARelaunchIsConfirmedByTheEngine) {
  Linked l;
  ASSERT_TRUE(l.start());
  ASSERT_TRUE(e2e_spawn(l, "a1"));
  ASSERT_TRUE(cc::send(l.client, "a1", sv_test::user_text("hello", "m1")));
  corrald_client::ChildControl& control = *l.client;
  EXPECT_EQ(control.release_for_relaunch("a1"), static_cast<std::uint8_t>(cc::ReleaseOutcome::Released));
  EXPECT_FALSE(l.client->child_live_here("a1"));
  EXPECT_EQ(control.release_for_relaunch("a1"), static_cast<std::uint8_t>(cc::ReleaseOutcome::NothingToRelease));
  // The next spawn starts the child again.
  ASSERT_TRUE(cc::send_spawn_frame(l.client, "a1", sv_test::fake_claude_spawn(*l.engine, kE2eFake), cc::kBypassFalse));
  EXPECT_TRUE(testing_support::eventually([&] { return l.client->child_live_here("a1"); }, e2e::kWait));
}

TEST(SuperviseE2e, AReconnectedLinkResubscribesItsAgents) {
  testing_support::LogCapture log;
  Linked l;
  ASSERT_TRUE(l.start());
  ASSERT_TRUE(e2e_spawn(l, "a1"));
  EXPECT_TRUE(log.matching("corrald.resubscribe").empty());
  const auto first = l.client->current_link();
  first->close();
  ASSERT_TRUE(testing_support::eventually(
      [&] {
        const auto now = l.client->current_link();
        return now && now != first && l.client->is_ready();
      },
      e2e::kWait));
  ASSERT_TRUE(testing_support::eventually([&] { return !log.matching("corrald.resubscribe agents=1").empty(); }));
  EXPECT_FALSE(log.matching("INFO corrald.disconnected reason=closed").empty());
  EXPECT_FALSE(log.matching("corrald.reconnect_wait endpoint=local attempt=0 delay_ms=250").empty());
  // The agent's frames reach the client again on the new link.
  const std::size_t before = e2e_frames(l, "a1", "event").size();
  ASSERT_TRUE(cc::send(l.client, "a1", sv_test::user_text("again", "m2")));
  EXPECT_TRUE(testing_support::eventually([&] { return e2e_frames(l, "a1", "event").size() > before; }, e2e::kWait));
}

TEST(SuperviseE2e, UploadsLandWholeAmongConcurrentSends) {
  Linked l;
  ASSERT_TRUE(l.start());
  ASSERT_TRUE(e2e_spawn(l, "a1"));
  std::string big(10u << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  std::vector<std::thread> senders;
  std::atomic<int> failures{0};
  senders.emplace_back([&] {
    if (!cc::send_upload(l.client, "a1", "big.bin", big, std::string("u-big"))) ++failures;
  });
  for (int t = 0; t < 3; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const std::string name = "small-" + std::to_string(t) + "-" + std::to_string(i) + ".txt";
        if (!cc::send_upload(l.client, "a1", name, "content of " + name, "u-" + name)) ++failures;
        if (!cc::send(l.client, "a1", protocol::Ping{})) ++failures;
      }
    });
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_TRUE(testing_support::eventually([&] { return e2e_frames(l, "a1", "uploaded").size() == 31; }, e2e::kWait));
  EXPECT_TRUE(e2e_frames(l, "a1", "error").empty());
  for (const auto& frame : e2e_frames(l, "a1", "uploaded")) {
    const std::string id(frame.at("uploadId").as_string());
    const std::string path(frame.at("path").as_string());
    const std::string bytes = testing_support::slurp(path);
    if (id == "u-big") {
      EXPECT_TRUE(bytes == big) << "the 10 MiB upload arrived with " << bytes.size() << " bytes";
    } else {
      EXPECT_EQ(bytes, "content of " + id.substr(2)) << path;
    }
  }
  EXPECT_TRUE(l.client->owed_uploads->copy().empty());
}

// Services that stop the client as its first frame after the welcome is handled.
class StopAtTheFirstFrame : public sv_test::TestServices {
 public:
  std::unique_ptr<cc::FrameEffects> frame_effects(const cc::ClientPtr& client,
                                                 std::chrono::nanoseconds decode) override {
    if (frames.load() == 0) client->stop();
    return TestServices::frame_effects(client, decode);
  }
};

// The application's end stops its engine clients while a reply may still
// stream in. A stopped client's frame loop handles no frame after the one in
// hand, though its link still holds frames that came before the stop: their
// effects would reach an application that is going away, on a thread the
// exit does not wait for.
TEST(SuperviseE2e, AStoppedClientsFrameLoopHandlesNoFurtherFrame) {
  constexpr std::size_t kBurst = 40;
  sv_test::ScriptedFake fake(VANTORY_FAKE_ENGINE, "", "burst " + std::to_string(kBurst) + " 200\n");
  ASSERT_NE(fake.port, 0) << fake.log();
  auto app = std::make_shared<cc::recorders::RecordingApp>();
  const cc::ClientPtr client = cc::CorraldClient::create(cc::Endpoint::local(fake.port), cc::ClientRole::Primary, app);
  auto link = cc::CorraldIo::connect(client->endpoint, "t");
  ASSERT_TRUE(link) << link.error().describe();
  client->set_link(*link);
  // the welcome and the whole burst are queued before the loop takes any
  ASSERT_TRUE(testing_support::eventually([&] { return (*link)->inbound_backlog().messages == kBurst + 1; },
                                          e2e::kWait))
      << (*link)->inbound_backlog().messages << "\n" << fake.log();
  StopAtTheFirstFrame services;
  const cc::corrald_io::LinkEnd end = cc::frame_loop(client, **link, services);
  EXPECT_EQ(end.kind, cc::corrald_io::LinkEnd::Kind::closed) << end.word;
  EXPECT_EQ(services.frames.load(), 1);
}

TEST(SuperviseE2e, EngineKilledMidBurst) {
  testing_support::LogCapture log;
  Linked l;
  ASSERT_TRUE(l.start());
  ASSERT_TRUE(e2e_spawn(l, "a1", {{"FAKE_CLAUDE_TURN_FLOOD", "400000"}, {"FAKE_CLAUDE_FLOOD_KIND", "assistant"}}));
  ASSERT_TRUE(cc::send(l.client, "a1", sv_test::user_text("flood", "m1")));
  ASSERT_TRUE(testing_support::eventually([&] { return e2e_frames(l, "a1", "event").size() > 2000; }, e2e::kWait));
  ASSERT_EQ(l.client->agent_status_word("a1"), std::optional<std::string_view>("busy"));
  // Uploads that are written but never answered: the engine is stopped first.
  ASSERT_TRUE(l.engine->process().stop());
  ASSERT_TRUE(cc::send_upload(l.client, "b-agent", "1.txt", "one", std::string("u1")));
  ASSERT_TRUE(cc::send_upload(l.client, "a-agent", "3.txt", "three", std::string("u3")));
  ASSERT_TRUE(cc::send_upload(l.client, "b-agent", "2.txt", "two", std::string("u2")));
  ASSERT_TRUE(l.engine->process().signal(SIGKILL));
  // one event an agent
  ASSERT_TRUE(testing_support::eventually([&] { return l.app->payloads("gui:uploads-lost").size() >= 2; }, e2e::kWait));

  // Lost uploads: agents in byte order, each one's ids in the order they were owed.
  EXPECT_EQ(l.app->payloads("gui:uploads-lost"),
            (std::vector<std::string>{R"({"agentId":"a-agent","uploadIds":["u3"]})",
                                      R"({"agentId":"b-agent","uploadIds":["u1","u2"]})"}));
  // Every frame that arrived was handled, in order: the flood's ids only
  // ever rise by one, except right after the engine said it dropped some
  // for this slow subscriber (an error "lagged").
  int last = -1;
  int seen = 0;
  bool lag_announced = false;
  const std::string prefix = "emit_frame a1 ";
  for (const std::string& c : l.services->effects->calls()) {
    if (!c.starts_with(prefix)) continue;
    boost::system::error_code ec;
    const boost::json::value v = boost::json::parse(std::string_view(c).substr(prefix.size()), ec);
    if (ec || !v.is_object()) continue;
    const auto& o = v.as_object();
    const std::string type = o.contains("type") ? std::string(o.at("type").as_string()) : "";
    if (type == "error" && o.contains("code") && o.at("code").as_string() == "lagged") lag_announced = true;
    if (type != "event") continue;
    const auto* payload = o.if_contains("payload");
    const auto* message = payload && payload->is_object() ? payload->as_object().if_contains("message") : nullptr;
    const auto* id = message && message->is_object() ? message->as_object().if_contains("id") : nullptr;
    if (!id || !id->is_string() || !id->get_string().starts_with("msg_flood_")) continue;
    const int n = std::stoi(std::string(id->get_string()).substr(10));
    ASSERT_GT(n, last) << "reordered or doubled";
    if (n != last + 1) {
      ASSERT_TRUE(lag_announced) << "frames " << last + 1 << ".." << n - 1 << " vanished without a lagged notice";
    }
    lag_announced = false;
    last = n;
    ++seen;
  }
  ASSERT_GT(seen, 2000);
  // The turn that was in flight is settled: busy becomes done.
  ASSERT_TRUE(testing_support::eventually([&] {
    const auto s = e2e_statuses(l, "a1");
    return !s.empty() && s.back() == "done";
  }));
  EXPECT_FALSE(log.matching("corrald.status_settled agent=a1 reason=stream_gap").empty());
  l.supervision->stop();
  testing_support::end_children();
}

}  // namespace

}  // namespace supervise_e2e_test
