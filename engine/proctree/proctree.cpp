/*
 * Reads the process table through `ps`, picks process trees out of it and ends them with SIGTERM,
 * then SIGKILL. Output is first turned into valid UTF-8, which the text helpers depend on, and
 * then split into rows. A snapshot keeps rows of an earlier table; before each round of signals a
 * fresh table is read, and only rows whose pid and start text both match the snapshot become
 * targets. Waiting then polls with signal 0 and /proc until the targets are gone or time runs out.
 * Nothing is remembered between calls.
 */
#include "engine/proctree/proctree.hpp"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <functional>
#include <limits>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "engine/proctree/ps_run.hpp"

namespace proctree {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxGenerations = 64;
constexpr auto kPollInterval = std::chrono::milliseconds(50);
constexpr auto kKillWait = std::chrono::nanoseconds(500'000'000);

// Combines both halves of an identity, since two processes may share a start text and a reused pid
// differs only in it.
struct IdentityHash {
  std::size_t operator()(const std::pair<std::uint32_t, std::string_view>& id) const {
    return std::hash<std::string_view>{}(id.second) * 31 + id.first;
  }
};
// Identities of rows that outlive the set (views into their start texts).
using IdentitySet = std::unordered_set<std::pair<std::uint32_t, std::string_view>, IdentityHash>;

// ---- Text ------------------------------------------------------------------

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string to_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  // False past the end as well, so a sequence cut off by the end of the input counts as invalid.
  const auto cont = [&](std::size_t at) {
    return at < bytes.size() && (static_cast<unsigned char>(bytes[at]) & 0xC0) == 0x80;
  };
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t len = 0;
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = cont(i + 1) ? 2 : 0;
    } else if (c >= 0xE0 && c <= 0xEF) {
      const auto c1 = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0;
      // The second byte has a narrower range after two lead bytes: E0 would otherwise allow
      // overlong forms, and ED the surrogates U+D800 to U+DFFF.
      const bool first_ok = (c == 0xE0) ? (c1 >= 0xA0 && c1 <= 0xBF) : (c == 0xED) ? (c1 >= 0x80 && c1 <= 0x9F) : cont(i + 1);
      len = first_ok && cont(i + 2) ? 3 : 0;
    } else if (c >= 0xF0 && c <= 0xF4) {
      const auto c1 = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0;
      // The same for four bytes: F0 excludes overlong forms, F4 anything above U+10FFFF.
      const bool first_ok = (c == 0xF0) ? (c1 >= 0x90 && c1 <= 0xBF) : (c == 0xF4) ? (c1 >= 0x80 && c1 <= 0x8F) : cont(i + 1);
      len = first_ok && cont(i + 2) && cont(i + 3) ? 4 : 0;
    }
    if (len == 0) {
      // For E2 82 41 the third byte is no continuation: one U+FFFD is written, 82 is skipped and
      // 41 follows as "A". A stray continuation byte is below C0, so each one gets its own
      // replacement.
      out += "\xEF\xBF\xBD";
      // A maximal invalid prefix counts once: skip its continuation bytes.
      ++i;
      while (cont(i) && c >= 0xC0) ++i;
      continue;
    }
    out.append(bytes.substr(i, len));
    i += len;
  }
  return out;
}

// Decodes the code point at `at` of valid UTF-8 text; its byte length in `len`.
char32_t decode(std::string_view text, std::size_t at, std::size_t& len) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (c < 0x80) {
    len = 1;
    return c;
  }
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[at + k]) & 0x3F); };
  if (c < 0xE0) {
    len = 2;
    return (static_cast<char32_t>(c & 0x1F) << 6) | b(1);
  }
  if (c < 0xF0) {
    len = 3;
    return (static_cast<char32_t>(c & 0x0F) << 12) | (b(1) << 6) | b(2);
  }
  len = 4;
  return (static_cast<char32_t>(c & 0x07) << 18) | (b(1) << 12) | (b(2) << 6) | b(3);
}

// The Unicode White_Space set.
bool is_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size()) {
    std::size_t len = 0;
    if (!is_space(decode(text, at, len))) break;
    at += len;
  }
  return at;
}

std::size_t skip_word(std::string_view text, std::size_t at) {
  while (at < text.size()) {
    std::size_t len = 0;
    if (is_space(decode(text, at, len))) break;
    at += len;
  }
  return at;
}

// Text of nothing but white space gives an empty view; spaces between words stay.
std::string_view trim_end(std::string_view text) {
  // Walk forward, remembering where the last non-space code point ended.
  std::size_t end = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t len = 0;
    const bool space = is_space(decode(text, at, len));
    at += len;
    if (!space) end = at;
  }
  return text.substr(0, end);
}

