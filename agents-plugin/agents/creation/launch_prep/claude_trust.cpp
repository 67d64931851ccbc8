#include "agents-plugin/agents/creation/launch_prep/claude_trust.hpp"

#include "agents-plugin/providers/claude/claude_config/trust.hpp"

namespace launch_prep {

std::expected<void, std::string> ClaudeFolderTrust::trust_folder(const std::filesystem::path& folder) {
  if (auto trusted = claude_config::trust_project(folder); !trusted) return std::unexpected(trusted.error().text());
  return {};
}

}  // namespace launch_prep
