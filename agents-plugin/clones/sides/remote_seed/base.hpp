// The host's managed base of a project (a full clone of its origin, or an
// rsync copy of the project folder when it has none): created or freshened
// and probed in one round trip, then given the project's gitignored
// configuration files that changed since the stored seed manifest; or, when
// the launch foresees the base's state, probed inside the launch batch. Called
// with the project's remote-base guard held; blocks on ssh and rsync.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/clones/sides/remote_seed/clone_host.hpp"
#include "agents-plugin/clones/sides/remote_seed/readers.hpp"

namespace remote_seed {

enum class FreshenOutcome { None, Skipped, Fetched, Timeout, Failed };
std::string_view freshen_name(FreshenOutcome outcome);  // "-", "skipped", ...

struct BaseProbe {
  ManifestRead manifest;
  std::set<std::string, std::less<>> tracked;
  std::chrono::steady_clock::time_point started;
  std::uint32_t round_trips = 0;
  FreshenOutcome freshen = FreshenOutcome::None;
};

std::expected<BaseProbe, std::string> probe_base(const CloneHost& host, std::string_view base, std::string_view spare,
                                                 const std::optional<std::string>& origin,
                                                 const std::filesystem::path& project, bool probe_tracked);

struct ConfigSource {
  std::filesystem::path root;
  std::vector<std::string> rels;
};

struct BaseSeedResult {
  std::vector<std::string> planned;
  std::string manifest_text;
  std::uint64_t planned_count = 0;
  std::uint64_t changed = 0;
  std::uint64_t unchanged = 0;
  std::uint64_t removed = 0;
  std::uint64_t config_files = 0;
  std::uint64_t config_sources = 0;
  std::uint64_t left_to_git = 0;
  std::uint32_t round_trips = 0;
  bool manifest_unchanged = false;
  FreshenOutcome freshen = FreshenOutcome::None;
};

// Copies the configuration files whose entry (size, whole second) differs
// from the stored manifest's, or that changed within the second they were
// looked at or later: those are left out of the new manifest, so the next
// seeding copies them again.
std::expected<BaseSeedResult, std::string> seed_base_config(const CloneHost& host, std::string_view base,
                                                            const BaseProbe& probe,
                                                            const std::vector<ConfigSource>& sources);

// Reads the output of an origin probe (probe_base_script, or a folded launch
// that stopped after its probe) started at `started`: a run that did not exit
// 0 is logged and gives "remote base git clone failed".
std::expected<BaseProbe, std::string> read_origin_probe(const host::RemoteShellResult& ran, std::string_view base,
                                                        std::chrono::steady_clock::time_point started);
// The freshen line of a probe's output, its time-out or failure logged.
FreshenOutcome read_freshen_outcome(std::string_view out, std::string_view base);

// The base as a launch foresees it when nothing changed since its last
// seeding: its stored manifest holds the local entries of the configuration
// files and its ref tracks none of them, so the transfer copies nothing.
// `seed` is what seed_base_config answers for such a base (its lines not
// logged); `rels` are every configuration path, for the check of the tracked
// ones. None when even then some file would be copied (one changed within
// the current second included), or the base path is not UTF-8.
struct ForeseenBase {
  BaseProbe probe;
  BaseSeedResult seed;
  std::vector<std::string> rels;
};
std::optional<ForeseenBase> foresee_base(std::string_view base, const std::vector<ConfigSource>& sources);

// The manifest and base lines seed_base_config logs for `result`.
void log_base_config(std::string_view base, const BaseProbe& probe, const BaseSeedResult& result);

}  // namespace remote_seed
