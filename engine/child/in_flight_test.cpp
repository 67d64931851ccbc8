// The reply kept for a subscriber that joins while it streams: what it is
// handed from the snapshot and what its receiver gets meet exactly, however
// the deltas are published.
#include "engine/child/in_flight.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/value.hpp>

#include "runtime/guarded.hpp"

namespace {

child::EventPtr numbered(std::int64_t n) {
  boost::json::object payload;
  payload["n"] = n;
  return std::make_shared<const child::Published>(
      protocol::Event{std::make_shared<const json::Value>(std::move(payload)), nullptr});
}

std::int64_t number_of(const child::EventPtr& delta) {
  return std::get<protocol::Event>(delta->msg).payload->as_object().at("n").as_int64();
}

// Numbered deltas are published in runs of one to seven (a run in one step,
// a one-delta run the single way), a new reply about every thousand, while
// subscribers join all along: each gets a stretch of consecutive deltas in
// its snapshot and the ones right after it from its receiver, none twice and
// none skipped.
TEST(InFlight, ASubscriberJoiningWhileRunsArePublishedMissesAndRepeatsNothing) {
  runtime::Guarded<child::InFlight> in_flight;
  child::Events events(std::size_t{1} << 16);  // a receiver seldom falls behind
  std::atomic<bool> stop{false};
  std::thread publisher([&] {
    std::vector<child::EventPtr> run;
    std::int64_t next = 0;
    for (std::int64_t size = 1; !stop; size = size % 7 + 1) {
      if (size == 1) {
        child::publish_in_flight(in_flight, events, numbered(next++));
        continue;
      }
      for (std::int64_t i = 0; i < size; ++i) run.push_back(numbered(next++));
      child::publish_in_flight_all(in_flight, events, run);
      EXPECT_TRUE(run.empty());
      if (next % 1000 < size) child::end_in_flight(in_flight);  // the next reply begins
    }
  });
  // Joins until a thousand of them came while the reply went on (snapshot and
  // receiver both non-empty), or for five seconds; one core gives some hundreds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::size_t joins = 0;
  std::size_t mid_reply = 0;
  std::vector<std::string> faults;
  while (mid_reply < 1000 && faults.empty() && std::chrono::steady_clock::now() < deadline) {
    std::vector<child::EventPtr> snapshot;
    child::EventReceiver rx = child::subscribe_with_in_flight(in_flight, events, snapshot);
    ++joins;
    for (std::size_t i = 1; i < snapshot.size(); ++i) {
      if (number_of(snapshot[i]) != number_of(snapshot[i - 1]) + 1) {
        faults.push_back("join " + std::to_string(joins) + ": snapshot has " + std::to_string(number_of(snapshot[i])) +
                         " after " + std::to_string(number_of(snapshot[i - 1])));
        break;
      }
    }
    if (snapshot.empty()) continue;
    std::int64_t want = number_of(snapshot.back()) + 1;
    for (int taken = 0, waits = 0; taken < 16; ++taken) {
      runtime::TryRecv<child::EventPtr> got = rx.try_recv();
      if (std::holds_alternative<runtime::Empty>(got) && taken == 0 && ++waits < 10'000) {
        std::this_thread::yield();  // the first delta after the snapshot is yet to come
        --taken;
        continue;
      }
      const auto* delta = std::get_if<0>(&got);
      if (delta == nullptr) break;  // nothing new yet, or this receiver fell behind
      if (number_of(*delta) != want) {
        faults.push_back("join " + std::to_string(joins) + ": received " + std::to_string(number_of(*delta)) +
                         " where " + std::to_string(want) + " was due");
        break;
      }
      ++want;
      if (taken == 0) ++mid_reply;
    }
  }
  stop = true;
  publisher.join();
  EXPECT_EQ(faults, std::vector<std::string>{});
  EXPECT_GE(mid_reply, 100u) << joins << " joins";
}

}  // namespace
