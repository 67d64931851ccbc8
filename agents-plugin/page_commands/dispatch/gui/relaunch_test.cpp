// The relaunch's release and respawn and the asynchronous spawn, run on an
// io_context of the test's: against fake_engine (one that never confirms a
// release, one that does), a release job that throws, and a spawn whose
// launch is the test's.
#include "agents-plugin/agents/launch/relaunch/relaunch.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/engine_link/corrald_client/link/link_test_fake.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/supervise_test_support.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/supervisor.hpp"
#include "agents-plugin/page_commands/dispatch/gui/session_test_support.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/process.hpp"
#include "testing/recording_app.hpp"

namespace relaunch_test {

namespace cc = corrald_client;
using namespace std::chrono_literals;
using testing_support::LogCapture;

gui::SpawnReply rt_reply(std::string cwd) {
  gui::SpawnReply r;
  r.cwd = std::move(cwd);
  return r;
}

// Runs the operation to its end on a context of its own.
template <class T>
T rt_run(boost::asio::awaitable<T> op) {
  // The operation runs on the calling thread inside ctx.run(), which returns once no work is left.
  // An exception that leaves the coroutine is stored in the future and thrown again by get(), so
  // it fails the calling test.
  boost::asio::io_context ctx;
  std::future<T> done = boost::asio::co_spawn(ctx, std::move(op), boost::asio::use_future);
  ctx.run();
  return done.get();
}
void rt_run_void(boost::asio::awaitable<void> op) {
  boost::asio::io_context ctx;
  std::future<void> done = boost::asio::co_spawn(ctx, std::move(op), boost::asio::use_future);
  ctx.run();
  done.get();
}

// A client supervised against fake_engine playing `script`, holding a1's child.
struct RtEngine {
  // `fake` is declared first and so destroyed last: the engine outlives the client and the
  // supervision that talk to it.
  std::unique_ptr<link_test::FakeEngine> fake;
  std::shared_ptr<sv_test::TestServices> services = std::make_shared<sv_test::TestServices>("tok");
  cc::ClientPtr client;
  std::optional<cc::Supervision> supervision;

  explicit RtEngine(const std::string& script) : fake(link_test::FakeEngine::start(script)) {
    // A constructor cannot use the ASSERT macros, which return from the function. It records the
    // failure and leaves `client` null, which is why each test asserts `engine.client` before
    // going on.
    if (!fake) {
      ADD_FAILURE() << "fake_engine did not start";
      return;
    }
    client = cc::CorraldClient::create(cc::Endpoint::local(fake->port));
    supervision.emplace(client, services);
    if (!testing_support::eventually([&] { return client->is_ready(); }, e2e::kWait))
      ADD_FAILURE() << "the client never became ready";
    // Marks a1 as having a running child. Without this mark relaunch_release finds nothing to
    // release and answers 0 without sending anything.
    client->note_child_live("a1");
  }
  ~RtEngine() {
    if (supervision) supervision->stop();
  }
};

// The plug-in's state with agent a1 and a launch that counts.
struct RtWorld {
  // `seams.launch` captures `this`, so a world has to stay where it was built; a copy's launches
  // would be counted in the original. Tests set `answer` before the respawn to choose what the
  // launch returns.
  session_test::Rig rig;
  gui::SpawnSeams seams;
  int launches = 0;
  std::expected<gui::SpawnReply, std::string> answer = rt_reply("/work/a1");