// from_chars takes no plus sign, so one is removed by hand. The whole word must be used up and
// fit: "-5", "12x" and "4294967296" all give none.
std::optional<std::uint32_t> parse_u32(std::string_view word) {
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (ec != std::errc{} || ptr != word.data() + word.size()) return std::nullopt;
  return value;
}

// Takes three numbers and then the rest of the line as the start text. A line beginning "42 1 40"
// gives pid 42, ppid 1 and pgid 40, so the columns requested from `ps` must keep this order.
// Spaces inside the start text are left as printed, because it is compared as text.
std::optional<Proc> parse_line(std::string_view line) {
  std::size_t at = skip_space(line, 0);
  std::uint32_t numbers[3];
  for (std::uint32_t& number : numbers) {
    const std::size_t end = skip_word(line, at);
    const std::optional<std::uint32_t> value = parse_u32(line.substr(at, end - at));
    if (!value) return std::nullopt;
    number = *value;
    at = skip_space(line, end);
  }
  const std::string_view start = trim_end(line.substr(at));
  // Without a start text the row would have no usable identity.
  if (start.empty()) return std::nullopt;
  return Proc{numbers[0], numbers[1], numbers[2], std::string(start)};
}

void sort_rows(std::vector<Proc>& rows) {
  // Stability matters when two rows share a pid: they keep their relative order.
  std::stable_sort(rows.begin(), rows.end(), [](const Proc& a, const Proc& b) { return a.pid < b.pid; });
}

// ---- Signals and liveness --------------------------------------------------

// /proc/<pid>/stat of a process: its state letter and process group.
struct StatLine {
  char state = '?';
  long pgrp = -1;
};
std::optional<StatLine> read_stat(const char* path) {
  std::FILE* file = std::fopen(path, "re");
  if (file == nullptr) return std::nullopt;
  // A longer line is cut, which does no harm as long as the command name and the three fields
  // after it fit.
  char buffer[1024];
  const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, file);
  std::fclose(file);
  const std::string_view text(buffer, n);
  // The command name may hold anything, parentheses included: the fields
  // after it start behind the last ')'.
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos || close + 2 >= text.size()) return std::nullopt;
  StatLine stat;
  // In "7 (a) b) S 1 7" the last ')' is followed by a space and then the state letter, two places
  // on.
  stat.state = text[close + 2];
  int ppid = 0;
  long pgrp = 0;
  // sscanf needs a terminating NUL, which the buffer lacks, so the rest is copied into a string.
  const std::string rest(text.substr(close + 3));
  if (std::sscanf(rest.c_str(), "%d %ld", &ppid, &pgrp) != 2) return std::nullopt;
  stat.pgrp = pgrp;
  return stat;
}

// Ids past the pid_t range would turn into group or broadcast signals.
bool signallable(std::uint32_t id) { return id > 1 && id <= 0x7FFFFFFF; }

// Z marks a zombie and X a dead process in /proc.
bool is_ended_state(char state) { return state == 'Z' || state == 'X'; }

// A process that exists only as an unreaped exit status (its parent, or an
// init that does not reap, holds it) has ended all the same.
bool pid_present(std::uint32_t pid) {
  if (!signallable(pid)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const std::optional<StatLine> stat = read_stat(path.c_str());
  return !(stat && is_ended_state(stat->state));
}

bool group_present(std::uint32_t pgid) {
  if (!signallable(pgid)) return false;
  if (::kill(-static_cast<pid_t>(pgid), 0) != 0 && errno == ESRCH) return false;
  // The group still exists; it counts as gone only when /proc shows every
  // member ended. Without a readable /proc it counts as present.
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return true;
  bool present = false;
  while (dirent* entry = ::readdir(dir)) {
    const std::optional<std::uint32_t> pid = parse_u32(entry->d_name);
    // Entries such as "self" are not numbers. The plus sign is checked separately because
    // parse_u32 accepts one.
    if (!pid || entry->d_name[0] == '+') continue;
    const std::string path = "/proc/" + std::string(entry->d_name) + "/stat";
    const std::optional<StatLine> stat = read_stat(path.c_str());
    if (stat && stat->pgrp == static_cast<long>(pgid) && !is_ended_state(stat->state)) {
      present = true;
      break;
    }
  }
  ::closedir(dir);
  return present;
}

// Results of kill are ignored: a target may end between the table read and the signal, and
// wait_gone decides what is left.
void send_round(const Targets& targets, int signal) {
  for (const std::uint32_t group : targets.groups) {
    if (signallable(group)) ::kill(-static_cast<pid_t>(group), signal);
  }
  for (const std::uint32_t pid : targets.pids) {
    if (signallable(pid)) ::kill(static_cast<pid_t>(pid), signal);
  }
}

// The targets of `snapshot` in a fresh table, never the engine itself.
std::optional<Targets> current_targets(const Snapshot& snapshot, bool pids_only, const PsOptions& options) {
  const std::optional<Table> table = read_table(options);
  if (!table) return std::nullopt;
  Targets found = targets(snapshot, *table, protected_groups(*table, pids_only));
  const auto own_pid = static_cast<std::uint32_t>(::getpid());
  // The engine's own group is shielded, so if the snapshot holds the engine itself, targets()
  // lists it by pid. This line is what keeps it from being signalled.
  std::erase(found.pids, own_pid);
  return found;
}

}  // namespace

