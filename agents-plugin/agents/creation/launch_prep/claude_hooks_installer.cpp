#include "agents-plugin/agents/creation/launch_prep/claude_hooks_installer.hpp"

#include "agents-plugin/providers/claude/claude_hooks/hooks.hpp"

namespace launch_prep {

std::expected<std::filesystem::path, std::string> ClaudeHooksInstaller::install_local() {
  return claude_hooks::install_local(dirs_);
}

}  // namespace launch_prep
