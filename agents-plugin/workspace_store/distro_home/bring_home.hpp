// Bringing the user's workspace home from the engine's store inside the WSL
// distribution before the distribution goes: the engine's HOME is reached
// through the distribution's runner, and nothing happens when the workspace
// file's location is not known.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/hosts_and_terminals/distro/model.hpp"
#include "agents-plugin/workspace_store/app_store/rehome.hpp"

namespace distro_home {

// Shell text run with `bash -c` in the distribution as its default user.
// Errors: the runner's text, or "exit <code>: <first line of stderr>".
class RunnerShell final : public store::rehome::DistroShell {
 public:
  RunnerShell(distro::WslRunner& runner, std::string name) : runner_(runner), name_(std::move(name)) {}
  std::expected<std::string, std::string> run(const std::string& script, std::chrono::seconds budget) override;

 private:
  distro::WslRunner& runner_;
  std::string name_;
};

// store::rehome::bring_home_from for a known workspace file; else
// "workspaceUnresolved" and nothing is read or written.
std::expected<std::optional<store::rehome::Kept>, std::string> bring_home_if_resolved(
    const std::optional<std::filesystem::path>& workspace, store::rehome::DistroShell& distro);

}  // namespace distro_home
