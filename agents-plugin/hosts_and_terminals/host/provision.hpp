// The steps a host's provisioning run reports: the script prints
// "[vantory-provision] <step>" for each step it takes, and the host commands
// read them back from its output. The script and the reader use these texts.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace host {

inline constexpr std::string_view kProvisionTag = "[vantory-provision] ";

// The step texts the provisioning script prints, in the script's order; the
// last is kSettlingHostKeyStep with the git host written in.
inline constexpr std::array<std::string_view, 10> kProvisionSteps{
    "installing Claude Code (native installer)",
    "installing Muse Code",
    "installing Codex",
    // In place of a provider's install when this build has no installer address for it.
    "no installer address for Claude Code: not installed",
    "no installer address for Muse Code: not installed",
    "no installer address for Codex: not installed",
    "installing Node LTS via nvm",
    "installing tmux",
    "installing mosh",
    "generating account-level push key",
};
// The eighth step, "{git-host}" standing for the SSH host name of the git
// hosting service (a setting).
inline constexpr std::string_view kSettlingHostKeyStep = "settling {git-host} host key";

// kSettlingHostKeyStep for `git_host`.
std::string settling_host_key_step(std::string_view git_host);

// The steps `output` reports, in output order: every line that, trimmed,
// is the tag followed by exactly one of the eight step texts. A step printed
// twice is given twice; other lines are ignored.
std::vector<std::string> provision_steps(std::string_view output, std::string_view git_host);

}  // namespace host
