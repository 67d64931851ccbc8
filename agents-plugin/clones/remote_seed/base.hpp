// The host's managed base of a project (a full clone of its origin, or an
// rsync copy of the project folder when it has none): created or freshened
// and probed in one round trip, then given the project's gitignored
// configuration files that changed since the stored seed manifest. Called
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

#include "agents-plugin/clones/remote_seed/clone_host.hpp"
#include "agents-plugin/clones/remote_seed/readers.hpp"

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

std::expected<BaseSeedResult, std::string> seed_base_config(const CloneHost& host, std::string_view base,
                                                            const BaseProbe& probe,
                                                            const std::vector<ConfigSource>& sources);

}  // namespace remote_seed
