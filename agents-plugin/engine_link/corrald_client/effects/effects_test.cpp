// The application's frame effects on their own: event names and payloads,
// the hydrate timing line, send outcomes with the pending-send records, the
// browser turn transitions and relay, sessions in the file store, routes,
// the take watch and the spawn check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "agents-plugin/engine_link/corrald_client/effects/effects_test_support.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/process.hpp"

namespace effects_test {

namespace {

using namespace std::chrono_literals;
using namespace fx_test;
namespace cc = corrald_client;

// Both `app` and `handle` point to one object: the test reads its records through the concrete
// type, while the effects see only the EffectsApp interface. `app` has to stay the first member,
// because `handle` and `client` are initialised from it and members initialise in declaration
// order.
struct FxSetup {
  std::shared_ptr<TestEffectsApp> app;
  std::shared_ptr<EffectsApp> handle;
  ClientPtr client;
  explicit FxSetup(bool managed = true)
      : app(std::make_shared<TestEffectsApp>(managed)),
        handle(app),
        client(CorraldClient::create(Endpoint::local(1), ClientRole::Primary, app)) {
    // The app stores this as a weak_ptr, so local_primary() yields the client only while something
    // else owns it. Here the `client` member does that for the length of the test.
    app->set_primary(client);
  }
  // Builds a new effects object on each call. Whatever must last from one effect to the next, such
  // as pending sends or turn counters, therefore has to live in the app. `decode` is the duration
  // that the hydrate line reports as decode_ms.
  AppFrameEffects fx(std::chrono::nanoseconds decode = {}) { return AppFrameEffects(handle, decode); }
};

TEST(EffectsEvents, NameRuleAndMillis) {
  // The shell's rule: a name it would refuse is refused here, and nothing goes out.
  struct NameCase {
    const char* name;
    bool ok;
  };
  for (const NameCase& c : {NameCase{"gui:event:a1", true}, NameCase{"gui:event:agent-1_x/y", true},
                            NameCase{"gui:event:Ägent", false}, NameCase{"gui:event:名", false},
                            NameCase{"gui:event:a 1", false}, NameCase{"gui:event:a.1", false}, NameCase{"", false},
                            NameCase{"gui:event:a\n", false}}) {
    // A new setup for each name keeps the emitted count at 0 or 1 for that name alone.
    FxSetup s;
    const auto sent = emit_event(*s.app, c.name, "{}");
    EXPECT_EQ(sent.has_value(), c.ok) << c.name;
    EXPECT_EQ(s.app->emitted().size(), c.ok ? 1u : 0u) << c.name;
    // error() may only be read when the expected holds no value, so the check stays behind this
    // condition.
    if (!c.ok) {
      EXPECT_EQ(sent.error(), invalid_event_name_error(c.name)) << c.name;
    }
  }
  struct MsCase {
    std::chrono::nanoseconds ns;
    const char* text;
  };
  // The text is milliseconds rounded to two decimals, with trailing zeros dropped. 4'000ns is
  // 0.004 ms and gives "0", 5'000ns is 0.005 ms and rounds up to "0.01", and 270'000ns gives
  // "0.27" rather than "0.270". A negative duration gives a plain "0" with no sign.
  for (const MsCase& c : {MsCase{1'500'000ns, "1.5"}, MsCase{4'000ns, "0"}, MsCase{12'000'000ns, "12"},
                          MsCase{270'000ns, "0.27"}, MsCase{5'000ns, "0.01"}, MsCase{1'234'567ns, "1.23"},
                          MsCase{-3ns, "0"}}) {
    EXPECT_EQ(millis_text(c.ns), c.text) << c.ns.count();
  }
}

TEST(EffectsEvents, EmitFrameAndTheHydrateLine) {
  FxSetup s;
  testing_support::LogCapture log;
  protocol::Hydrated h;
  h.corr = "c7";
  s.fx(1'500'000ns).emit_frame("a1", protocol::ServerMsg{h});
  protocol::Hydrated no_corr;
  // The space in the agent id makes the event name invalid, so this frame is not emitted. That
  // leaves two events from three frames, but still two timing lines, because the hydrate line is
  // written whether or not the emit succeeded.
  s.fx(4'000ns).emit_frame("a 1", protocol::ServerMsg{no_corr});
  s.fx().emit_frame("a1", protocol::ServerMsg{protocol::TurnStarted{}});

  const auto events = s.app->emitted();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].starts_with("gui:event:a1 {\"type\":\"hydrated\"")) << events[0];
  EXPECT_TRUE(events[1].starts_with("gui:event:a1 {\"type\":\"turnStarted\"")) << events[1];

  const auto failed = log.matching("corrald.emit_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("agent=a\\u{20}1 err="), std::string::npos) << failed[0];
  const auto timing = log.matching("corrald.hydrate_delivered");
  ASSERT_EQ(timing.size(), 2u);
  // The match stops at "emit_ms=" because that number is measured during the run and differs each
  // time, while decode_ms comes from the 1'500'000ns passed in.
  EXPECT_NE(timing[0].find("INFO corrald.hydrate_delivered corr=c7 decode_ms=1.5 emit_ms="), std::string::npos);
  // A frame without a corr is logged as "-", and its 4'000ns decode time rounds to 0.
  EXPECT_NE(timing[1].find("corr=- decode_ms=0 emit_ms="), std::string::npos) << timing[1];
}

TEST(EffectsEvents, SessionPeerIdleAndDriverPayloads) {
  FxSetup s;
  testing_support::LogCapture log;
  auto fx = s.fx();
  fx.emit_session("a1", "s-\"1");
  fx.peer_idle("a1");
  fx.browser_driver("a1", "Vantory", true);
  // The dot makes the event name invalid, so four calls leave three emitted events. The driver
  // line is still logged for this call, with the quotes in the label escaped.
  fx.browser_driver("a.1", "Other \"one\"", false);
  EXPECT_EQ(s.app->emitted(), (std::vector<std::string>{
                                  R"(gui:session {"agentId":"a1","sessionId":"s-\"1"})",
                                  R"(gui:peer-idle {"agentId":"a1"})",
                                  R"(browser:driver:a1 {"label":"Vantory","self":true})",
                              }));
  const auto driver = log.matching("browser.relay.driver");
  ASSERT_EQ(driver.size(), 2u);
  EXPECT_EQ(driver[0], R"([vantory] INFO browser.relay.driver agent=a1 label="Vantory" self=true)");
  EXPECT_EQ(driver[1], R"([vantory] INFO browser.relay.driver agent=a.1 label="Other \"one\"" self=false)");
  // matching() returns only the lines that fit its text, so the order of two different kinds of
  // line has to be looked up in the full list.
  const auto lines = log.lines();
  const auto failed = log.matching("corrald.emit_failed agent=a.1");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_LT(std::find(lines.begin(), lines.end(), driver[1]), std::find(lines.begin(), lines.end(), failed[0]))
      << "the driver line comes first";
}

// The pending-send table after an accepted send.
TEST(EffectsSends, AcceptedClearsTheListingRecordAtOnceOrLater) {
  FxSetup s;
  s.app->sends.pending["a1"] = PendingSend{{"m1", "m2"}, std::string("busy"), false};
  s.app->sends.pending["a2"] = PendingSend{{"m9"}, std::nullopt, false};
  auto fx = s.fx();
  fx.send_accepted("a2", "other", std::nullopt);
  EXPECT_TRUE(s.app->sends.pending.contains("a2")) << "a message the record does not list changes nothing";
  // Accepting m2 removes the whole a1 record, including m1, which was listed beside it.
  fx.send_accepted("a1", "m2", "turn");
  EXPECT_FALSE(s.app->sends.pending.contains("a1"));
  // where the engine put the message goes with the outcome, when it said
  EXPECT_THAT(s.app->emitted_with("gui:send-outcome"),
              testing::ElementsAre(R"(gui:send-outcome {"agentId":"a2","messageId":"other","outcome":"accepted"})",
                                   R"(gui:send-outcome {"agentId":"a1","messageId":"m2","outcome":"accepted",)"
                                   R"("sendRoute":"turn"})"));

  // A permission switch holds the gate: the effect returns at once, the
  // record goes once the gate is free.
  const auto gate = s.app->sends.gate("a2");
  // With the gate held by the test, send_accepted cannot clear the record in place and hands the
  // work to a thread. The count of one thread below also shows that the two earlier calls, made
  // with free gates, started none.
  gate->lock();
  fx.send_accepted("a2", "m9", std::nullopt);
  EXPECT_EQ(s.app->calls_with("thread gui-send-accepted").size(), 1u);
  // Gives the new thread time to run, so that a record cleared without waiting for the gate would
  // show up in the next check.
  std::this_thread::sleep_for(50ms);
  {
    // From here on another thread may change the map, so reads of `pending` take its mutex. The
    // gate is a separate lock and is still held at this point.
    std::lock_guard lock(s.app->sends.pending_mutex);
    EXPECT_TRUE(s.app->sends.pending.contains("a2"));
  }
  gate->unlock();
  EXPECT_TRUE(testing_support::eventually([&] {
    std::lock_guard lock(s.app->sends.pending_mutex);
    return !s.app->sends.pending.contains("a2");
  }));
}

TEST(EffectsSends, RefusedRestoresPerRecord) {
  // `pending`, `word` and `bound` fill the PendingSend record that exists before the refusal, and
  // the `_after` fields and `unbind` are what must hold once m1 is refused.
  struct Case {
    const char* name;
    std::vector<std::string> pending;
    std::optional<std::string> word;
    bool bound;
    bool in_turns_after;
    std::optional<std::string_view> status_after;
    bool unbind;
    const char* reason = "childBusy";
  };
  // The restore waits for the last pending id. With m1 and m2 pending, refusing m1 only shortens
  // the list to m2, and even a bound send stays bound. When m1 is the last one, the recorded word
  // comes back: "busy" keeps the agent in its turn, "done" ends the turn and shows "done", and no
  // word falls back to "idle". A record marked bound is also unbound.
  const Case cases[] = {
      {"one of two refused", {"m1", "m2"}, std::nullopt, true, true, std::nullopt, false},
      {"last refused, was busy", {"m1"}, std::string("busy"), false, true, "busy", false},
      {"last refused, no word", {"m1"}, std::nullopt, false, false, "idle", false},
      {"last refused, bound for the send", {"m1"}, std::string("done"), true, false, "done", true},
      // no child to take it (a provider that never started)
      {"last refused for want of a child, bound for the send", {"m1"}, std::nullopt, true, false, "idle", true,
       "noChild"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FxSetup s;
    s.app->target = SendTarget{"/work/p1", true};
    s.app->sends.pending["a1"] = PendingSend{c.pending, c.word, c.bound};
    // The agent starts in a turn with status "busy", as it would be during a send, so each case
    // shows what the refusal undoes and what it leaves alone.
    s.client->turns.with([](IdSet& t) { t.insert("a1"); });
    s.client->agent_status.with([](IdMap<std::string_view>& m) { m["a1"] = "busy"; });
    s.app->put_workspace(fx_workspace({{"a1", std::nullopt}}));
    testing_support::LogCapture log;
    s.fx().send_refused(s.client, "a1", "m1", c.reason);
    // A single pending id means the refusal triggers the full restore, which runs apart from this
    // thread and has to be waited for. Its log line is the first sign of it.
    if (c.pending.size() == 1) {
      ASSERT_TRUE(testing_support::eventually([&] { return !log.matching("gui.send_refused").empty(); }));
      EXPECT_EQ(log.matching("gui.send_refused")[0],
                fmt::format("[vantory] INFO gui.send_refused agent=a1 reason={} unbound={}", c.reason, c.unbind));
      // The status was already "busy" before the call, so the busy case has no change to wait for.
      ASSERT_TRUE(testing_support::eventually(
          [&] { return s.client->agent_status_word("a1") == c.status_after || c.status_after == "busy"; }));
      // Leaves time for the remaining effects, and for an unwanted extra event, before the exact
      // counts below are taken.
      std::this_thread::sleep_for(50ms);
    } else {
      // Nothing is logged when other ids are still pending, so there is no line to wait for and a
      // fixed pause has to do.
      std::this_thread::sleep_for(200ms);
      EXPECT_TRUE(log.matching("gui.send_refused").empty());
      std::lock_guard lock(s.app->sends.pending_mutex);
      EXPECT_EQ(s.app->sends.pending["a1"].message_ids, std::vector<std::string>{"m2"});
    }
    EXPECT_EQ(s.client->turns.with([](IdSet& t) { return t.contains("a1"); }), c.in_turns_after);
    EXPECT_EQ(s.app->calls_with("unbind").size(), c.unbind ? 1u : 0u);
    EXPECT_EQ(s.app->emitted_with("gui:send-outcome"),
              std::vector<std::string>{R"(gui:send-outcome {"agentId":"a1","messageId":"m1","outcome":"refused"})"});
    // Going from "busy" to "busy" is no change, and the first case expects no status at all;
    // neither sends a gui:status event.
    const bool status_changed = c.status_after && *c.status_after != "busy";
    EXPECT_EQ(s.app->emitted_with("gui:status").size(), status_changed ? 1u : 0u);
  }
}

// No plug-in state: one WARN line, the thread ends, nothing else changes
// (ending the program instead would take the whole application down from a
// detached thread).
TEST(EffectsSends, MissingPluginStateOrThreadOrStoreIsLoggedOnce) {
  {
    // An unmanaged app returns null for the send book, the browser book and the store.
    FxSetup s(false);
    testing_support::LogCapture log;
    s.fx().send_accepted("a1", "m1", std::nullopt);
    s.fx().send_refused(s.client, "a1", "m1", "childBusy");
    ASSERT_TRUE(testing_support::eventually([&] { return log.matching("outcome=noPluginState").size() == 2; }));
    EXPECT_EQ(log.matching("WARN corrald.send_accepted agent=a1 outcome=noPluginState").size(), 1u);
    EXPECT_EQ(log.matching("WARN corrald.send_refused agent=a1 outcome=noPluginState").size(), 1u);
  }
  {
    FxSetup s;
    s.app->refuse_threads = true;
    s.app->sends.pending["a1"] = PendingSend{{"m1"}, std::nullopt, false};
    const auto gate = s.app->sends.gate("a1");
    // Holding the gate forces send_accepted to ask for a thread, which the app refuses. Both calls
    // must then return without waiting for the gate, since this same thread holds it and unlocks
    // it only afterwards. The record stays as it was.
    gate->lock();
    testing_support::LogCapture log;
    s.fx().send_accepted("a1", "m1", std::nullopt);
    s.fx().send_refused(s.client, "a1", "m1", "childBusy");
    gate->unlock();
    EXPECT_EQ(log.matching("WARN corrald.send_accepted agent=a1 outcome=threadSpawn").size(), 1u);
    EXPECT_EQ(log.matching("WARN corrald.send_refused agent=a1 outcome=threadSpawn").size(), 1u);
    EXPECT_TRUE(s.app->sends.pending.contains("a1"));
  }
  {
    FxSetup s;
    // The send book is still there and only the store is null, which separates this outcome from
    // noPluginState.
    s.app->store_missing = true;
    s.app->sends.pending["a1"] = PendingSend{{"m1"}, std::nullopt, false};
    testing_support::LogCapture log;
    // Called directly instead of through send_refused, so the work is finished on return and the
    // checks need no waiting.
    restore_refused_send(s.handle, s.client, "a1", "m1", "childBusy");
    EXPECT_EQ(log.matching("WARN corrald.send_refused agent=a1 outcome=noStore reason=storeUnavailable").size(), 1u);
    EXPECT_TRUE(s.app->sends.pending.contains("a1"));
  }
}

TEST(EffectsBrowser, TurnCountersTransitionsAndTheRelay) {
  FxSetup s;
  auto fx = s.fx();
  // Each turn end releases holds under the current counter and then raises it, so two ends for a1
  // record 0 and then 1.
  fx.turn_ended("a1");
  fx.turn_ended("a1");
  // At the largest 32-bit value the counter stays put: the release still uses 4294967295, and the
  // counter does not wrap to 0, a number that earlier turns have already used.
  s.app->browser.turn_counters["a2"] = std::numeric_limits<std::uint32_t>::max();
  fx.turn_ended("a2");
  EXPECT_EQ(s.app->browser.turn_counters["a2"], std::numeric_limits<std::uint32_t>::max());
  // A turn start records a takeover and adds no release, so the release list below holds just the
  // three turn ends.
  fx.turn_started("a1");
  EXPECT_EQ(s.app->calls_with("release_holds"),
            (std::vector<std::string>{"release_holds a1 0", "release_holds a1 1", "release_holds a2 4294967295"}));
  EXPECT_EQ(s.app->calls_with("takeover"), std::vector<std::string>{"takeover a1"});
  EXPECT_TRUE(s.app->calls_with("thread").empty()) << "free locks run the transition in place";

  // A held lock moves the transition to its thread; without threads it waits here.
  const auto lock = s.app->browser.transition_lock("a3");
  lock->lock();
  fx.turn_started("a3");
  EXPECT_EQ(s.app->calls_with("thread browser-turn-start").size(), 1u);
  // This needs no pause: the transition cannot run before the lock is released below.
  EXPECT_TRUE(s.app->calls_with("takeover a3").empty());
  lock->unlock();
  EXPECT_TRUE(testing_support::eventually([&] { return s.app->calls_with("takeover a3").size() == 1; }));

  // browserCall: answered once by a thread, and once here when no thread starts.
  fx.browser_call(s.client, "a1", "c1", json::Value(nullptr));
  ASSERT_TRUE(testing_support::eventually([&] { return s.app->calls_with("relay a1 c1").size() == 1; }));
  // Set only after c1 has been relayed, so the refusal affects c2 alone.
  s.app->refuse_threads = true;
  testing_support::LogCapture log;
  fx.browser_call(s.client, "a1", "c2", json::Value(nullptr));
  // Read without waiting, because the call was relayed on this thread before browser_call
  // returned. The final word "client" shows that the job still carried a client to answer through.
  EXPECT_EQ(s.app->calls_with("relay a1 c2"), std::vector<std::string>{"relay a1 c2 client"});
  EXPECT_EQ(log.matching("[vantory] WARN browser.relay.call outcome=error reason=threadSpawn").size(), 1u);
  // A second answer to either call would arrive late from a thread. The pause lets it show, and
  // the total must stay at two, one for c1 and one for c2.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(s.app->calls_with("relay").size(), 2u);
}

TEST(EffectsSessions, RecordSessionWritesTheFileStoreOnce) {
  FxSetup s;
  // Fills both agents.json and the in-memory workspace, as recording a session consults the two in
  // turn.
  s.app->put_workspace(fx_workspace({{"a1", std::nullopt}, {"a2", std::nullopt}}));
  testing_support::LogCapture log;
  auto fx = s.fx();
  fx.record_session("a1", "s1");
  fx.record_session("a1", "s2");
  const auto text = store_testing::slurp(s.app->home.primary());
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"claudeSessionId\": \"s2\""), std::string::npos) << *text;
  EXPECT_NE(text->find("\"s1\""), std::string::npos) << "the earlier id stays in the session history";
  EXPECT_EQ(log.matching("INFO gui.session_recorded agent=a1").size(), 2u);

