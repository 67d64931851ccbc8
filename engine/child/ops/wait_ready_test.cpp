// The spawn hand-shake's wait for a Codex child: what each phase answers, how
// soon, and the deadline.
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "engine/child/child_test_support.hpp"
#include "engine/child/codex/driver.hpp"
#include "engine/child/codex/thread.hpp"
#include "engine/child/ops/wait_ready.hpp"

namespace {

using namespace std::chrono_literals;
using child::CodexPhase;
using Clock = std::chrono::steady_clock;

// What wait_ready answered and how long it took. `resumed` is true for a resumed thread, false for
// a freshly started one, and empty when the child is not ready.
struct Waited {
  std::optional<bool> resumed;
  Clock::duration took;
};

class WaitReady : public ::testing::Test {
 protected:
  // A Codex child without a process whose hand-shake wait is `wait` long.
  child::ChildPtr codex_child(std::chrono::milliseconds wait) {
    auto handle = std::make_shared<child::ChildHandle>();
    child::ChildConfig config;
    config.handshake_wait = wait;
    // Only the ChildState base of the handle is assigned here. The slots have to exist before
    // make_codex_thread is given the handle.
    static_cast<child::ChildState&>(*handle) = child::ChildState::make(config);
    handle->config = config;
    handle->agent_id = "agent-w";
    // Kept in the fixture so that set_phase can reach it. Each call replaces it, so set_phase acts
    // on the child made last.
    thread_ = child::make_codex_thread(protocol::CodexWireSpawn{}, std::nullopt, *handle, "agent-w", 0, false, nullptr);
    handle->driver = child::Codex{thread_};
    return handle;
  }

  std::future<std::optional<bool>> start(child::ChildPtr child) {
    return boost::asio::co_spawn(io_.io, child::wait_ready(std::move(child)), boost::asio::use_future);
  }

  Waited wait(child::ChildPtr child) {
    const Clock::time_point begun = Clock::now();
    std::future<std::optional<bool>> done = start(std::move(child));
    // A bound above the longest wait used with this helper (10 s), so a hang becomes a failure
    // instead of blocking the run. The empty Waited returned then reads as "not ready" after zero
    // time; the recorded failure tells the two apart.
    if (done.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the wait did not end";
      return {};
    }
    return Waited{done.get(), Clock::now() - begun};
  }

  void set_phase(CodexPhase phase) {
    // The state changes before the watch, so whoever the watch wakes finds the new phase already
    // in the state.
    thread_->state.with([&](child::CodexState& s) { s.phase = phase; });
    thread_->phase_watch.set(phase);
  }

  child_test::IoRunner io_;
  child::CodexThreadPtr thread_;
};

TEST_F(WaitReady, ASettledPhaseIsAnsweredAtOnce) {
  struct Case {
    CodexPhase phase;
    std::optional<bool> want;
  };
  for (const Case c : {Case{CodexPhase::Started, false}, Case{CodexPhase::Resumed, true},
                       Case{CodexPhase::Failed, std::nullopt}}) {
    child::ChildPtr child = codex_child(10s);
    set_phase(c.phase);
    const Waited got = wait(child);
    EXPECT_EQ(got.resumed, c.want) << static_cast<int>(c.phase);
    // Half of the 10 s hand-shake wait: an answer that came only at the deadline would fail here.
    EXPECT_LT(got.took, 5s);
  }
}

TEST_F(WaitReady, AChangeEndsTheWaitWhenItComesNotAtTheDeadline) {
  for (const CodexPhase later : {CodexPhase::Resumed, CodexPhase::Failed}) {
    child::ChildPtr child = codex_child(20s);
    std::future<std::optional<bool>> done = start(child);
    // Shows that the wait is really under way, so the phase set below arrives in the middle of it
    // and is not found at the start.
    EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout) << "still starting";
    const Clock::time_point changed = Clock::now();
    set_phase(later);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    // Counted from the change, not from the start. The deadline is 20 s away, so only the change
    // can have ended the wait this early.
    EXPECT_LT(Clock::now() - changed, 5s);
    EXPECT_EQ(done.get(), later == CodexPhase::Resumed ? std::optional<bool>(true) : std::nullopt);
  }
}

TEST_F(WaitReady, AChildStillStartingAtTheDeadlineIsNotReady) {
  child::ChildPtr child = codex_child(300ms);
  const Waited got = wait(child);
  EXPECT_EQ(got.resumed, std::nullopt);
  EXPECT_GE(got.took, 300ms);
  EXPECT_EQ(thread_->phase_watch.get(), CodexPhase::Starting) << "the child is not touched";
}

TEST_F(WaitReady, AChildWithoutACodexDriverIsNeverReady) {
  auto handle = std::make_shared<child::ChildHandle>();
  static_cast<child::ChildState&>(*handle) = child::ChildState::make(child::ChildConfig{});
  // Two ways to have no phase to wait for: a driver of another kind, and a Codex driver made
  // without a thread.
  for (const child::Driver& driver : {child::Driver{child::StreamJson{}}, child::Driver{child::Codex{}}}) {
    handle->driver = driver;
    const Waited got = wait(handle);
    EXPECT_EQ(got.resumed, std::nullopt);
    EXPECT_LT(got.took, 5s);
  }
}

}  // namespace
