// The client record: a new client's state, the life cycle (stop,
// wake_reconnect), the link swap and the small writers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "agents-plugin/engine_link/corrald_client/state/client.hpp"
#include "agents-plugin/engine_link/corrald_client/state/send.hpp"
#include "engine/enginelog/log_capture.hpp"

namespace state_client_test {

using namespace corrald_client;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks a client's starting values, how stop and wake_reconnect end a waiting reconnect, and the
// small methods that change one record at a time. Most tests run on one thread and reach into the
// client's fields to set up or inspect state; the wake test adds a thread that waits as the
// reconnect supervisor would. The return values matter as much as the state, because several
// writers use them to say whether anything changed.
TEST(ClientState, NewClientIsIdleAndUpdateUnknownConnecting) {
  auto c = CorraldClient::create(Endpoint::local(3044));
  EXPECT_EQ(status_kind(c->status_now()), "idle");
  std::string update;
  c->update_now().to_json(update);
  EXPECT_EQ(update, R"({"kind":"unknown","reason":"connecting"})");
  EXPECT_EQ(c->role, ClientRole::Primary);
  EXPECT_EQ(c->port.copy(), std::optional<std::uint16_t>(3044));
  EXPECT_FALSE(c->is_ready());
  EXPECT_EQ(c->ready_features(), std::nullopt);
  EXPECT_EQ(c->current_link(), nullptr);
}

TEST(ClientState, StopStopsLegacyAndPeerClientsAndEndsReconnects) {
  testing_support::LogCapture logs;
  auto c = CorraldClient::create(Endpoint::local(3044));
  auto legacy = CorraldClient::create(Endpoint::local(3045), ClientRole::Legacy);
  auto peer = CorraldClient::create(Endpoint::local(5026), ClientRole::Peer);
  c->legacy.set({legacy});
  c->peers.set({peer});
  {
    std::lock_guard lock(c->reconnect.mutex);
    // Pretends that a reconnect is waiting. Without this, wake_reconnect would answer false simply
    // because nobody waits, and the check after stop would prove nothing.
    c->reconnect.waiting = true;
  }
  const std::uint64_t gen = c->link_generation.load();
  c->stop();
  EXPECT_TRUE(legacy->stopped.load());
  EXPECT_TRUE(peer->stopped.load());
  EXPECT_TRUE(c->stopped.load());
  EXPECT_EQ(c->link_generation.load(), gen + 1);
  EXPECT_FALSE(c->wake_reconnect("tailnet"));
  EXPECT_THAT(logs.events(), IsEmpty());
}

TEST(ClientState, WakeReconnectCutsOneWaitAndLogsOnce) {
  testing_support::LogCapture logs;
  auto c = CorraldClient::create(Endpoint::remote("h1", "/tmp/s"));
  EXPECT_FALSE(c->wake_reconnect("x"));  // nobody waits
  EXPECT_THAT(logs.events(), IsEmpty());

  std::thread waiter([&] {
    std::unique_lock lock(c->reconnect.mutex);
    // The lock is held from here until wait_for releases it, so whoever sees waiting set under the
    // mutex knows that the thread is already in its wait.
    c->reconnect.waiting = true;
    // The predicate keeps a spurious wakeup from ending the wait, and the 15 seconds let the test
    // finish even if no wake comes.
    c->reconnect.cv.wait_for(lock, std::chrono::seconds(15), [&] { return c->reconnect.woken; });
    c->reconnect.waiting = false;
  });
  // Wait until the supervisor stand-in waits.
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard lock(c->reconnect.mutex);
      if (c->reconnect.waiting) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto start = Clock::now();
  EXPECT_TRUE(c->wake_reconnect("tailnet refresh"));
  // One wait can be cut once: this second call answers false and must not log another line.
  EXPECT_FALSE(c->wake_reconnect("again"));
  waiter.join();
  // Well below the 15 second limit, so it was the wake and not the timeout that ended the wait.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_THAT(logs.events(), ElementsAre("INFO corrald.reconnect_woken endpoint=host:h1 reason=tailnet\\u{20}refresh"));
}

TEST(ClientState, SnapshotsAndSmallWriters) {
  auto c = CorraldClient::create(Endpoint::local(3044));
  for (const char* id : {"b", "a2", "a10", "\xc3\xa9", "A"}) c->note_child_live(id);
  // Ids are ordered by bytes, not by number or letter case: "A" before "a", "a10" before "a2"
  // because '1' is less than '2', and the two-byte letter last.
  EXPECT_THAT(c->live_child_ids(), ElementsAre("A", "a10", "a2", "b", "\xc3\xa9"));

  // Views are counted: two attaches and one detach leave one, and the second detach removes it.
  // Detaching an unknown agent must not create an entry.
  c->attach_view("v");
  c->attach_view("v");
  c->detach_view("v");
  EXPECT_TRUE(c->has_attached_view("v"));
  EXPECT_TRUE(c->is_watched("v"));
  c->detach_view("v");
  EXPECT_FALSE(c->has_attached_view("v"));
  c->detach_view("missing");
  EXPECT_FALSE(c->has_attached_view("missing"));

  // True means the reason changed, so repeating it gives false and clearing it gives true.
  EXPECT_TRUE(c->set_retire_reason("updateNow"));
  EXPECT_FALSE(c->set_retire_reason("updateNow"));
  EXPECT_TRUE(c->set_retire_reason(std::nullopt));

  c->subscribed.with([](IdSet& s) { s.emplace("v"); });
  c->attach_view("v");
  // Dropping the subscription also forgets the attached view. The second call finds nothing to
  // drop and says so.
  EXPECT_TRUE(c->drop_subscription("v"));
  EXPECT_FALSE(c->has_attached_view("v"));
  EXPECT_FALSE(c->drop_subscription("v"));

  c->set_shells("s", {"x"});
  EXPECT_TRUE(c->shell_running("s"));
  // An empty set must remove the entry, not be stored: handle_link_loss takes every key in shells
  // as an agent that had shells and emits an event for it.
  c->set_shells("s", {});
  EXPECT_FALSE(c->shells.copy().contains("s"));

  c->workflows.with([](auto& m) { m["w"] = {"r2", "r1"}; });
  EXPECT_THAT(c->running_workflows("w"), ElementsAre("r1", "r2"));
  EXPECT_THAT(c->running_workflows("none"), IsEmpty());

  // The link swap drops the barriers of the old link and raises the generation.
  c->send_barriers->with([](auto& q) { q.push_back(SendBarrier{"a", "m", 0, false}); });
  // Even a swap to no link counts, taking the generation from 0 to 1.
  c->set_link(nullptr);
  EXPECT_EQ(c->current_link_and_generation().second, 1u);
  EXPECT_TRUE(c->send_barriers->copy().empty());

  // Launch facts: the frame's value, or the pending spawn's.
  c->pending_spawns.with([](auto& m) { m["p"] = kBypassTrue; });
  // The frame reports no value here, so the one planted in pending_spawns is used.
  c->note_spawn_outcome("p", false, std::nullopt);
  EXPECT_EQ(c->bypass_launch.copy().at("p"), kBypassTrue);
  c->note_spawn_outcome("p", true, std::nullopt);
  EXPECT_EQ(c->bypass_launch.copy().at("p"), kBypassUnreported);
  // A reported value wins over the pending one, and an agent with neither, like q below, gets no
  // entry.
  c->note_spawn_outcome("p", false, false);
  EXPECT_EQ(c->bypass_launch.copy().at("p"), kBypassFalse);
  c->note_spawn_outcome("q", false, std::nullopt);
  EXPECT_FALSE(c->bypass_launch.copy().contains("q"));

  // Release gates: armed once, opened by resolve_release.
  auto gate = c->arm_release("r");
  // Arming again returns the same gate, so one resolve_release serves everyone who waits for r.
  EXPECT_EQ(c->arm_release("r"), gate);
  EXPECT_FALSE(gate->wait(std::chrono::milliseconds(1)));
  c->resolve_release("r");
  // A zero wait only looks at the gate. It stays open for those who hold it, although the client
  // has already dropped it from its map.
  EXPECT_TRUE(gate->wait(std::chrono::milliseconds(0)));
  EXPECT_TRUE(c->release_gates.copy().empty());
}

// A take request that stops waiting forgets its own gate only: a newer
// request's gate for the same agent still gets the engine's answer.
TEST(ClientState, ATakeGateIsDroppedOnlyByItsOwnRequest) {
  auto c = CorraldClient::create(Endpoint::local(3044));
  const auto older = std::make_shared<TakeGate>();
  const auto newer = std::make_shared<TakeGate>();
  c->take_gates.with([&](auto& m) { m["a"] = older; });
  c->take_gates.with([&](auto& m) { m["a"] = newer; });
  // The gate is compared as well as the agent, so the older request finds a gate that is not its
  // own and leaves it.
  drop_take_gate(*c, "a", older);
  EXPECT_EQ(c->take_gates.copy().at("a"), newer);
  EXPECT_TRUE(c->answer_take("a", TakeReleased{true}));
  // The deadline has passed by the time it is checked, so only an answer that is already there can
  // be returned.
  const auto answer = newer->wait_until(std::chrono::steady_clock::now());
  ASSERT_TRUE(answer);
  EXPECT_TRUE(std::holds_alternative<TakeReleased>(*answer));

  // Puts the gate on record again, whatever answer_take did with it, so that its owner has
  // something to drop.
  c->take_gates.with([&](auto& m) { m["a"] = newer; });
  drop_take_gate(*c, "a", newer);
  EXPECT_TRUE(c->take_gates.copy().empty());
  drop_take_gate(*c, "missing", newer);
}

}  // namespace state_client_test
