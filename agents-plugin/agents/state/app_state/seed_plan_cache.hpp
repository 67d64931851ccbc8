// The seed-plan state the plug-in's state holds: one cached plan per project
// and the per-project seed locks that serialise one project's plan
// computations. The functions over it are in seed_plans/.
//
// Lock order: a project's seed lock before the cache mutex; the seed-lock
// map's own mutex is a leaf, held only to find or make one lock.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "agents-plugin/clones/sides/remote_seed/plan_refresh.hpp"

namespace seed_plans {

struct State {
  std::mutex cache_mutex;  // guards cache
  // project id -> its plan; an entry is replaced whole, never changed, so a
  // reader takes the pointer and looks at the plan's folders off the mutex
  std::map<std::string, std::shared_ptr<const remote_seed::CachedSeedPlan>, std::less<>> cache;

  std::mutex locks_mutex;  // a leaf; guards locks
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> locks;  // project id -> seed lock

  // How long a cached plan is reused (tests shorten it).
  std::chrono::seconds max_age = remote_seed::kSeedPlanMaxAge;
};

}  // namespace seed_plans
