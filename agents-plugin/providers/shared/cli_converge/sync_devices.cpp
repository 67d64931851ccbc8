/*
 * Copies the optional first device and then one per provisioned host into a new list, keeping the
 * input order and merging no duplicates.
 */
#include "agents-plugin/providers/shared/cli_converge/sync_devices.hpp"

namespace cli_converge {

std::vector<SyncDevice> sync_devices(const std::optional<SyncDevice>& first, const std::vector<workspace::Host>& hosts) {
  std::vector<SyncDevice> out;
  if (first) out.push_back(*first);
  for (const workspace::Host& host : hosts) {
    if (!host.provisioned) continue;
    out.push_back(SyncDevice{host.id, host.alias, host.label, host.remote_claude_path});
  }
  return out;
}

}  // namespace cli_converge
