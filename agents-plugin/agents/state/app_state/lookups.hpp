// Shared lookups of the plug-in: every engine client the plug-in holds by
// host, and a folder listing counted against a budget that a whole discovery
// run shares.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "agents-plugin/engine_link/corrald_client/state/client.hpp"

namespace agents_plugin {

class AppState;

// A snapshot of the engine clients by host, in host id order: one more
// reference to each. The map's mutex is held only while copying.
std::vector<corrald_client::ClientPtr> all_corrald_clients(const AppState& state);

// What one discovery run may still list. The caller owns it and hands the
// same budget to each listing of the run.
struct DiscoveryBudget {
  std::uint64_t remaining = 0;  // entries still allowed
  std::uint64_t visited = 0;    // entries listed so far
  bool truncated = false;       // an entry was refused because the budget was spent
};

// The entries of `folder` (the folder joined with each name), sorted
// component by component. Each entry taken costs one of `remaining`; the
// first entry met with nothing remaining sets `truncated` and ends the
// listing. A folder that cannot be opened gives nothing and costs nothing;
// entries that cannot be read are skipped. Never fails.
std::vector<std::filesystem::path> list_folder_bounded(const std::filesystem::path& folder,
                                                       DiscoveryBudget& budget);

}  // namespace agents_plugin