// ---- Table -----------------------------------------------------------------

Table parse_table(std::string_view bytes) {
  const std::string text = to_text(bytes);
  const std::string_view all(text);
  Table table;
  std::size_t at = 0;
  // `<=` lets the piece after the last line feed be read too. If that piece is empty, parse_line
  // rejects it, and `at` then passes the size and ends the loop.
  while (at <= all.size()) {
    std::size_t end = all.find('\n', at);
    if (end == std::string_view::npos) end = all.size();
    if (std::optional<Proc> row = parse_line(all.substr(at, end - at))) table.push_back(std::move(*row));
    at = end + 1;
  }
  return table;
}

std::optional<Table> read_table(const PsOptions& options) {
  // The "=" after each column name suppresses the header line.
  const std::optional<std::string> out = run_ps({"-A", "-o", "pid=,ppid=,pgid=,lstart="}, options);
  if (!out) return std::nullopt;
  return parse_table(*out);
}

std::optional<Proc> read_proc(std::uint32_t pid, const PsOptions& options) {
  const std::optional<std::string> out = run_ps({"-o", "pid=,ppid=,pgid=,lstart=", "-p", std::to_string(pid)}, options);
  if (!out) return std::nullopt;
  for (Proc& row : parse_table(*out)) {
    if (row.pid == pid) return std::move(row);
  }
  return std::nullopt;
}

// ---- Snapshot --------------------------------------------------------------

Snapshot Snapshot::from_rows(std::vector<Proc> rows) {
  Snapshot snapshot;
  snapshot.rows_ = std::move(rows);
  sort_rows(snapshot.rows_);
  return snapshot;
}

// Walks the tree breadth first, one generation per round. With root 10, a child 11 and its child
// 12, the first round finds 11 and the second 12.
Snapshot Snapshot::of(std::span<const std::uint32_t> roots, const Table& table) {
  std::unordered_map<std::uint32_t, std::vector<const Proc*>> children;
  // The pointers refer to rows of `table`, which does not change during the walk.
  for (const Proc& row : table) children[row.ppid].push_back(&row);

  // Starting with the roots keeps a root that descends from another root out of the result, though
  // its children are still found. It also stops the walk if parent links form a circle.
  std::unordered_set<std::uint32_t> seen(roots.begin(), roots.end());
  std::vector<std::uint32_t> frontier;
  for (const std::uint32_t root : roots) {
    if (root > 1) frontier.push_back(root);
  }
  std::vector<Proc> rows;
  for (int generation = 0; generation < kMaxGenerations && !frontier.empty(); ++generation) {
    std::vector<std::uint32_t> next;
    for (const std::uint32_t parent : frontier) {
      const auto found = children.find(parent);
      if (found == children.end()) continue;
      for (const Proc* row : found->second) {
        if (row->pid <= 1 || !seen.insert(row->pid).second) continue;
        rows.push_back(*row);
        next.push_back(row->pid);
      }
    }
    frontier = std::move(next);
  }
  return from_rows(std::move(rows));
}

Snapshot Snapshot::read(std::span<const std::uint32_t> roots, const PsOptions& options) {
  const std::optional<Table> table = read_table(options);
  // The caller cannot tell an unreadable table from a tree without descendants.
  if (!table) return Snapshot{};
  return of(roots, *table);
}

Snapshot Snapshot::of_identities(std::span<const Identity> identities, const Table& table) {
  IdentitySet wanted;
  // The set holds views into `identities`, which outlives it.
  for (const Identity& id : identities) wanted.emplace(id.pid, id.start);
  std::vector<Proc> matched;
  for (const Proc& row : table) {
    if (row.pid > 1 && wanted.contains({row.pid, row.start})) matched.push_back(row);
  }
  if (matched.empty()) return Snapshot{};
  std::vector<std::uint32_t> pids;
  pids.reserve(matched.size());
  for (const Proc& row : matched) pids.push_back(row.pid);
  Snapshot snapshot = of(pids, table);
  // of() leaves out its roots, so the matched rows are added back here. If 10 and 11 match and 12
  // is a child of 11, of() gives only 12 and the merge makes it 10, 11, 12.
  snapshot.merge(from_rows(std::move(matched)));
  return snapshot;
}

