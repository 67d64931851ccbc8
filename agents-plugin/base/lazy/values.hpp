// The process-wide values of the agents plug-in that are costly to find out or
// must exist once: the installed locales, whether named browser profiles can
// be used, the quota cache directory, the browser user agent, the one-time
// newer ui-state warning, and the mutex-guarded registries (shared_map.hpp).
// Each is built on its first use under a once-guard of its own (concurrent
// first users wait for the builder, users of other values do not) and kept
// until the process ends: a newly installed locale counts from the next start.
// A builder that fails leaves the value's fallback, never an error.
//
// Values of the same kind that live with their owners: the keeper's
// crash-loop guard (keeper::crash_loop_guard), the engine hello's client run
// id (corrald_client's client_run_id), the remote platform cache
// (remote_corrald::cached_platform) and the engine build-id cache
// (engine::install::engine_build_id_cached).
//
// Each value has a builder that takes its program and deadline (tests point it
// at a stand-in) and a process-wide accessor that builds it once with the
// defaults. The accessors may block their first callers for the builder's
// deadline: call them off the interface's thread and off Asio's io threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/dirs.hpp"

namespace lazy {

// How a builder runs its outside program.
struct Probe {
  std::string program;  // a path, or a bare name looked up on PATH
  std::chrono::milliseconds timeout{std::chrono::seconds(5)};
};

// ---- installed locales ---------------------------------------------------------

// The default probe: `locale` (run with "-a").
Probe locale_probe();

// The names of a `locale -a` listing: decoded as UTF-8 (invalid sequences
// replaced), split at "\n" (a "\r" before it dropped), each line trimmed of
// white space, empty lines dropped, in listing order.
std::vector<std::string> locale_names(std::string_view listing);

// Runs `<program> -a` and answers its names. A program that cannot be started,
// outlives the deadline or exits with a non-zero status logs
// "WARN locale_env.enumerate outcome=unavailable" and answers none.
std::vector<std::string> read_installed_locales(const Probe& probe);

// The installed locales, listed once per process; the session environment of
// terminals picks its UTF-8 locale from them.
const std::vector<std::string>& installed_locales();

// ---- named browser profiles ----------------------------------------------------

// The default probe: `sw_vers` (run with "-productVersion").
Probe product_version_probe();

// The major number of a product version text: the text before the first "."
// (all of it without one), trimmed, read as an unsigned decimal with an
// optional leading "+"; none when it does not read.
std::optional<std::uint64_t> product_major(std::string_view version);

// Runs `<program> -productVersion`: true when it exits with status zero and
// its major version is at least 14. In every other case (no such program, as
// on Linux, a failed run, an unreadable or older version) logs
// "WARN browser.profiles_unsupported detail=named_profiles_refused_store_not_isolated"
// and answers false.
bool read_named_profiles_supported(const Probe& probe);

// Whether named browser profiles can be used (the browser profile commands,
// views and the capabilities answer "browserProfilesIsolated", which shows
// the page's profile controls), decided once per process: on macOS by the
// probe above, here always (WebKitGTK keeps each store apart).
bool named_profiles_supported();

// ---- quota cache directory -----------------------------------------------------

// <data dir>/quota, made with its parents (new directories 0700 less the
// umask, as the kit makes the data directory); none when the data directory
// cannot be resolved or either directory cannot be made.
std::optional<std::filesystem::path> make_quota_dir(const kit::AppHandle& app);

// The quota cache directory of the running install, made once per process.
const std::optional<std::filesystem::path>& quota_dir();

// ---- browser user agent --------------------------------------------------------

// The user agent of the installed Safari version `version`.
std::string safari_user_agent(std::string_view version);

// The agent browser views' user agent: none (they keep their default) when no
// Safari is installed, which is always so on Linux.
const std::optional<std::string>& browser_user_agent();

// ---- one-time warnings ---------------------------------------------------------

// Logs "WARN ui_state.newer_schema found=<found> readable=<readable>" the
// first time a ui-state file of a newer schema is read in this process; later
// calls log nothing. Answers whether this call logged.
bool warn_newer_ui_state(std::uint64_t found, std::uint64_t readable);

}  // namespace lazy
