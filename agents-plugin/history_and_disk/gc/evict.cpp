/*
 * Finds the cache folders below one clone, then decides on each in turn: a scope check, a fresh
 * scan of open paths and command lines, a size measurement, the removal. A folder that fails its
 * scope check, is in use or cannot be removed is logged and passed over, while a failed scan ends
 * the loop. command_names_path carries the text half of the in-use test and relies on the UTF-8
 * helpers to see where a path name stops. The deleted folders and their summed size go both into
 * the returned Eviction and into one summary log line.
 */
#include <locale.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/clones/paths/clone_names/names.hpp"
#include "agents-plugin/clones/removal/clone_removal/removal.hpp"
#include "agents-plugin/history_and_disk/disk/walks.hpp"
#include "agents-plugin/history_and_disk/gc/gc.hpp"
#include "engine/enginelog/escape.hpp"
#include "kit/utf8.hpp"

namespace gc {
namespace fs = std::filesystem;
namespace {

// The code point at the start of `s` (valid UTF-8 assumed where it decodes),
// or none for a byte that starts no valid sequence.
std::optional<char32_t> ev_code_point(std::string_view s) {
  std::size_t maximal = 0;
  const std::size_t n = kit::utf8_sequence(s, maximal);
  if (n == 0) return std::nullopt;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  switch (n) {
    case 1: return b(0);
    // The lead byte gives its low 5 bits and the next byte 6 more: C3 A9 gives 3 << 6 | 0x29 =
    // U+00E9.
    case 2: return ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    case 3: return ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    default: return ((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
  }
}

// A letter or digit by Unicode's classes (the C.UTF-8 locale's table).
bool ev_letter_or_digit(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  // Created once, on the first non-ASCII character, and kept for the life of the process. Passing
  // it explicitly keeps the answer independent of the locale the program has set.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (!utf8) return true;  // no table: take it as part of a longer name
  return ::iswalnum_l(static_cast<wint_t>(c), utf8) != 0;
}

// Whether `c` continues a name: a letter, a digit, "-", "." or "_".
bool ev_continues_name(std::string_view rest) {
  if (rest.empty()) return false;
  const auto c = ev_code_point(rest);
  // A byte that decodes to nothing ends the name, so the path before it counts as named and its
  // folder is kept.
  if (!c) return false;
  return *c == '-' || *c == '.' || *c == '_' || ev_letter_or_digit(*c);
}

// The text is made valid UTF-8 by replacement, so it is for showing and logging; a folder with
// other bytes in its name cannot be reopened from it.
std::string ev_relative(const fs::path& dir, const fs::path& clone) {
  if (within_scope(dir, clone)) {
    const fs::path rel = dir.lexically_relative(clone);
    if (!rel.empty()) return kit::lossy_utf8(rel.string());
  }
  return kit::lossy_utf8(dir.string());
}

std::string ev_join(const std::vector<std::string>& dirs) {
  std::string out;
  for (const std::string& d : dirs) {
    if (!out.empty()) out += ',';
    out += enginelog::value(d);
  }
  return out;
}

// The pid of the first scanned process other than this one that holds a path
// inside the candidate or names it in its command line.
std::optional<std::uint32_t> ev_user(const fs::path& candidate, const std::optional<fs::path>& physical,
                                     const std::vector<fleet::ProcPaths>& procs, const fleet::CommandMap& commands,
                                     std::uint32_t own) {
  // Open paths are tested before the command line, and the first match in scan order wins, so the
  // logged pid is one user of possibly several.
  for (const fleet::ProcPaths& proc : procs) {
    if (proc.pid == own) continue;
    for (const fs::path& held : proc.paths) {
      if (within_scope(held, candidate) || (physical && within_scope(held, *physical))) return proc.pid;
    }
    const auto command = commands.find(proc.pid);
    // A process without an entry in the map is judged by its open paths alone.
    if (command == commands.end()) continue;
    if (command_names_path(command->second, candidate.string()) ||
        (physical && command_names_path(command->second, physical->string())))
      return proc.pid;
  }
  return std::nullopt;
}

}  // namespace

bool command_names_path(std::string_view command, std::string_view path) {
  // An empty text is found at every position, so without this test it could match almost any
  // command.
  if (path.empty()) return false;
  // One rejected occurrence does not settle it. In "rm -rf /c/target-old /c/target" the match at 7
  // is followed by "-", so the search resumes at 8 and finds the one at 21, which ends the text.
  for (std::size_t at = command.find(path); at != std::string_view::npos; at = command.find(path, at + 1)) {
    if (!ev_continues_name(command.substr(at + path.size()))) return true;
  }
  return false;
}

Eviction evict_clone_caches(const fs::path& clone, const EvictionScans& scans) {
  const auto home = vantory_home_dir();
  if (!home) {
    applog::warn("gc_evict", "skipped clone=" + enginelog::value(clone.string()) +
                                 " reason=no-scope-root err=" + enginelog::value(home.error()));
    // Returns before the walk, so neither a deletion nor the summary line follows.
    return {};
  }
  const fs::path scope_root = *home / "projects";
  const auto started = std::chrono::steady_clock::now();
  const auto own = static_cast<std::uint32_t>(::getpid());
  Eviction result;

  std::vector<fs::path> candidates;
  // The list is complete before the first removal, so deleting folders cannot disturb the walk.
  disk::find_cache_dirs(clone, candidates);
  for (const fs::path& candidate : candidates) {
    if (!within_scope(candidate, scope_root)) {
      applog::warn("gc_evict", "refused out-of-scope path=" + enginelog::value(candidate.string()));
      continue;
    }
    // Scanned again for each candidate, since removing the previous one may have taken long enough
    // for a process to start using this one.
    const auto procs = scans.open_paths();
    std::optional<fleet::CommandMap> commands;
    if (procs) {
      std::vector<std::uint32_t> pids;
      for (const fleet::ProcPaths& p : *procs) pids.push_back(p.pid);
      commands = scans.commands(pids);
    }
    if (!procs || !commands) {
      applog::warn("gc_evict", "skipped dst=" + enginelog::value(clone.string()) + " reason=inUseUnknown");
      // Leaves the loop instead of trying the next candidate. Folders deleted in earlier rounds
      // stay in the result, and the summary is still written.
      break;
    }
    std::error_code ec;
    // The same folder with its links resolved, because a process may hold or name it by that
    // spelling. When it cannot be resolved, only the spelling found by the walk is compared.
    std::optional<fs::path> physical = fs::canonical(candidate, ec);
    if (ec) physical.reset();
    if (const auto user = ev_user(candidate, physical, *procs, *commands, own)) {
      applog::info("gc_evict", "skipped path=" + enginelog::value(candidate.string()) +
                                   " reason=inUse pid=" + std::to_string(*user));
      continue;
    }
    // Has to come before the removal, after which there is nothing left to measure.
    const std::uint64_t size = disk::dir_size(candidate);
    const auto removed = agents::clone::remove_clone(candidate);
    if (!removed) {
      applog::warn("gc_evict", "delete failed path=" + enginelog::value(candidate.string()) +
                                   " err=" + enginelog::value(removed.error().text()));
      continue;
    }
    result.dirs.push_back(ev_relative(candidate, clone));
    // Comparing with the room left avoids the wrap that adding first would cause; a sum that would
    // pass the maximum stays at it.
    result.est_bytes = size > std::numeric_limits<std::uint64_t>::max() - result.est_bytes
                           ? std::numeric_limits<std::uint64_t>::max()
                           : result.est_bytes + size;
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  applog::info("gc_evict", "dst=" + enginelog::value(clone.string()) + " dirs=[" + ev_join(result.dirs) +
                               "] est_bytes=" + std::to_string(result.est_bytes) +
                               " dur_ms=" + std::to_string(std::max<std::int64_t>(0, elapsed)));
  return result;
}

}  // namespace gc
