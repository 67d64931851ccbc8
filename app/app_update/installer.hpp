// The system installer: unpacks a release archive (a gzip tarball of the
// install directory) beside the install directory, swaps the two with one
// renameat2(RENAME_EXCHANGE), and leaves the old tree for the next start to
// remove. Anything that fails before the swap leaves the install as it was.
// The restart ends the application (its exit hooks run) and then, from main,
// execs the new executable with the same arguments.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "app/app_update/component.hpp"

namespace app_update {

class SystemInstaller : public Installer {
 public:
  // `install_dir` holds `executable`; `args` are the process's, program name first.
  SystemInstaller(std::filesystem::path install_dir, std::string executable, std::vector<std::string> args);
  std::expected<void, std::string> install(const ReleaseRecord& release, std::span<const std::uint8_t> archive) override;
  void restart(api::App& app) override;

 private:
  const std::filesystem::path install_dir_;
  const std::string executable_;
  const std::vector<std::string> args_;
};

// Removes the trees earlier installs swapped out of `install_dir`.
void remove_old_trees(const std::filesystem::path& install_dir);

// The directory and name of the running executable.
std::filesystem::path running_executable();

// When a restart was asked for, execs it; returns only when there was none
// or the exec failed (logged). Called by main after the run loop ended.
void exec_pending_restart();

}  // namespace app_update
