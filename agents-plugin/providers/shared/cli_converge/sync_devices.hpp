// The machines whose provider programs a CLI version sync checks and
// updates: this computer first when the caller gives it, then every
// provisioned host in workspace order. Pure over the caller's records.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agents-plugin/workspace_store/workspace/records.hpp"

namespace cli_converge {

struct SyncDevice {
  std::optional<std::string> host_id;      // none for this computer
  std::string alias;
  std::string label;
  std::optional<std::string> remote_path;  // the host's Claude Code program, when it has one
  bool operator==(const SyncDevice&) const = default;
};

// `first` (when given), then one device per provisioned host of `hosts`.
std::vector<SyncDevice> sync_devices(const std::optional<SyncDevice>& first, const std::vector<workspace::Host>& hosts);

}  // namespace cli_converge
