// Starting the local engine on the port slot planning chose: an engine of
// this family that already answers is left alone (its launchd job repaired
// when the job's program is gone), one of another install is adopted, and
// otherwise an engine is started under the right keeper (launchd on macOS,
// the tmux keeper here and as launchd's fallback, a plain tmux session off
// the slot ports) and awaited until it answers /health.
//
// Runs on the calling thread (an engine client's supervisor) and blocks it:
// up to 1.5 s per probe, the keeper's commands, and the answer wait. Shares
// only the crash-loop guard with other threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/engine_link/corrald_client/link/listener_owner.hpp"
#include "agents-plugin/engine_link/engine_install/launch_plan.hpp"
#include "agents-plugin/engine_link/engine_install/slot_plan.hpp"
#include "agents-plugin/engine_link/keeper/launchd.hpp"
#include "kit/dirs.hpp"

namespace corrald_client {

struct LocalStartOk {
  bool adopted = false;  // the port is held by another install's engine, used anyway
};

struct LocalStartFailure {
  std::string reason;  // "noBinary", "noToken", "engineCrashLoop", "launchFailed", "notAnswering"
  std::string error;   // never holds the token
};

using LocalStartResult = std::expected<LocalStartOk, LocalStartFailure>;

// What a start needs from around it; the defaults are the system's. Tests
// shorten the waits and script launchd.
struct LocalStartOptions {
  std::chrono::milliseconds answer_wait{std::chrono::seconds(10)};
  std::chrono::milliseconds answer_poll{100};
  std::optional<keeper::KeeperMode> mode;        // none: keeper_mode_from_env
  keeper::launchd::Launchctl* launchctl = nullptr;  // none: /bin/launchctl
  keeper::CrashLoopGuard* guard = nullptr;          // none: the process-wide one
  std::optional<std::filesystem::path> agents_dir;  // none: $HOME/Library/LaunchAgents
  // Makes tmux and claude resolvable on the PATH (the login shell's PATH).
  std::function<void()> resolve_probes;
  // The running executable, passed to the engine as --launcher.
  std::optional<std::filesystem::path> launcher;
  // Records the keeper of a start for the engine status note: the keeper word
  // ("launchd", "tmux") and, after a fallback from launchd, its reason.
  std::function<void(std::string_view keeper, const std::optional<std::string>& fallback)> note_start;
};

LocalStartResult start_local_engine(const kit::AppHandle& app, std::uint16_t port,
                                    const std::optional<std::filesystem::path>& binary);
LocalStartResult start_local_engine(const kit::AppHandle& app, std::uint16_t port,
                                    const std::optional<std::filesystem::path>& binary,
                                    const LocalStartOptions& options);

// Writes "[vantory] LEVEL <line>"; a line holding "outcome=fallback" leaves
// its first "reason=" value (unless empty or "-") in `fallback_reason`.
void keeper_log(std::string_view level, std::string_view line, std::optional<std::string>& fallback_reason);

// /health (1.5 s) and, when it answered, /ready (5 s) of a port, with the
// listener owner check.
PortProbe probe_port(std::uint16_t port);

// The build ids reported by /health on each known local engine port, asked in
// ascending order, 1.5 s each.
std::vector<std::string> running_build_ids();

}  // namespace corrald_client
