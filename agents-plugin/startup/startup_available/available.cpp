/*
 * Copies the id, name, path and managed flag of each available project, so the result outlives the
 * input.
 */
#include "agents-plugin/startup/startup_available/available.hpp"

namespace startup {

std::vector<AvailableProject> available_projects(const std::vector<workspace::Project>& projects) {
  std::vector<AvailableProject> out;
  for (const auto& p : projects) {
    if (p.available) out.push_back({p.id, p.name, p.path, p.managed_base});
  }
  return out;
}

}  // namespace startup
