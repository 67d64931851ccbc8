// Installing the engine build the application ships into the engines
// directory, and recognising builds: the install decision under the install
// lock (pins, newer, equal, dev rebuilds), the copy that never exposes a
// half-written build file, pruning to three builds, the binary the keeper
// must start; where the shipped binary lies, the cached build id of a binary
// file, and the expected local build.
//
// The install never fails as a whole: failures become outcome lines and the
// shipped binary. Blocking; runs on the caller's thread (the supervisor's).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agents-plugin/engine_link/engine_install/engines_dir.hpp"
#include "kit/dirs.hpp"

namespace engine::install {

struct BuildRef {
  std::string build_id;
  std::uint64_t build = 0;
};

// The build ids of the engines answering on the local engine ports now.
class RunningBuilds {
 public:
  virtual ~RunningBuilds() = default;
  virtual std::vector<std::string> build_ids() = 0;
};

// A RunningBuilds that calls a function.
class RunningBuildsFn final : public RunningBuilds {
 public:
  explicit RunningBuildsFn(std::function<std::vector<std::string>()> fn) : fn_(std::move(fn)) {}
  std::vector<std::string> build_ids() override { return fn_ ? fn_() : std::vector<std::string>{}; }

 private:
  std::function<std::vector<std::string>()> fn_;  // asked at most once per install
};

struct InstallRequest {
  std::filesystem::path engines_dir;
  std::filesystem::path source;  // the shipped engine binary
  BuildRef build;                // the offered build
  RunningBuilds* running = nullptr;  // borrowed for the call; none: no engine runs
  std::optional<std::filesystem::path> bundle_path;  // the running application's bundle
  bool dev = false;
  std::chrono::milliseconds lock_wait{std::chrono::seconds(10)};
};

struct InstallOutcome {
  std::filesystem::path binary;    // what the keeper is to start
  std::vector<std::string> lines;  // "engine.install …" / "engine.prune …", in order
};

// The install: decision, copy, make-current and prune under the lock.
InstallOutcome install(const InstallRequest& request);

// The standard short description of an error's kind ("timed out").
std::string_view err_kind(const kit::IoError& error);

}  // namespace engine::install

namespace corrald_client {

// What the local engine is expected to run.
struct LocalBuild {
  std::optional<std::string> build_id;     // of the binary the keeper would start
  std::optional<engine::install::Pin> pin;  // of the engines directory
  std::uint64_t app_build = 0;
  bool dev = false;
};

// The nearest ancestor of the executable named "<stem>.app"; none without one.
std::optional<std::filesystem::path> app_bundle_path();
std::optional<std::filesystem::path> app_bundle_path_of(const std::filesystem::path& executable);

// The shipped engine: <exe dir>/vantory-engine, else <exe dir>/../Resources/
// vantory-engine, the first that is a regular file.
std::optional<std::filesystem::path> bundle_engine_binary(const kit::AppHandle& app);
std::optional<std::filesystem::path> bundle_engine_binary_of(const std::filesystem::path& executable);

// The binary's build id, cached per path by size and modification time.
std::optional<std::string> engine_build_id_cached(const std::filesystem::path& path);

// The expected local build: the explicit binary when it is a regular file,
// else the shipped one; its build id; the engines directory's pin.
LocalBuild engine_binary_path(const kit::AppHandle& app, const std::optional<std::filesystem::path>& explicit_binary);

// The planning cycle's install step: finds the shipped binary's build id,
// runs the install with `running`, writes each line through log_once and
// answers the binary to start; the shipped binary when there is no engines
// directory or no build id ("engine.install outcome=failed err=noBuildId").
std::filesystem::path install_local_engine(const kit::AppHandle& app, const std::filesystem::path& source,
                                           engine::install::RunningBuilds& running);

}  // namespace corrald_client
