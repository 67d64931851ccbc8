/*
 * Reads the machine's state as text and reduces it to numbers. The session count scans /proc where
 * that exists, and otherwise runs ps and passes its listing to the line counter. The memory
 * parsers take text the caller has already fetched and drop lines they can't read. The path
 * comparison asks the file system only when the spellings differ.
 */
#include "engine/fleet/fleet.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <limits>
#include <system_error>

#include "engine/fleet/scans.hpp"
#include "engine/fleet/text.hpp"
#include "kit/path_within.hpp"

namespace fleet {
namespace {

using text::each_line;
using text::next_token;
using text::parse_unsigned;
using text::trim;

}  // namespace

// ---- Claude Code sessions ------------------------------------------------------

std::size_t count_claude_processes(std::string_view listing, std::string_view mark) {
  std::size_t count = 0;
  each_line(listing, [&](std::string_view line) {
    // Counts lines, not hits: a command line holding the mark twice adds one.
    if (is_marked_command(line, mark)) ++count;
  });
  return count;
}

std::optional<std::size_t> claude_procs(std::string_view mark) {
  struct stat st {};
  // Existence of this file picks the route. A failed /proc scan is returned as it is, with no
  // second try through ps.
  if (::stat("/proc/self/cmdline", &st) == 0) return count_marked_in_proc("/proc", mark);
  return claude_procs_by_ps({}, mark);
}

std::optional<std::size_t> claude_procs_by_ps(const proctree::PsOptions& options, std::string_view mark) {
  const std::optional<std::string> listing = fleet::run_ps({"-axo", "pid=,command="}, options);
  // None stays apart from 0, so a caller can tell an unknown count from no sessions.
  if (!listing) return std::nullopt;
  return count_claude_processes(*listing, mark);
}

// ---- Resident memory ----------------------------------------------------------------

std::optional<std::vector<std::string>> rss_args(const std::vector<std::uint32_t>& pids) {
  // Without any -p, ps would fall back to its default selection of processes.
  if (pids.empty()) return std::nullopt;
  std::vector<std::string> args{"-o", "pid=,rss="};
  args.reserve(2 + 2 * pids.size());
  for (const std::uint32_t pid : pids) {
    args.emplace_back("-p");
    args.push_back(std::to_string(pid));
  }
  return args;
}

std::map<std::uint32_t, std::uint64_t> parse_rss(std::string_view text) {
  std::map<std::uint32_t, std::uint64_t> out;
  each_line(text, [&](std::string_view line) {
    // Each next_token call consumes its token from the line, so the pid must be read before the
    // size.
    const auto pid = parse_unsigned<std::uint32_t>(next_token(line));
    const auto kb = parse_unsigned<std::uint64_t>(next_token(line));
    if (pid && kb) out[*pid] = *kb;
  });
  return out;
}

// ---- Free memory and the percentage knob --------------------------------------------

std::optional<std::uint64_t> meminfo_value(std::string_view meminfo, std::string_view key) {
  std::optional<std::uint64_t> found;
  // Every line starts with an empty key, so the first number-led line would match.
  if (key.empty()) return found;
  each_line(meminfo, [&](std::string_view line) {
    // A matching line without a number leaves found empty, and the search goes on.
    if (found || !line.starts_with(key)) return;
    line.remove_prefix(key.size());
    found = parse_unsigned<std::uint64_t>(next_token(line));
  });
  return found;
}

std::optional<std::uint8_t> mem_free_pct_from(std::string_view meminfo) {
  const auto total = meminfo_value(meminfo, "MemTotal:");
  const auto available = meminfo_value(meminfo, "MemAvailable:");
  if (!total || *total == 0 || !available) return std::nullopt;
  // Exact in 128 bits, so that no figure can wrap the percentage.
  const unsigned __int128 pct = static_cast<unsigned __int128>(*available) * 100 / *total;
  // The cap comes before the narrowing: 5 available of 3 total gives 166, stored as 100.
  return static_cast<std::uint8_t>(std::min<unsigned __int128>(pct, 100));
}

Pct parse_pct(std::optional<std::string_view> text, std::uint8_t fallback) {
  if (!text) return Pct{Pct::Kind::absent, fallback};
  const auto value = parse_unsigned<std::uint64_t>(trim(*text));
  if (!value || *value > 100) return Pct{Pct::Kind::invalid, fallback};
  return Pct{Pct::Kind::valid, static_cast<std::uint8_t>(*value)};
}

// ---- Paths --------------------------------------------------------------------------

bool paths_match(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (kit::same_path_as_written(a.native(), b.native())) return true;
  const std::optional<std::filesystem::path> ra = kit::real_path(a);
  const std::optional<std::filesystem::path> rb = kit::real_path(b);
  // With nothing resolved, the comparison below would only repeat the first.
  if (!ra && !rb) return false;
  return kit::same_path_as_written((ra ? *ra : a).native(), (rb ? *rb : b).native());
}

}  // namespace fleet
