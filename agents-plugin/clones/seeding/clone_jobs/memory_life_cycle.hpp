// An in-memory life cycle for the tests of the clone jobs: guards made on
// first use, the pending sets, the cold-build set and the restore claims as
// plain sets under one mutex; the base seeding, the spare builds and the
// remote passes only recorded (building a spare does nothing). Every call is
// kept as one line in `events`, with whether the watched agent's clone guard
// was held by someone at that moment (" held=yes" or " held=no").
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agents-plugin/clones/seeding/clone_life_cycle/life_cycle.hpp"

namespace clone_jobs_support {

class MemoryLifeCycle : public agents::clone::LifeCycle {
 public:
  explicit MemoryLifeCycle(std::string watched_agent = {}) : watched_(std::move(watched_agent)) {}

  std::shared_ptr<std::mutex> clone_guard(std::string_view agent_id) override {
    std::lock_guard lock(mutex_);
    auto& guard = guards_[std::string(agent_id)];
    if (!guard) guard = std::make_shared<std::mutex>();
    return guard;
  }

  bool take_pending_eager_clone(std::string_view agent_id) override {
    return take(pending_eager, agent_id, "take_pending_eager_clone");
  }
  bool take_pending_spare_reset(std::string_view agent_id) override {
    return take(pending_spare_resets, agent_id, "take_pending_spare_reset");
  }

  void seed_managed_base_if_needed(bool managed_base, bool clone_missing, const std::filesystem::path& project_folder,
                                   const std::vector<std::filesystem::path>& siblings) override {
    record("seed_managed_base managed=" + yes_no(managed_base) + " missing=" + yes_no(clone_missing) +
           " project=" + project_folder.string() + " siblings=" + std::to_string(siblings.size()));
  }

  std::unique_ptr<Held> cold_build(std::string_view project_id) override {
    {
      std::lock_guard lock(mutex_);
      cold_builds.insert(std::string(project_id));
    }
    record("cold_build " + std::string(project_id));
    return std::make_unique<ColdMark>(*this, std::string(project_id));
  }

  bool try_claim_restore(std::string_view key) override {
    bool claimed = false;
    {
      std::lock_guard lock(mutex_);
      claimed = restore_claims.insert(std::string(key)).second;
    }
    record("try_claim_restore " + std::string(key) + " claimed=" + yes_no(claimed));
    return claimed;
  }
  void release_restore(std::string_view key) override {
    {
      std::lock_guard lock(mutex_);
      restore_claims.erase(std::string(key));
    }
    record("release_restore " + std::string(key));
  }

  void maybe_build_spare_at(bool managed_base, std::string_view project_id,
                            const std::filesystem::path& project_folder,
                            const std::optional<std::filesystem::path>& clone_parent) override {
    record("maybe_build_spare_at managed=" + yes_no(managed_base) + " project=" + std::string(project_id) +
           " folder=" + project_folder.string() + " parent=" + (clone_parent ? clone_parent->string() : "none"));
  }

  void remote_spare_pass(std::string_view host_id, std::string_view project_id) override {
    record("remote_spare_pass " + std::string(host_id) + " " + std::string(project_id));
  }

  std::vector<std::string> copy_events() {
    std::lock_guard lock(mutex_);
    return events;
  }
  // The events whose text begins with `prefix`.
  std::vector<std::string> events_of(std::string_view prefix) {
    std::vector<std::string> out;
    for (std::string& e : copy_events()) {
      if (std::string_view(e).starts_with(prefix)) out.push_back(std::move(e));
    }
    return out;
  }

  // Read and set by the tests between calls; guarded by the object's mutex
  // while a job runs.
  std::set<std::string> pending_eager;
  std::set<std::string> pending_spare_resets;
  std::set<std::string> cold_builds;
  std::set<std::string> restore_claims;
  std::vector<std::string> events;

 private:
  class ColdMark : public Held {
   public:
    ColdMark(MemoryLifeCycle& owner, std::string project) : owner_(owner), project_(std::move(project)) {}
    ~ColdMark() override {
      {
        std::lock_guard lock(owner_.mutex_);
        owner_.cold_builds.erase(project_);
      }
      owner_.record("cold_build_end " + project_);
    }

   private:
    MemoryLifeCycle& owner_;
    std::string project_;
  };

  static std::string yes_no(bool b) { return b ? "yes" : "no"; }

  bool take(std::set<std::string>& set, std::string_view name, std::string_view what) {
    bool was = false;
    {
      std::lock_guard lock(mutex_);
      was = set.erase(std::string(name)) > 0;
    }
    record(std::string(what) + " " + std::string(name) + " was=" + yes_no(was));
    return was;
  }

  // Whether someone holds the watched agent's guard, asked from a thread of
  // its own (a thread that holds a mutex must not try to lock it again).
  std::string held() {
    if (watched_.empty()) return "";
    const auto guard = clone_guard(watched_);
    bool free = false;
    std::thread([&] {
      free = guard->try_lock();
      if (free) guard->unlock();
    }).join();
    return free ? " held=no" : " held=yes";
  }

  void record(std::string event) {
    event += held();
    std::lock_guard lock(mutex_);
    events.push_back(std::move(event));
  }

  std::string watched_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> guards_;
};

}  // namespace clone_jobs_support
