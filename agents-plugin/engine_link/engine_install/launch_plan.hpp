// One start of the local engine, whatever keeps it (a launchd job, a tmux
// keeper session or a plain tmux session): the binary, the port, the token
// file's path (never the token), the engine directory, the behaviour knobs,
// the PATH, the launcher and where the output goes; and the shell command
// line the tmux-based starts run with `sh -c`. Built once per start, then
// only read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "agents-plugin/engine_link/engine_install/keeper_names.hpp"
#include "kit/dirs.hpp"

namespace corrald_client {

using Knobs = std::vector<std::pair<std::string, std::string>>;

struct LaunchPlan {
  std::filesystem::path binary;      // the engine executable
  std::uint16_t port = 0;            // the loopback port it listens on
  bool slot_b = false;               // port 3045
  std::filesystem::path token_file;  // VANTORY_CORRALD_TOKEN_FILE
  std::filesystem::path engine_dir;  // --engine-dir
  Knobs knobs;                       // passed through to the engine, in order
  std::filesystem::path log_file;    // <engine_dir>/logs/engine.log
  std::optional<std::filesystem::path> launcher;   // the application's own executable
  std::optional<std::filesystem::path> cache_dir;  // VANTORY_CORRALD_CACHE_DIR
  std::optional<std::string> path;                 // the PATH the engine runs with (launchd only)
};

// The engine's history cache: ${XDG_CACHE_HOME:-$HOME/.cache}/<identifier>/
// corrald-history here ($HOME/Library/Caches/<identifier>/corrald-history on
// macOS); none without a home.
std::optional<std::filesystem::path> engine_cache_dir(const kit::AppHandle& app);

// The PATH for the engine: the process PATH when "tmux" and "claude" both
// resolve on it; else the first of `previous` (the slots' property lists'
// PATH values) on which both resolve ("engine.keeper_path source=previous");
// else the process PATH or none ("source=deficient").
std::optional<std::string> engine_path(std::span<const std::string> previous);

// What one start runs with. In launchd mode the previous PATH values
// come from both slots' property lists in `agents_dir`; in tmux mode there
// are none. Never fails.
LaunchPlan launch_plan(std::uint16_t port, const std::filesystem::path& binary, const std::filesystem::path& token_file,
                       const std::optional<std::filesystem::path>& launcher, const std::filesystem::path& engine_dir,
                       Knobs knobs, const std::optional<std::filesystem::path>& cache_dir);
LaunchPlan launch_plan_for(keeper::KeeperMode mode, const std::optional<std::filesystem::path>& agents_dir,
                           std::uint16_t port, const std::filesystem::path& binary,
                           const std::filesystem::path& token_file,
                           const std::optional<std::filesystem::path>& launcher,
                           const std::filesystem::path& engine_dir, Knobs knobs,
                           const std::optional<std::filesystem::path>& cache_dir);

// `text` as one shell word: single-quoted, each ' written as '\''.
std::string shell_quote(std::string_view text);

// The flags of one engine start: what engine_command_line puts together.
struct CommandLineArgs {
  std::filesystem::path binary;
  std::uint16_t port = 0;
  std::filesystem::path token_file;
  std::optional<std::filesystem::path> log_file;
  std::optional<std::filesystem::path> launcher;
  std::optional<std::filesystem::path> engine_dir;
  std::string flavour;  // VANTORY_CORRALD_FLAVOR
  bool owner_claims = false;
  Knobs knobs;
  std::optional<std::filesystem::path> cache_dir;
};

// "VANTORY_CORRALD_TOKEN_FILE='…' VANTORY_CORRALD_FLAVOR='…'
// [VANTORY_CORRALD_CACHE_DIR='…'] [KNOB='…' …] exec '<binary>' --port <port>
// [--launcher '…'] [--engine-dir '…' [--owner-claims]] [>> '<log>' 2>&1]".
// Paths are written lossily as UTF-8. The PATH is not part of it.
std::string engine_command_line(const CommandLineArgs& args);

// The command line of a keeper slot's start: the launch's values, the family
// word as flavour, --owner-claims, output appended to the launch's log file.
std::string keeper_command_line(const LaunchPlan& launch);

// The running executable's path, when the system can tell it.
std::optional<std::filesystem::path> current_executable();

}  // namespace corrald_client
