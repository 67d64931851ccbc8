// The application's hooks installer: Claude Code's hooks script and settings
// written into the data directory of the install the state runs as.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <utility>

#include "agents-plugin/agents/state/launch_services/services.hpp"
#include "kit/dirs.hpp"

namespace launch_prep {

class ClaudeHooksInstaller final : public HooksInstaller {
 public:
  explicit ClaudeHooksInstaller(kit::AppHandle dirs) : dirs_(std::move(dirs)) {}
  // Blocks on file work; safe from any thread.
  std::expected<std::filesystem::path, std::string> install_local() override;

 private:
  kit::AppHandle dirs_;  // whose data directory receives the files
};

}  // namespace launch_prep
