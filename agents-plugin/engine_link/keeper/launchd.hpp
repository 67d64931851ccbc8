// The launchd keeper of the local engine's two slots (ports 3044 and 3045):
// the property list written as text, launchctl behind an interface (the real
// /bin/launchctl, or a scripted one in tests and wherever there is no
// launchd), the decision between bootstrapping, kickstarting, replacing and
// leaving a job alone, and the process-wide crash-loop guard.
//
// Everything runs on the calling thread; launchctl runs are bounded by a
// deadline. The guard's mutex is the only shared state.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/engine_link/engine_install/launch_plan.hpp"
#include "agents-plugin/engine_link/keeper/keeper_error.hpp"
#include "engine/keeper/keeper.hpp"

namespace keeper {

// Consecutive failed launchd starts; trips at five and stays tripped until the
// process ends. Lock order: a leaf (nothing else is locked while it is held).
struct CrashLoopGuard {
  std::mutex mutex;
  std::uint32_t count = 0;
  bool tripped = false;
  void reset();
  bool is_tripped();
};

// The process-wide guard.
CrashLoopGuard& crash_loop_guard();

inline constexpr std::uint32_t kCrashLoopLimit = 5;

// The identifiers of the installs the keeper's settings name, stable first:
// "com.vantory", "com.vantory.nightly".
std::vector<std::string> bundle_identifiers();

}  // namespace keeper

namespace keeper::launchd {

struct LaunchctlOutput {
  std::string out;
  std::string err;
  std::optional<int> code;  // none: ended by a signal or not started
};

class Launchctl {
 public:
  virtual ~Launchctl() = default;
  virtual LaunchctlOutput run(const std::vector<std::string>& args) = 0;
};

// /bin/launchctl with LC_ALL=C through the spawn gate, both streams captured.
// A program that cannot start answers "launchctl did not run: <kind>" on
// standard error and no exit code.
class SystemLaunchctl final : public Launchctl {
 public:
  explicit SystemLaunchctl(std::filesystem::path program = "/bin/launchctl",
                           std::chrono::milliseconds deadline = std::chrono::seconds(60));
  LaunchctlOutput run(const std::vector<std::string>& args) override;

 private:
  std::filesystem::path program_;       // the launchctl executable
  std::chrono::milliseconds deadline_;  // longest wait for one run
};

// A launchctl for tests: records every argument list and answers with the
// script's function (an unscripted call answers exit code 1).
class ScriptedLaunchctl final : public Launchctl {
 public:
  using Script = std::function<LaunchctlOutput(const std::vector<std::string>&)>;
  explicit ScriptedLaunchctl(Script script = {}) : script_(std::move(script)) {}
  LaunchctlOutput run(const std::vector<std::string>& args) override;
  std::vector<std::vector<std::string>> calls() const;

 private:
  Script script_;
  mutable std::mutex mutex_;                         // guards calls_
  std::vector<std::vector<std::string>> calls_;     // in call order
};

// The engine's own keeper interface (booting its job out at a planned exit)
// served by one of these launchctls, so both sides share one runner.
class BootoutThrough final : public ::keeper::Launchctl {
 public:
  explicit BootoutThrough(launchd::Launchctl& launchctl) : launchctl_(launchctl) {}
  bool bootout(std::string_view target) override;

 private:
  launchd::Launchctl& launchctl_;  // outlives this object
};

struct LaunchdContext {
  std::string domain;                        // "gui/<uid>"
  std::filesystem::path agents_dir;          // $HOME/Library/LaunchAgents
  std::vector<std::string> bundle_ids;       // com.vantory, com.vantory.nightly
  std::uint16_t port_base = 3000;
  bool dev = false;
  CrashLoopGuard* guard = nullptr;           // the process-wide one by default
  Launchctl* launchctl = nullptr;            // borrowed; SystemLaunchctl when none
};

// The context of this process, with `launchctl` (borrowed) or the system one.
LaunchdContext context(Launchctl* launchctl = nullptr);

struct PlistFields {
  std::string label;
  std::vector<std::string> arguments;
  std::vector<std::pair<std::string, std::string>> environment;
  std::string log_path;
  std::vector<std::string> bundle_ids;
};

PlistFields plist_fields(const corrald_client::LaunchPlan& launch, std::string_view label,
                     const std::filesystem::path& plist, const std::vector<std::string>& bundle_ids);
std::string render_plist(const PlistFields& plist);

struct JobInfo {
  std::optional<std::string> program;
  std::optional<std::uint32_t> pid;
  bool running = false;
  std::optional<std::int32_t> last_exit_code;
  friend bool operator==(const JobInfo&, const JobInfo&) = default;
};

JobInfo parse_print(std::string_view text);
std::optional<JobInfo> print_job(const LaunchdContext& ctx, std::string_view label);
std::optional<JobInfo> slot_job(const LaunchdContext& ctx, bool slot_b);

// Writes <agents dir>/<label>.plist through ".<label>.plist.tmp-<pid>".
std::expected<std::filesystem::path, std::string> write_plist(const LaunchdContext& ctx,
                                                              const corrald_client::LaunchPlan& launch,
                                                              std::string_view label);

struct LaunchdOutcome {
  enum class Kind : std::uint8_t { bootstrapped, running, deferred, refused };
  Kind kind = Kind::bootstrapped;
  std::string reason;  // deferred: "busy"; refused: "plistUnwritable" or "launchdRefused"
  std::string detail;  // refused: the text shown in the log
  // "bootstrapped", "running", "deferred", "fallback".
  std::string_view word() const;
  friend bool operator==(const LaunchdOutcome&, const LaunchdOutcome&) = default;
};

enum class BusyState : std::uint8_t { not_probed, idle, busy, unknown };

bool runs_family_engine(const std::optional<std::string>& program, const corrald_client::LaunchPlan& launch);
LaunchdOutcome bootstrap(const LaunchdContext& ctx, std::string_view label, const std::filesystem::path& plist,
                         const corrald_client::LaunchPlan& launch);
std::expected<LaunchdOutcome, KeeperError> ensure(const LaunchdContext& ctx, const corrald_client::LaunchPlan& launch,
                                                  BusyState busy);

// The crash-loop guard after a launchd start on a slot: success resets it; a
// failure counts when the slot's job is loaded, not running and last exited
// non-zero. Starts by another keeper, or without a slot, change nothing.
void note_keeper_result(const LaunchdContext& ctx, std::string_view keeper_kind, std::optional<bool> slot_b,
                        bool success);

}  // namespace keeper::launchd
