// The application's folder trust: Claude Code's trust flag for the folder in
// the user's ~/.claude.json (claude_config::trust_project), installed as
// `AppState::life_cycle.trust` by the plug-in's setup.
#pragma once

#include "agents-plugin/agents/state/launch_services/services.hpp"

namespace launch_prep {

class ClaudeFolderTrust final : public FolderTrust {
 public:
  // "<what was being done>: <cause>" on failure.
  std::expected<void, std::string> trust_folder(const std::filesystem::path& folder) override;
};

}  // namespace launch_prep
