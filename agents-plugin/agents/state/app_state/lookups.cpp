/*
 * Copies shared engine-client pointers out from under their mutex, and lists folders while
 * charging each entry to a budget the caller passes in by reference.
 */
#include "agents-plugin/agents/state/app_state/lookups.hpp"

#include <algorithm>
#include <system_error>

#include "agents-plugin/agents/state/app_state/app_state.hpp"

namespace agents_plugin {

std::vector<corrald_client::ClientPtr> all_corrald_clients(const AppState& state) {
  std::lock_guard lock(state.host_clients_mutex);
  std::vector<corrald_client::ClientPtr> out;
  out.reserve(state.host_clients.size());
  for (const auto& [host, client] : state.host_clients) out.push_back(client);
  return out;
}

std::vector<std::filesystem::path> list_folder_bounded(const std::filesystem::path& folder,
                                                       DiscoveryBudget& budget) {
  std::vector<std::filesystem::path> kept;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return kept;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;  // the directory could not be read further
    // Checked before the entry is charged, so a folder that uses up the budget exactly is not
    // truncated: 3 remaining with 3 entries ends clean, and a fourth entry sets the flag.
    if (budget.remaining == 0) {
      budget.truncated = true;
      break;
    }
    --budget.remaining;
    ++budget.visited;
    kept.push_back(folder / it->path().filename());
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

}  // namespace agents_plugin
