// The Claude Code settings the configuration panel offers, learned from the
// Claude Code installed here: its own `/config` listing in print mode (the
// keys and their values), the settings table in its executable (label,
// storage path, default), combined and cached in "claude-config-schema.json"
// under a fingerprint of the executable, so the probe runs again only when
// Claude Code changes.
//
// `current` blocks for up to the probe's 30 seconds and a full read of the
// executable: call it on the blocking pool. Concurrent calls serialise on one
// process-wide probe mutex, which is held across the probe's child run (the
// only lock of these modules held so); a caller that waited reuses the cache
// the first one wrote.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/providers/claude/claude_config_schema/schema_keys.hpp"

namespace claude_config_schema {

// The probe's working directory, inside the application's configuration directory.
inline constexpr std::string_view kProbeDir = "claude-config-probe";
// The probe's run: its deadline and the most it keeps of each output stream.
inline constexpr std::chrono::seconds kProbeDeadline{30};
inline constexpr std::size_t kProbeOutputCap = 8u << 20;
// Fewer keys than this from the listing: the probe failed.
inline constexpr std::size_t kMinProbeKeys = 5;

// The Claude executable: the first regular file (symbolic links followed)
// named "claude" in a PATH entry (empty entries skipped), else
// $HOME/.local/bin/claude; none without HOME or without either. A path from
// a relative PATH entry is made absolute.
std::optional<std::filesystem::path> find_claude();

// "v3|<canonical path>|<size in bytes>|<modification time in whole seconds,
// 0 before the epoch>".
std::string fingerprint(const std::filesystem::path& canonical, std::uint64_t size, std::int64_t mtime_seconds);

// The cached rows when the cache file at `path` reads and carries exactly
// `fingerprint`; none for a missing, unreadable or malformed file or another
// fingerprint.
std::optional<std::vector<SchemaKey>> load_cache(const std::filesystem::path& path, std::string_view fingerprint);

// The schema of the Claude Code found by find_claude: from the cache in
// `config_dir` when its fingerprint matches, else probed (in `probe_dir`),
// cached and returned. None when no executable is found or the probe fails;
// nothing is cached then and the next call probes again.
std::optional<std::vector<SchemaKey>> current(const std::filesystem::path& config_dir,
                                              const std::filesystem::path& probe_dir);

}  // namespace claude_config_schema
