/*
 * Collects pointers to the matching agents, sorts those instead of the records, and copies the
 * paths out last.
 */
#include "agents-plugin/launch_prep/siblings.hpp"

#include <algorithm>

namespace launch_prep {

std::vector<std::string> sibling_clone_paths(const std::vector<workspace::Agent>& agents, std::string_view agent_id) {
  std::vector<const workspace::Agent*> others;
  for (const workspace::Agent& a : agents)
    if (a.id != agent_id && a.clone_path) others.push_back(&a);
  std::stable_sort(others.begin(), others.end(), [](const workspace::Agent* x, const workspace::Agent* y) {
    // With x not preserved and y preserved this returns true, so x goes first whatever the dates.
    if (x->preserved != y->preserved) return !x->preserved;
    return x->created_at > y->created_at;
  });
  std::vector<std::string> out;
  out.reserve(others.size());
  for (const workspace::Agent* a : others) out.push_back(*a->clone_path);
  return out;
}

}  // namespace launch_prep
