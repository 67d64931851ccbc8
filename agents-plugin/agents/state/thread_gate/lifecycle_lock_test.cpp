// The lifecycle lock: sends and spawns hold it together, an exclusive taker
// waits for both, and a shared taker that comes while it waits queues behind.
#include "agents-plugin/agents/state/thread_gate/lifecycle_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "agents-plugin/agents/state/thread_gate/guards.hpp"

namespace thread_gate_testing {

using namespace std::chrono_literals;

// Events of several threads in the order they happened.
class Journal {
 public:
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;  // a leaf
  std::vector<std::string> events_;
};

// Polls `done` for up to 10 s.
template <class F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(LifecycleLock, ExclusiveTakerWaitsForSendAndSpawnAndLateReaderQueuesBehindIt) {
  thread_gate::Gates gates;
  auto lock = thread_gate::lifecycle_lock(gates, "a1");
  Journal journal;

  // A send and a spawn of the agent hold the lock together.
  std::shared_lock send(*lock);
  std::shared_lock spawn(*lock, std::try_to_lock);
  ASSERT_TRUE(spawn.owns_lock()) << "a spawn must run beside a send";

  std::atomic<bool> removal_in = false;
  std::jthread removal([&] {
    std::unique_lock exclusive(*thread_gate::lifecycle_lock(gates, "a1"));
    removal_in = true;
    journal.add("removal");
    std::this_thread::sleep_for(30ms);  // the late reader must still be out
    journal.add("removal done");
  });
  // On a failed assertion the holds go before the removal is joined.
  struct Release {
    std::shared_lock<thread_gate::LifecycleLock>& send;
    std::shared_lock<thread_gate::LifecycleLock>& spawn;
    ~Release() {
      if (send.owns_lock()) send.unlock();
      if (spawn.owns_lock()) spawn.unlock();
    }
  } release{send, spawn};

  // The removal waits: from now on no shared taker gets in.
  ASSERT_TRUE(eventually([&] {
    if (!lock->try_lock_shared()) return true;
    lock->unlock_shared();
    return false;
  }));
  EXPECT_FALSE(removal_in);

  std::atomic<bool> reader_in = false;
  std::jthread late_send([&] {
    std::shared_lock shared(*lock);
    reader_in = true;
    journal.add("late send");
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(reader_in) << "a send arriving behind a waiting removal overtook it";
  EXPECT_FALSE(removal_in);

  send.unlock();
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(removal_in) << "the removal went in while the spawn still held the lock";
  spawn.unlock();

  removal.join();
  late_send.join();
  EXPECT_EQ(journal.events(), (std::vector<std::string>{"removal", "removal done", "late send"}));
}

TEST(LifecycleLock, ReadersAndWritersNeverOverlapUnderLoad) {
  thread_gate::LifecycleLock lock;
  std::atomic<int> readers = 0;
  std::atomic<int> writers = 0;
  std::atomic<int> overlaps = 0;
  std::atomic<int> writes = 0;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if ((t + i) % 5 == 0) {
          std::unique_lock exclusive(lock);
          if (writers.fetch_add(1) != 0 || readers.load() != 0) ++overlaps;
          ++writes;
          writers.fetch_sub(1);
        } else {
          std::shared_lock shared(lock);
          readers.fetch_add(1);
          if (writers.load() != 0) ++overlaps;
          readers.fetch_sub(1);
        }
      }
    });
  }
  threads.clear();  // joins; a lost wake-up hangs here and the test times out
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(writes.load(), 6 * 2000 / 5);
}

}  // namespace thread_gate_testing
