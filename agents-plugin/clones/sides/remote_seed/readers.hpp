// The readers of what seeding's scripts print on a host: the launch batch's
// step sections and markers, the claim, trust and session-alive values, the
// stored seed manifest, the base's tracked files and the sha256sum lines of
// the sidecar and the in-band hashes; the choice of a project's dependency
// installer and the launch batch's log lines. Pure, except the installer
// choice (reads a folder's names) and the log writers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace remote_seed {

struct StepSection {
  std::string section;  // the output since the previous marker line
  std::int32_t rc = 0;
};

struct BatchOutput {
  std::map<std::string, StepSection, std::less<>> steps;  // a repeated name keeps the later
  std::string baseline;  // everything after the "baseline" marker's line
};

// Reads the batch's standard output into step sections; the "baseline"
// marker ends the reading.
BatchOutput read_batch_output(std::string_view text);

// A folded launch's output: where the batch's output begins (just after its
// "VANTORY_FOLD=1" line; none when the launch stopped after its probe).
// Lines are trimmed of blanks and a carriage return.
struct FoldRead {
  std::optional<std::size_t> batch_start;
};
FoldRead read_fold(std::string_view text);

enum class Claim { Spare, None, Reused };
// "spare", "none", "reused"; "unknown" for none.
std::string_view claim_name(std::optional<Claim> claim);
// The first trimmed line starting "VANTORY_CLAIM=" decides: its rest must be
// exactly "spare", "none" or "reused"; else, and without such a line, none.
std::optional<Claim> parse_claim(std::string_view text);
// The value after "VANTORY_TRUST=" on the first such line; "?" without one.
std::string parse_trust(std::string_view text);
// The probe section trimmed as a signed number: 0 alive, another number not
// alive; none for anything else.
std::optional<bool> parse_alive(std::string_view text);

struct ManifestEntry {
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  bool operator==(const ManifestEntry&) const = default;
};
using Manifest = std::map<std::string, ManifestEntry, std::less<>>;

struct ManifestRead {
  enum class Kind { Absent, Unparsed, Present };
  Kind kind = Kind::Absent;
  Manifest entries;  // Present only
  bool operator==(const ManifestRead&) const = default;
};

struct ManifestParse {
  ManifestRead read;
  std::size_t consumed = 0;  // through the line that ended the reading; 0 when none did
};
ManifestParse parse_manifest_block(std::string_view text);

// The manifest text: "<size>\t<mtime>\t<path>\n" per entry, in path order.
std::string manifest_text(const Manifest& manifest);

// The NUL-separated paths between "VANTORY_TRACKED_BEGIN\n" and the last
// "VANTORY_TRACKED_END\n"; empty without both.
std::set<std::string, std::less<>> parse_tracked_list(std::string_view text);

// sha256sum lines (escaped names read back) as path -> the digest's first 64 bits.
std::map<std::string, std::uint64_t, std::less<>> parse_hash_lines(std::string_view text);

// The entries of `listing` without a fingerprint in `fingerprints`, in order.
std::vector<std::string> uncovered_relpaths(const std::vector<std::string>& listing,
                                            const std::map<std::string, std::uint64_t, std::less<>>& fingerprints);

// The install command for the project's top-level files (pnpm, yarn, bun,
// npm, cargo, go, pip, first match wins); none without a match.
std::optional<std::vector<std::string>> deps_install_command(const std::filesystem::path& project);

// Logs a best-effort step's missing marker or non-zero status (nothing for rc 0).
void warn_best_effort_step(const BatchOutput& out, std::string_view name, std::string_view clone);

// "remote_seed.batch clone=... claim=... trust=... alive=<1|0|?> tail=... baseline=... round_trips=1 dur_ms=..."
// without the log prefix; the clone shortened by transport::log_path.
std::string batch_log_line(std::string_view clone, std::string_view claim, std::string_view trust,
                           std::optional<bool> alive, std::string_view tail, std::string_view baseline,
                           std::uint64_t ms);

}  // namespace remote_seed
