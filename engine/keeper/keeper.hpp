// The launchd keeper entry of an engine kept alive by a launchd job, and the
// files that tell whether the application that launched the engine still
// exists (launchers/ and runtime/launcher-missing-since in the engine dir).
//
// launchctl sits behind `Launchctl` so that tests (and machines without it)
// never touch a real launchd. Every call here blocks on file or process work:
// engine callers run them outside the io_context threads, or at start-up and
// planned exit where nothing else is served.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/io_error.hpp"

namespace keeper {

// Boots launchd jobs out. Implementations are safe to call from any thread.
class Launchctl {
 public:
  virtual ~Launchctl() = default;
  // Runs "bootout <target>" (target: "<domain>/<label>"); true when it succeeded.
  virtual bool bootout(std::string_view target) = 0;
};

// Runs the real launchctl as a child process, standard streams on /dev/null,
// and waits for it at most `deadline`. A program that cannot be started, or
// that exits with a non-zero status, is a failure; one still running at the
// deadline counts as requested (booting the job out may be ending this very
// engine) and is left to run.
class SystemLaunchctl final : public Launchctl {
 public:
  explicit SystemLaunchctl(std::filesystem::path program = "/bin/launchctl",
                           std::chrono::milliseconds deadline = std::chrono::seconds(3));
  bool bootout(std::string_view target) override;

 private:
  std::filesystem::path program_;       // the launchctl executable
  std::chrono::milliseconds deadline_;  // longest wait for its exit
};

// Records every bootout target and answers with a fixed result.
class RecordingLaunchctl final : public Launchctl {
 public:
  explicit RecordingLaunchctl(bool succeed = true) : succeed_(succeed) {}
  bool bootout(std::string_view target) override;
  std::vector<std::string> targets() const;

 private:
  bool succeed_;                      // the answer of every call
  mutable std::mutex mutex_;          // guards targets_
  std::vector<std::string> targets_;  // in call order
};

inline constexpr std::string_view kLabelPrefix = "com.vantory.engine.";
inline constexpr std::string_view kLaunchctlPath = "/bin/launchctl";

// The launchd job that keeps this engine alive; set once at start-up.
struct Keeper {
  std::string label;                   // "com.vantory.engine.<name>.a" or ".b"
  std::filesystem::path plist;         // the job's property-list file
  std::filesystem::path engine_dir;
  std::string domain;                  // "gui/<real uid>"
  std::filesystem::path launchctl;     // "/bin/launchctl"
  std::shared_ptr<Launchctl> runner;   // how bootout is run; SystemLaunchctl(launchctl) by default
};

// True for "com.vantory.engine." + [A-Za-z0-9-]+ + "." + ("a" | "b").
bool label_is_valid(std::string_view label);

// The keeper when "--keeper-label" is valid, "--keeper-plist" is given (both by
// engine::flag_value) and an engine directory is known; none otherwise, silently.
std::optional<Keeper> keeper_from_args(std::span<const std::string> args,
                                       const std::optional<std::filesystem::path>& engine_dir);

// The two outcome words of removing the entry, as exit_with logs them.
struct RemoveOutcome {
  std::string_view plist;    // "removed", "absent" or "failed"
  std::string_view bootout;  // "requested" or "failed"
};

// Deletes the plist, then boots the job out ("<domain>/<label>") through
// `keeper.runner` (SystemLaunchctl when it has none). Never fails otherwise.
RemoveOutcome remove_entry(const Keeper& keeper);
RemoveOutcome remove_entry(const Keeper& keeper, Launchctl& launchctl);

// Launcher paths recorded in <engine dir>/launchers: one file per launcher,
// holding its path; names beginning with "." and files that are unreadable or
// blank are skipped; the text is trimmed. Empty when the directory is missing
// or unreadable. Sorted by file name, so the order is stable.
std::vector<std::filesystem::path> recorded_launchers(const std::filesystem::path& engine_dir);

// True when some recorded launcher or `launcher` exists (links followed), or
// when there is nothing to look for at all.
bool launcher_present(const std::filesystem::path& engine_dir, const std::optional<std::string>& launcher);

// <engine dir>/runtime/launcher-missing-since.
std::filesystem::path missing_since_path(const std::filesystem::path& engine_dir);

// The marker's milliseconds; none when missing, unreadable or not a whole
// decimal number after trimming.
std::optional<std::uint64_t> read_missing_since(const std::filesystem::path& engine_dir);

// Writes "<ms>\n" to the marker through "runtime/tmp-<pid>" and a rename,
// creating runtime/ when missing. Gives the first failing step's error.
kit::IoResult<> mark_missing_since(const std::filesystem::path& engine_dir, std::uint64_t ms);

// Deletes the marker; every error is ignored.
void clear_missing_since(const std::filesystem::path& engine_dir);

inline constexpr std::uint64_t kDefaultAbandonGraceSecs = 1800;

// VANTORY_CORRALD_ABANDON_SECS in whole seconds (at least 1); 1800 when unset,
// and 1800 with an "abandon_grace_malformed" WARN line (on every call) when
// malformed or below 1.
std::uint64_t abandon_grace_from_env();

}  // namespace keeper