void Snapshot::merge(Snapshot other) {
  // Identities of this snapshot's rows as strings of their own: the rows
  // vector may reallocate while we append.
  std::unordered_set<std::string> held;
  // The line feed divides the digits of the pid from the start text, so two different identities
  // cannot form the same key.
  const auto key = [](const Proc& row) { return std::to_string(row.pid) + '\n' + row.start; };
  for (const Proc& row : rows_) held.insert(key(row));
  for (Proc& row : other.rows_) {
    // insert reports whether the key was new, which also drops repeats within `other`.
    if (held.insert(key(row)).second) rows_.push_back(std::move(row));
  }
  sort_rows(rows_);
}

// ---- Termination -----------------------------------------------------------

Targets targets(const Snapshot& snapshot, const Table& table, std::span<const std::uint32_t> protected_groups) {
  IdentitySet members_of_snapshot;
  std::unordered_set<std::uint32_t> snapshot_pids;
  for (const Proc& row : snapshot.rows()) {
    members_of_snapshot.emplace(row.pid, row.start);
    snapshot_pids.insert(row.pid);
  }
  const std::unordered_set<std::uint32_t> shielded(protected_groups.begin(), protected_groups.end());

  Targets out;
  for (const Proc& row : table) {
    if (row.pid <= 1 || !members_of_snapshot.contains({row.pid, row.start})) continue;
    if (row.pgid > 1 && snapshot_pids.contains(row.pgid) && !shielded.contains(row.pgid)) {
      out.groups.push_back(row.pgid);
    } else {
      out.pids.push_back(row.pid);
    }
  }
  const auto unique_sorted = [](std::vector<std::uint32_t>& values) {
    // std::unique drops only equal neighbours, so the sort has to come first.
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
  };
  unique_sorted(out.groups);
  unique_sorted(out.pids);
  return out;
}

bool wait_gone(const Targets& targets, std::chrono::nanoseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // Checked before the deadline, so even a limit of zero gets one look. Processes are not polled
    // while a group is still present.
    const bool present = std::any_of(targets.groups.begin(), targets.groups.end(), group_present) ||
                         std::any_of(targets.pids.begin(), targets.pids.end(), pid_present);
    if (!present) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

std::string_view outcome_word(KillOutcome outcome) {
  switch (outcome) {
    case KillOutcome::nothing:
      return "nothing";
    case KillOutcome::sigterm:
      return "sigterm";
    case KillOutcome::sigkill:
      return "sigkill";
    case KillOutcome::survived:
      return "survived";
    case KillOutcome::unreadable:
      return "unreadable";
  }
  // Reached only by a value outside the enumeration.
  return "nothing";
}

std::vector<std::uint32_t> protected_groups(const Table& table, bool pids_only) {
  std::vector<std::uint32_t> out{static_cast<std::uint32_t>(::getpgrp())};
  if (pids_only) {
    out.reserve(1 + table.size());
    // targets() finds each row's group in this list and falls back to the pid, which works only if
    // both are given the same table.
    for (const Proc& row : table) out.push_back(row.pgid);
  }
  return out;
}

TreeKill terminate_tree(const Snapshot& snapshot, std::chrono::nanoseconds grace, const PsOptions& options) {
  return terminate_tree(snapshot, grace, false, options);
}

TreeKill terminate_tree(const Snapshot& snapshot, std::chrono::nanoseconds grace, bool pids_only,
                        const PsOptions& options) {
  if (snapshot.empty()) return TreeKill{0, 0, KillOutcome::nothing};
  const std::optional<Targets> first = current_targets(snapshot, pids_only, options);
  // No signal has been sent yet, hence the zero counts.
  if (!first) return TreeKill{0, 0, KillOutcome::unreadable};
  if (first->empty()) return TreeKill{0, 0, KillOutcome::nothing};

  send_round(*first, SIGTERM);
  // The counts stay those of this first round, whatever the second one finds.
  TreeKill report{first->groups.size(), first->pids.size(), KillOutcome::sigterm};
  if (wait_gone(*first, grace)) return report;

  // Read again because pids may have been freed and reused during the grace period; the start text
  // then rules out the newcomers.
  const std::optional<Targets> second = current_targets(snapshot, pids_only, options);
  if (!second) {
    // SIGTERM has already gone out, so at least one count is above zero here, unlike when the
    // first read fails.
    report.outcome = KillOutcome::unreadable;
    return report;
  }
  send_round(*second, SIGKILL);
  report.outcome = wait_gone(*second, kKillWait) ? KillOutcome::sigkill : KillOutcome::survived;
  return report;
}

}  // namespace proctree
