// The per-key guards, key sets and cold-build counts.
#include "agents-plugin/agents/state/thread_gate/guards.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace thread_gate_testing {

TEST(Guards, OneGuardPerKeyAndMapAndTheSameLockAcrossRecreation) {
  thread_gate::Gates gates;
  EXPECT_EQ(thread_gate::spawn_guard_for(gates, "a1"), thread_gate::spawn_guard_for(gates, "a1"));
  EXPECT_NE(thread_gate::spawn_guard_for(gates, "a1"), thread_gate::spawn_guard_for(gates, "a2"));

  // One text used as an agent id and as a project id: a guard per map.
  const std::vector<std::shared_ptr<thread_gate::Guard>> same_text = {
      thread_gate::spawn_guard_for(gates, "k"), thread_gate::clone_guard_for(gates, "k"),
      thread_gate::base_guard_for(gates, "k"), thread_gate::spare_guard_for(gates, "k")};
  for (std::size_t i = 0; i < same_text.size(); ++i)
    for (std::size_t j = i + 1; j < same_text.size(); ++j) EXPECT_NE(same_text[i], same_text[j]) << i << " " << j;

  // A project's base on a host: one guard per host and project, apart from
  // the local base guard.
  EXPECT_EQ(thread_gate::remote_base_guard_for(gates, "h1", "k"), thread_gate::remote_base_guard_for(gates, "h1", "k"));
  EXPECT_NE(thread_gate::remote_base_guard_for(gates, "h1", "k"), thread_gate::remote_base_guard_for(gates, "h2", "k"));
  EXPECT_NE(thread_gate::remote_base_guard_for(gates, "h1", "k"), thread_gate::base_guard_for(gates, "k"));

  // Holding one agent's spawn guard leaves another's free.
  {
    std::lock_guard held(*thread_gate::spawn_guard_for(gates, "a1"));
    std::jthread([&] {
      EXPECT_FALSE(thread_gate::spawn_guard_for(gates, "a1")->try_lock());
      auto other = thread_gate::spawn_guard_for(gates, "a2");
      EXPECT_TRUE(other->try_lock());
      other->unlock();
    }).join();
  }

  // An agent removed and made again under its id finds the lock it had.
  auto before = thread_gate::lifecycle_lock(gates, "a1");
  std::weak_ptr<thread_gate::LifecycleLock> weak = before;
  before.reset();
  EXPECT_FALSE(weak.expired());
  EXPECT_EQ(thread_gate::lifecycle_lock(gates, "a1"), weak.lock());
}

TEST(Guards, KeySetMarksAreOneShot) {
  const auto claims = thread_gate::make_key_set();
  thread_gate::release_restore(claims, "a1");  // not there: nothing happens
  EXPECT_TRUE(thread_gate::try_claim_restore(claims, "a1"));
  EXPECT_FALSE(thread_gate::try_claim_restore(claims, "a1"));
  EXPECT_TRUE(thread_gate::try_claim_restore(claims, "a2"));
  thread_gate::release_restore(claims, "a1");
  EXPECT_TRUE(thread_gate::try_claim_restore(claims, "a1"));

  const auto pending = thread_gate::make_key_set();
  thread_gate::mark_eager_clone_pending(pending, "a1");
  thread_gate::mark_eager_clone_pending(pending, "a1");
  EXPECT_TRUE(thread_gate::take_pending_spare_reset(pending, "a1"));
  EXPECT_FALSE(thread_gate::take_pending_spare_reset(pending, "a1"));

  // Of many takers racing for one mark, exactly one gets it.
  thread_gate::mark_eager_clone_pending(pending, "a3");
  std::atomic<int> winners = 0;
  {
    std::vector<std::jthread> takers;
    for (int i = 0; i < 8; ++i)
      takers.emplace_back([&] { winners += thread_gate::take_pending_spare_reset(pending, "a3") ? 1 : 0; });
  }
  EXPECT_EQ(winners.load(), 1);
}

TEST(Guards, ColdBuildCountLivesWithItsGuards) {
  thread_gate::Gates gates;
  const auto& counts = gates.cold_builds;
  EXPECT_EQ(thread_gate::spare_generation_of(counts, "p1"), 0u);
  std::optional<thread_gate::ColdBuildGuard> first(std::in_place, counts, "p1");
  std::optional<thread_gate::ColdBuildGuard> second(std::in_place, counts, "p1");
  thread_gate::ColdBuildGuard other(counts, "p2");
  EXPECT_EQ(thread_gate::spare_generation_of(counts, "p1"), 2u);

  first.reset();
  EXPECT_EQ(thread_gate::spare_generation_of(counts, "p1"), 1u);
  {
    // A guard moved to another owner counts once and is dropped once.
    thread_gate::ColdBuildGuard moved(std::move(*second));
    second.reset();
    EXPECT_EQ(thread_gate::spare_generation_of(counts, "p1"), 1u);
  }
  EXPECT_EQ(thread_gate::spare_generation_of(counts, "p1"), 0u);
  EXPECT_FALSE(counts->counts.contains("p1")) << "the entry goes with the last guard";
  EXPECT_EQ(thread_gate::spare_generation_of(counts, "p2"), 1u);

  // Guards made and dropped on many threads leave no entry behind.
  {
    std::vector<std::jthread> builds;
    for (int i = 0; i < 8; ++i)
      builds.emplace_back([&] {
        for (int n = 0; n < 500; ++n) thread_gate::ColdBuildGuard build(counts, "p3");
      });
  }
  EXPECT_FALSE(counts->counts.contains("p3"));
}

}  // namespace thread_gate_testing