  RtWorld() {
    auto a = session_test::test_agent("a1");
    a.clone_path = "/work/a1";
    rig.put_workspace(session_test::test_workspace({a}, "/nonexistent/p1"));
    seams.in_flight = std::make_shared<gui::LaunchCounts>();
    seams.launch = [this](api::App&, agents_plugin::AppState&, std::string_view, std::string_view,
                          gui::AgentSnapshot) {
      ++launches;
      return answer;
    };
  }
  gui::RelaunchRequest request(std::uint8_t release) {
    // `release` is the number relaunch_release gave: 0 when nothing was held, 1 for a confirmed
    // release, 2 for a timeout or a release that threw. The respawn decides by it whether to
    // launch.
    return gui::RelaunchRequest{&rig.app, "p1", "a1", "effort", release};
  }
};

TEST(Relaunch, AnUnconfirmedReleaseRespawnsNothingAndAConfirmedOneRespawnsOnce) {
  {
    // The script ends after the welcome, so the release is never answered and the 300 ms limit
    // below decides the outcome.
    RtEngine engine("session\nwelcome\n");
    ASSERT_TRUE(engine.client);
    RtWorld w;
    LogCapture log;
    const std::uint8_t outcome = rt_run(gui::relaunch_release(engine.client, "a1", 300ms));
    EXPECT_EQ(outcome, 2);
    EXPECT_EQ(gui::release_outcome_name(outcome), "timeout");
    // The release attempt did reach the engine, as an interrupt that leaves queued messages alone.
    // The timeout is therefore a missing answer, not a message that was never sent.
    EXPECT_TRUE(engine.fake->log_has(R"("msg":{"type":"interrupt","cancelQueued":false})"));
    rt_run_void(gui::relaunch_respawn(w.request(outcome), w.seams));
    // After a timeout the old child may still be running, and a launch now could leave two
    // children for one agent. The respawn returns without launching and without a log line.
    EXPECT_EQ(w.launches, 0);
    EXPECT_TRUE(log.matching("gui.relaunch_respawn").empty());
  }
  {
    // This engine waits until it sees a release message and then confirms it for a1, so the
    // outcome is 1 well before the long limit runs out.
    RtEngine engine(
        "session\nwelcome\nwait \"type\":\"release\"\n"
        "send {\"v\":2,\"agentId\":\"a1\",\"msg\":{\"type\":\"released\",\"hadChild\":true}}\n");
    ASSERT_TRUE(engine.client);
    RtWorld w;
    LogCapture log;
    const std::uint8_t outcome = rt_run(gui::relaunch_release(engine.client, "a1", e2e::kWait));
    EXPECT_EQ(outcome, 1);
    rt_run_void(gui::relaunch_respawn(w.request(outcome), w.seams));
    EXPECT_EQ(w.launches, 1);
    EXPECT_EQ(log.matching("INFO gui.relaunch_respawn agent=a1 reason=effort outcome=spawned").size(), 1u);
  }
}

TEST(Relaunch, NothingHeldIsZeroAtOnceAndAThrowingReleaseIsATimeout) {
  // No supervision is started for this client, so no engine is needed: the release jobs are passed
  // in and only the client's own note of live children matters.
  const cc::ClientPtr client = cc::CorraldClient::create(cc::Endpoint::local(1));
  int ran = 0;
  gui::ReleaseJob counting = [&](const cc::ClientPtr&, std::string_view) {
    ++ran;
    return cc::ReleaseOutcome::Released;
  };
  EXPECT_EQ(rt_run(gui::relaunch_release(client, "a1", counting)), 0);
  EXPECT_EQ(ran, 0) << "nothing was held, yet the release ran";

  // The same client now holds a child, which is what makes relaunch_release call its job this
  // time.
  client->note_child_live("a1");
  LogCapture log;
  gui::ReleaseJob throwing = [](const cc::ClientPtr&, std::string_view) -> cc::ReleaseOutcome {
    throw std::runtime_error("release went wrong");
  };
  // The exception is turned into outcome 2, with its text in the log, so a respawn that follows
  // treats it like an engine that never confirmed.
  EXPECT_EQ(rt_run(gui::relaunch_release(client, "a1", throwing)), 2);
  EXPECT_EQ(log.matching("WARN gui.relaunch_release_join_failed err=release went wrong").size(), 1u);
}

TEST(Relaunch, AFailedRespawnIsLoggedAndASpawnThatCannotRunIsAJoinFailure) {
  RtWorld w;
  // A launch that is tried and refused, unlike one that is held back: the release code 1 below
  // lets the respawn go ahead, so `launches` still rises to 1. relaunch_respawn returns nothing,
  // which leaves the log line as the only report of the error.
  w.answer = std::unexpected(std::string("harnessNotInstalled"));
  LogCapture log;
  rt_run_void(gui::relaunch_respawn(w.request(1), w.seams));
  EXPECT_EQ(w.launches, 1);
  EXPECT_EQ(
      log.matching("WARN gui.relaunch_respawn agent=a1 reason=effort outcome=failed err=harnessNotInstalled").size(),
      1u);

  // The spawn itself: the admission's answer, or the job's failure to join.
  const auto spawned = rt_run(gui::spawn_async(w.rig.app, gui::SpawnArgs{"p1", "zz"}, w.seams));
  // "zz" is not in the rig's workspace, so the look-up fails and its error comes back unchanged,
  // with no join prefix.
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error(), "agent not found");
  // This app was never given an AppState to manage, so the job cannot even begin. That failure
  // carries the prefix "gui_spawn task failed to join", which sets it apart from an ordinary
  // refusal.
  testing_support::RecordingApp bare_app;
  const auto unmanaged = rt_run(gui::spawn_async(bare_app, gui::SpawnArgs{"p1", "a1"}, w.seams));
  ASSERT_FALSE(unmanaged);
  EXPECT_TRUE(unmanaged.error().starts_with("gui_spawn task failed to join: state not managed")) << unmanaged.error();
}

}  // namespace relaunch_test
