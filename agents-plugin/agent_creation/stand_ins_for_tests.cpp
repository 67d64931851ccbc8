// Trivial bodies of the spawn timeline's begin and the seed plan's refresh
// for the creation tests, until their own libraries are part of the build.
#include <expected>
#include <string>
#include <string_view>

#include "agents-plugin/seed_plans/seed_plans.hpp"
#include "agents-plugin/spawn_timeline/spawn_timeline.hpp"

namespace spawn_timeline {

void begin_spawn_timeline(agents_plugin::AppState&, std::string_view, bool) {}

}  // namespace spawn_timeline

namespace seed_plans {

std::expected<void, std::string> refresh_seed_plan_in_background(api::App&, agents_plugin::AppState&,
                                                                 std::string_view) {
  return {};
}

}  // namespace seed_plans
