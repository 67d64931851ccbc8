// The seed-plan cache of projects used on hosts, refreshed in the background
// after changes, and the filter and sweep pieces of orphan clones.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "agents-plugin/seed_plans/cache.hpp"
#include "app/api/app.hpp"

namespace agents_plugin {
class AppState;
}

namespace seed_plans {

// Forgets the project's cached plan, then, when the project is used by a
// remote agent or seeded onto a host, recomputes it on an unnamed thread
// ("failed to spawn thread" when it cannot start; the cache stays empty).
std::expected<void, std::string> refresh_seed_plan_in_background(api::App& app, agents_plugin::AppState& state, std::string_view project_id);

}  // namespace seed_plans
