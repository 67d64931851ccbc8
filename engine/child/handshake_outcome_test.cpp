// A spawner's subscription against a driver's hand-shake outcome: whichever
// comes first, the subscriber is told the outcome once, by its receiver or
// (having missed it) by the spawn's hand-shake wait.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "engine/child/child_test_support.hpp"
#include "engine/child/codex/test_support.hpp"
#include "engine/child/handle.hpp"
#include "engine/child/muse/driver.hpp"
#include "engine/child/muse/routing.hpp"
#include "engine/child/muse/test_support.hpp"

namespace {

using child::PendingKind;

// One driver child without a process and one way its hand-shake settles.
class SettlingChild {
 public:
  virtual ~SettlingChild() = default;
  virtual child::ChildHandle& handle() = 0;
  // The driver's outcome: the phase leaves Starting, then it is published.
  virtual void settle() = 0;
  // Waits until the phase has left Starting; false after the deadline.
  virtual bool wait_phase_left_starting() = 0;
};

class SettlingMuse : public SettlingChild {
 public:
  explicit SettlingMuse(bool fails) : fails_(fails) {}
  child::ChildHandle& handle() override { return h_.child; }
  void settle() override {
    if (fails_) {
      child::muse_handshake_failed(*h_.session, "museSchemaMismatch",
                                   "muse serve reports schema version 2, expected 1");
      return;
    }
    child::muse_session_reply(
        *h_.session, PendingKind::Tag::ThreadStart,
        child::muse_test::parse(R"({"jsonrpc":"2.0","id":"vantory-1","result":{"session":{"sessionId":"s-1"}}})"));
  }
  bool wait_phase_left_starting() override {
    return child_test::wait_watch(h_.session->phase_watch, [](child::MusePhase p) { return !child::is_starting(p); });
  }

 private:
  child::muse_test::Harness h_;
  bool fails_;
};

class SettlingCodex : public SettlingChild {
 public:
  explicit SettlingCodex(bool fails) : fails_(fails) {}
  child::ChildHandle& handle() override { return h_.child; }
  void settle() override {
    if (fails_) {
      child::codex_fail(*h_.thread, "codexHandshakeFailed", "codex app-server refused thread/start: no");
      return;
    }
    child::codex_thread_reply(*h_.thread, PendingKind::Tag::ThreadStart,
                              child::codex_test::parse(R"({"id":"vantory-1","result":{"thread":{"id":"thr-1"}}})"));
  }
  bool wait_phase_left_starting() override {
    return child_test::wait_watch(h_.thread->phase_watch,
                                  [](child::CodexPhase p) { return p != child::CodexPhase::Starting; });
  }

 private:
  child::codex_test::Harness h_;
  bool fails_;
};

// The hand-shake frames among what `rx` received: "session", "spawned",
// "error".
std::vector<std::string> outcome_frames(child::EventReceiver& rx) {
  std::vector<std::string> out;
  for (;;) {
    auto got = rx.try_recv();
    const auto* event = std::get_if<child::EventPtr>(&got);
    if (event == nullptr) return out;
    const protocol::ServerMsg& msg = (*event)->msg;
    if (std::holds_alternative<protocol::Session>(msg)) out.emplace_back("session");
    if (std::holds_alternative<protocol::Spawned>(msg)) out.emplace_back("spawned");
    if (std::holds_alternative<protocol::Error>(msg)) out.emplace_back("error");
  }
}

enum class Order { subscribed_first, subscribed_while_publishing, subscribed_after };

TEST(HandshakeOutcome, ASubscriberIsToldOnceWhicheverComesFirst) {
  struct Driver {
    const char* name;
    bool muse;
    bool fails;
    std::vector<std::string> frames;  // what the outcome tells
  };
  const std::vector<Driver> drivers = {
      {"muse failure", true, true, {"error"}},
      {"muse session", true, false, {"session", "spawned"}},
      {"codex failure", false, true, {"error"}},
      {"codex thread", false, false, {"session", "spawned"}},
  };
  const std::vector<std::pair<const char*, Order>> orders = {
      {"subscribed first", Order::subscribed_first},
      {"subscribed after the phase changed, before the outcome went out", Order::subscribed_while_publishing},
      {"subscribed after", Order::subscribed_after},
  };
  for (const Driver& d : drivers) {
    for (const auto& [order_name, order] : orders) {
      SCOPED_TRACE(std::string(d.name) + ", " + order_name);
      const std::unique_ptr<SettlingChild> c = d.muse ? std::unique_ptr<SettlingChild>(new SettlingMuse(d.fails))
                                                      : std::unique_ptr<SettlingChild>(new SettlingCodex(d.fails));
      child::ChildHandle& handle = c->handle();
      child::EventReceiver rx;
      std::uint64_t position = 0;
      const auto take = [&] {
        rx = handle.events->subscribe();
        position = rx.position();
      };

      if (order == Order::subscribed_first) {
        take();
        c->settle();
      } else if (order == Order::subscribed_after) {
        c->settle();
        take();
      } else {
        // The record's lock holds the driver between its phase change and
        // its publication, the window in which a spawner sees a settled
        // phase although its receiver is still to hear the outcome.
        std::thread driver;
        handle.handshake_reach->with([&](std::optional<child::HandshakeOutcome>& ) {
          driver = std::thread([&] { c->settle(); });
          ASSERT_TRUE(c->wait_phase_left_starting());
          take();
        });
        driver.join();
      }

      // What the subscriber is told: what its receiver heard, and what the
      // spawn's hand-shake wait sends when the receiver missed the outcome.
      std::vector<std::string> told = outcome_frames(rx);
      const bool missed = child::missed_handshake_messages(handle, position).has_value();
      if (missed) told.insert(told.end(), d.frames.begin(), d.frames.end());
      EXPECT_EQ(told, d.frames);
      EXPECT_EQ(missed, order == Order::subscribed_after);
    }
  }
}

}  // namespace
