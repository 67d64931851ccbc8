// Making the application's WSL distribution ready: installed from the image
// when absent, an install that stopped part-way resumed, one provisioned by an
// older revision upgraded, a current one left alone. One creation runs at a
// time across processes (an advisory lock on .distro-create.lock).
//
// create_for blocks for minutes on a real install: run it on a thread of its
// own (start_creation does).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/hosts_and_terminals/distro/model.hpp"
#include "agents-plugin/hosts_and_terminals/distro/progress.hpp"

namespace distro {

inline constexpr std::uint64_t kProvisionRevision = 2;
inline constexpr std::string_view kGeneration = "2";
inline constexpr std::string_view kClaudeInstaller = "https://claude.ai/install.sh";

// A step word ("install", "user", "provision", "marker", "ready") and its percentage.
using ProgressSink = std::function<void(std::string_view step, std::optional<std::uint8_t> pct)>;

// The host provision script for a deploy key file and the key's comment.
using ProvisionScript = std::function<std::string(std::string_view key_path, std::string_view key_comment)>;
// The provisioning this module runs until the hosts' own script is given:
// git and rsync present, the Claude Code installer, the deploy key.
std::string basic_provision_script(std::string_view key_path, std::string_view key_comment);

struct CreateOptions {
  std::uint32_t lock_attempts = 18000;         // 30 minutes in all with lock_sleep
  std::chrono::milliseconds lock_sleep{100};   // after each busy attempt
  ProvisionScript provision_script = basic_provision_script;
};

// The Linux user for a Windows user name: at most 32 of [a-z0-9_-], first a
// letter or "_"; "user" when nothing fits.
std::string linux_user_name(std::string_view windows_user);

// The scripts run inside the distribution.
std::string user_setup_script(std::string_view user);
std::string provision_wrapper(std::string_view provision_script);
std::string claude_check_script();
std::string record_script(std::string_view record_json);

std::expected<DistroStatus, DistroRefusal> create_for(WslRunner& runner, const DistroEnv& env,
                                                      const ProgressSink& progress, const CreateOptions& options);
std::expected<DistroStatus, DistroRefusal> create_for(WslRunner& runner, const DistroEnv& env,
                                                      const ProgressSink& progress);

// The creation phase of this process: "creating", "provisioning" or none.
// Held only for one read or one write. `poisoned` marks a holder that ended
// abnormally while holding it; it is never cleared, and a poisoned phase is
// neither advanced nor cleared.
struct InProgress {
  std::mutex mutex;
  std::optional<std::string> phase;
  bool poisoned = false;
};
InProgress& IN_PROGRESS();
// The phase; none when no creation runs or the mark is poisoned.
std::optional<std::string> current_phase();

// What a creation thread is given: its runner and environment (made afresh
// on the thread), the creation's options and the event sink of
// "distro://progress" (a failed emit is the sink's own affair).
struct CreationDeps {
  std::function<std::unique_ptr<WslRunner>()> runner;
  std::function<DistroEnv()> env;
  CreateOptions options;
  ProgressSink emit;
};

// One progress update on the creation thread: the phase follows the step
// ("install", "user": creating; "provision", "marker": provisioning), then
// the coalescer decides whether `emit` gets it.
void emit_progress(ProgressCoalescer& coalescer, const ProgressSink& emit, std::string_view step,
                   std::optional<std::uint8_t> pct);

// Under one hold of the phase: poisoned → "poisoned lock: another task failed
// inside"; a phase set → that phase for `name`, nothing started; else
// "creating" set, a detached creation thread started, "creating" for `name`.
std::expected<DistroStatus, std::string> start_creation(std::string_view name, CreationDeps deps);

}  // namespace distro