  // A repeat and an unknown agent: no write, no line.
  const auto before = std::filesystem::last_write_time(s.app->home.primary());
  const std::size_t lines = log.lines().size();
  fx.record_session("a1", "s2");
  fx.record_session("nobody", "s3");
  EXPECT_EQ(std::filesystem::last_write_time(s.app->home.primary()), before);
  EXPECT_EQ(log.lines().size(), lines);

  // Removed from the stored workspace after the in-memory look-up.
  store_testing::put(s.app->home.primary(), store_testing::text_of(fx_workspace({{"a1", std::nullopt}})));
  // Unlike put_workspace, this replaces the file only. Memory still lists a2, so the call gets
  // past the look-up and fails at the stored copy, with a warning and without writing s9.
  fx.record_session("a2", "s9");
  ASSERT_EQ(log.matching("gui.session_persist_failed").size(), 1u);
  EXPECT_EQ(log.matching("gui.session_persist_failed")[0],
            "[vantory] WARN gui.session_persist_failed agent=a2 err=agent\\u{20}not\\u{20}found");
  EXPECT_EQ(store_testing::slurp(s.app->home.primary())->find("s9"), std::string::npos);
}

TEST(EffectsSessions, ThreadRoutes) {
  FxSetup s;
  s.app->put_workspace(fx_workspace({{"a1", std::nullopt}, {"a2", std::string("h1")}}));
  auto fx = s.fx();
  // An agent without a host id is local, one with a host id is routed to that host, and an id
  // missing from the workspace is unknown.
  EXPECT_EQ(fx.thread_route("a1").kind, ThreadRoute::Kind::Local);
  const ThreadRoute host = fx.thread_route("a2");
  EXPECT_EQ(host.kind, ThreadRoute::Kind::Host);
  EXPECT_EQ(host.host_id, "h1");
  EXPECT_EQ(fx.thread_route("zz").kind, ThreadRoute::Kind::Unknown);
  // Without plug-in state there is no workspace to look in, so even a1 is unknown.
  FxSetup unmanaged(false);
  EXPECT_EQ(unmanaged.fx().thread_route("a1").kind, ThreadRoute::Kind::Unknown);
}

