// Installing a provider program on this computer: Claude Code at the
// release feed's newest version under the update lock; Codex and Muse
// through their vendor's install script.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "agents-plugin/providers/claude/claude_cli/device_ops.hpp"
#include "agents-plugin/providers/harnesses/provider_setup/status.hpp"

namespace provider_setup {

// Codex or Muse from its vendor's install script into $HOME/.local/bin,
// taking turns with other installs of the program, unless it is already
// on PATH or there; the installer's lines go to standard error. Errors: the
// installer's outcome ("code=<n>", "reason=<why>"), "no installer".
std::expected<void, std::string> install_from_script(Kind kind);

// What an install reaches: Claude Code's feed and installer, and the
// installer of Codex and Muse (success when the program is there after it,
// or already was; an empty one installs nothing and fails).
struct InstallEnv {
  claude_cli::Settings claude = claude_cli::Settings::from_env();
  std::function<std::expected<void, std::string>(Kind)> script_install = &install_from_script;
};

// Installs the provider here. Claude Code already answering a version is
// success at once; otherwise "provider.install_start provider=claude", the
// feed's newest version installed under the update lock, then
// "provider.install_done provider=claude dur_ms=<n>", or
// "provider.install_failed provider=claude code=installer". Codex and Muse
// need HOME. Every failure is "providerInstallFailed".
std::expected<void, std::string> install_blocking(Kind kind, const InstallEnv& env);

}  // namespace provider_setup
