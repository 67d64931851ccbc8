// The start-up's view of the projects it works on: those whose folder is
// there (`available`), in workspace order.
#pragma once

#include <string>
#include <vector>

#include "agents-plugin/workspace_store/workspace/records.hpp"

namespace startup {

struct AvailableProject {
  std::string id;
  std::string name;
  std::string path;
  bool managed_base = false;
  bool operator==(const AvailableProject&) const = default;
};

// Every available project of `projects`, in order; the others are skipped.
// The caller holds the workspace mutex while it reads them.
std::vector<AvailableProject> available_projects(const std::vector<workspace::Project>& projects);

}  // namespace startup