// A loopback HTTP server whose /ready names the agent from its `from`-th answer on.
class FxReadyServer {
 public:
  // The port is left at zero so that the system picks a free one, and getsockname reads it back
  // after the bind. The thread starts last because serve() uses the listening socket.
  FxReadyServer(std::string agent, int from) : agent_(std::move(agent)), from_(from) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FxReadyServer() {
    // The flag is set before the shutdown, which wakes a blocked accept4 with an error and so lets
    // serve() return. The join must come before the members are destroyed, since the thread reads
    // them.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  int answers() const { return answers_.load(); }

 private:
  void serve() {
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      // The request is read but not looked at, so every accepted connection counts as one answer,
      // whatever path it asked for.
      char buf[2048];
      (void)::read(c, buf, sizeof buf);
      // Counting starts at 1. With from_ = 3, answers 1 and 2 carry an empty children list and
      // answer 3 is the first to name the agent.
      const int n = ++answers_;
      const std::string body = n >= from_ ? R"({"children":[")" + agent_ + R"("]})" : R"({"children":[]})";
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      (void)::write(c, reply.data(), reply.size());
      ::close(c);
    }
  }
  std::string agent_;
  int from_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Raised on the server thread and read by the test through answers(), hence atomic.
  std::atomic<int> answers_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(EffectsTakeWatch, FollowsTheChildToThePeerInRoundThree) {
  FxSetup s;
  FxReadyServer peer_engine("a1", 3);
  ClientPtr peer = CorraldClient::create(Endpoint::local(peer_engine.port()), ClientRole::Peer, s.app);
  testing_support::LogCapture log;
  const auto start = Clock::now();
  // Runs the watch on this thread and returns when it ends. The agent is first named in round
  // three, so two pauses of 100ms come before it, which gives the 200ms lower bound.
  watch_for_take(*s.app, {{peer, peer_engine.port()}}, "a1", TakeWatchTimings{20, 100ms, 1500ms});
  EXPECT_GE(Clock::now() - start, 200ms) << "two pauses before the third round";
  // Exactly three answers: the watch stops asking once a peer has named the agent.
  EXPECT_EQ(peer_engine.answers(), 3);
  EXPECT_EQ(log.matching("INFO corrald.take_follow agent=a1").size(), 1u);
  EXPECT_EQ(s.app->emitted(), std::vector<std::string>{
                                  R"(gui:event:a1 {"type":"error","code":"noChild","message":"thread moved to the peer install"})"});
}

TEST(EffectsTakeWatch, StartsOnlyForAnAttachedViewWithPeers) {
  FxSetup s;
  FxReadyServer peer_engine("a1", 1);
  // Short pauses keep the test quick, and the server names the agent from its first answer.
  auto fx = AppFrameEffects(s.handle, {}, TakeWatchTimings{3, 10ms, 500ms});
  fx.watch_take(s.client, "a1");
  EXPECT_TRUE(s.app->calls().empty()) << "no view: not even the peer refresh";
  s.client->attach_view("a1");
  fx.watch_take(s.client, "a1");
  // The app records every thread start as a "thread ..." call, so a list holding only
  // refresh_peers also proves that no watch thread was started.
  EXPECT_EQ(s.app->calls(), std::vector<std::string>{"refresh_peers"}) << "no peer: no thread";
  ClientPtr peer = CorraldClient::create(Endpoint::local(peer_engine.port()), ClientRole::Peer, s.app);
  s.client->peers.set({peer});
  fx.watch_take(s.client, "a1");
  EXPECT_TRUE(testing_support::eventually([&] { return s.app->emitted().size() == 1; }));
}

TEST(EffectsModSpawned, ChecksOnlyFreshSpawnsWithHookedPlugins) {
  FxSetup s;
  const auto dir = s.app->home.path() / "proj";
  // Lays out one plug-in folder under .claude/skills. The folder (`entry`) and the name in
  // plugin.json are set separately, so two folders can carry the same name. A plug-in counts as
  // hooked when it has a hooks/hooks.json.
  auto plugin = [&](const std::string& entry, const std::string& name, bool hooks) {
    const auto root = dir / ".claude" / "skills" / entry;
    std::filesystem::create_directories(root / ".claude-plugin");
    store_testing::put(root / ".claude-plugin" / "plugin.json", R"({"name":")" + name + R"("})");
    if (hooks) store_testing::put(root / "hooks" / "hooks.json", "{}");
  };
  auto fx = s.fx();
  fx.mod_spawned("a1", false);
  EXPECT_TRUE(s.app->calls().empty()) << "no plug-in directories";
  // The directory is now configured, but no plug-in has been written into it yet.
  s.app->mod_dirs = {dir.string()};
  fx.mod_spawned("a1", false);
  EXPECT_TRUE(s.app->calls().empty()) << "no plug-ins with hooks";
  plugin("x", "zeta", true);
  plugin("y", "alpha", true);
  plugin("z", "alpha", true);
  plugin("w", "nohooks", false);
  // The second argument says that the child was reused, and that alone suppresses the check
  // although hooked plug-ins now exist.
  fx.mod_spawned("a1", true);
  EXPECT_TRUE(s.app->calls().empty()) << "a reused child";
  fx.mod_spawned("a1", false);
  EXPECT_TRUE(testing_support::eventually([&] { return s.app->calls_with("mod_check").size() == 1; }));
  // The names come out sorted and without repeats: folders x, y and z give zeta, alpha and alpha,
  // which become "alpha,zeta", and nohooks is left out. The closing "true" means that the spawn
  // time passed on was above zero.
  EXPECT_EQ(s.app->calls_with("mod_check")[0], "mod_check a1 alpha,zeta true");
}

}  // namespace

}  // namespace effects_test
