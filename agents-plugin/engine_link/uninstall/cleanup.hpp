// The uninstall cleanup (the start-up option "--uninstall-cleanup", with
// "--remove-distro"): remove the engine's keeper, stop the engine and, when
// asked, remove the application's WSL distribution. Only Windows builds have
// these; elsewhere the driver returns at once. Steps sit behind
// `CleanupOps` so that a test can script them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace distro {
class WslRunner;
class RemovalKeeper;
struct DistroEnv;
}  // namespace distro

namespace uninstall {

class CleanupOps {
 public:
  virtual ~CleanupOps() = default;
  virtual bool keeper_present() = 0;
  virtual std::expected<void, std::string> remove_keeper() = 0;
  virtual bool distro_present() = 0;
  // Whether an engine was stopped.
  virtual std::expected<bool, std::string> stop_engine() = 0;
  virtual std::expected<void, std::string> remove_distro() = 0;
};

enum class KeeperStep : std::uint8_t { removed = 0, absent = 1, failed = 2 };
enum class EngineStep : std::uint8_t { stopped = 0, notRunning = 1, failed = 2 };
enum class DistroStep : std::uint8_t { kept = 0, removed = 1, failed = 2 };

struct CleanupReport {
  KeeperStep keeper = KeeperStep::absent;
  EngineStep engine = EngineStep::notRunning;
  DistroStep distro = DistroStep::kept;
  bool failed() const;
  // "[vantory] INFO uninstall.cleanup keeper=<w> distro=<w>", WARN when any
  // step failed (the engine's too, though its word is not in the line).
  std::string line() const;
  // line() followed by " dur_ms=<n>", as the shell prints it.
  std::string line(std::uint64_t dur_ms) const;
  friend bool operator==(const CleanupReport&, const CleanupReport&) = default;
};

enum class Platform : std::uint8_t { MacOs, Linux, Windows };
// The kind of the running build.
Platform this_platform();

CleanupReport run_cleanup(CleanupOps& ops, Platform platform, bool remove_distro);

// The start-up option: whether "--uninstall-cleanup" is among the arguments
// after the program name, and whether "--remove-distro" is too.
struct CleanupArgs {
  bool cleanup = false;
  bool remove_distro = false;
};
CleanupArgs parse_cleanup_args(std::span<const std::string> argv);

// The real steps for a distribution name (none: no distribution) and the
// agents.json of the configuration directory.
class SystemCleanup final : public CleanupOps {
 public:
  // No distribution environment exists in this build: no name.
  static SystemCleanup here(const std::optional<std::filesystem::path>& config_dir);
  SystemCleanup(std::optional<std::string> distro, std::optional<std::filesystem::path> agents_json)
      : distro_(std::move(distro)), agents_json_(std::move(agents_json)) {}

  bool keeper_present() override;
  std::expected<void, std::string> remove_keeper() override;
  bool distro_present() override;
  std::expected<bool, std::string> stop_engine() override;
  // distro::remove_for with the real runner and environment, the name as
  // the confirmation, the workspace brought home first.
  std::expected<void, std::string> remove_distro() override;
  // The same through a given runner, environment and keeper.
  std::expected<void, std::string> remove_distro_through(distro::WslRunner& runner, const distro::DistroEnv& env,
                                                         distro::RemovalKeeper& keeper);

  // The stop script for an engines directory.
  static std::string stop_script(std::string_view engines_dir);

 private:
  std::optional<std::string> distro_;                 // the WSL distribution, if any
  std::optional<std::filesystem::path> agents_json_;  // the workspace file beside the configuration
};

}  // namespace uninstall
