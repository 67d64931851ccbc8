#include "engine/reaper/sweep.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "engine/enginelog/enginelog.hpp"
#include "engine/startup_env/startup_env.hpp"
#include "kit/posix_file.hpp"
#include "kit/utf8.hpp"

namespace reaper {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kGrace{2};

enum class Read { ok, vanished, failed };

// The whole file; `vanished` when it no longer exists.
Read read_file(const fs::path& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? Read::vanished : Read::failed;
  kit::Fd file(fd);
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n == 0) return Read::ok;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Read::failed;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// The ledger's entries in file order (duplicates kept; blank lines skipped);
// none when the text holds a line that does not parse.
std::optional<std::vector<LedgerEntry>> parse_ledger(std::string_view text) {
  std::vector<LedgerEntry> entries;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);
    at = end + 1;
    if (engine::trim_space(line).empty()) continue;
    std::optional<LedgerEntry> entry = parse_ledger_line(line);
    if (!entry) return std::nullopt;
    entries.push_back(std::move(*entry));
  }
  return entries;
}

// A process that has ended but waits for its parent to collect its status (a
// zombie) is gone for the engine's purposes: it runs nothing and cannot be
// ended any further, and where init does not reap it stays listed for good.
bool has_ended(std::uint32_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  std::FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return false;  // no /proc view: trust the table
  char buffer[1024];
  const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, file);
  std::fclose(file);
  const std::string_view text(buffer, n);
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos || close + 2 >= text.size()) return false;
  return text[close + 2] == 'Z' || text[close + 2] == 'X';
}

void log_sweep(const SweepReport& report) {
  const std::string fields =
      fmt::format("reaped={} retained={} outcome={}", report.reaped, report.retained.size(), report.outcome);
  if (report.retained.empty()) {
    enginelog::info("orphan_sweep", fields);
  } else {
    enginelog::warn("orphan_sweep", fields);
  }
}

}  // namespace

std::vector<LedgerEntry> survivors(const proctree::Snapshot& snapshot, const proctree::Table& table) {
  // With every group protected, every member still in the table is listed by pid.
  std::vector<std::uint32_t> groups;
  groups.reserve(table.size());
  for (const proctree::Proc& row : table) groups.push_back(row.pgid);
  const proctree::Targets members = proctree::targets(snapshot, table, groups);
  const std::unordered_set<std::uint32_t> listed(members.pids.begin(), members.pids.end());

  // Later rows of one pid replace earlier ones, so the order is table order
  // with each pid at its last row; then a stable sort by pid.
  std::unordered_map<std::uint32_t, std::size_t> slot;
  std::vector<LedgerEntry> out;
  for (const proctree::Proc& row : table) {
    if (!listed.contains(row.pid)) continue;
    if (auto found = slot.find(row.pid); found != slot.end()) {
      out[found->second].start = row.start;
      continue;
    }
    slot.emplace(row.pid, out.size());
    out.push_back(LedgerEntry{row.pid, row.start});
  }
  std::stable_sort(out.begin(), out.end(), [](const LedgerEntry& a, const LedgerEntry& b) { return a.pid < b.pid; });
  return out;
}

SweepReport reap_orphans(std::span<const LedgerEntry> entries, const proctree::PsOptions& ps) {
  const std::optional<proctree::Table> table = proctree::read_table(ps);
  if (!table) return SweepReport{std::vector<LedgerEntry>(entries.begin(), entries.end()), "unreadable", 0};

  std::vector<proctree::Identity> identities;
  identities.reserve(entries.size());
  for (const LedgerEntry& entry : entries) identities.push_back(proctree::Identity{entry.pid, entry.start});
  const proctree::Snapshot trees = proctree::Snapshot::of_identities(identities, *table);
  // Entries whose processes are gone, or whose pids now belong to others, drop out.
  if (trees.empty()) return SweepReport{{}, "nothing", 0};

  const proctree::TreeKill kill = proctree::terminate_tree(trees, kGrace, ps);

  std::optional<proctree::Table> after = proctree::read_table(ps);
  std::vector<LedgerEntry> left = survivors(trees, after ? *after : *table);
  std::erase_if(left, [](const LedgerEntry& entry) { return has_ended(entry.pid); });

  const std::uint64_t reaped = trees.size() > left.size() ? trees.size() - left.size() : 0;
  return SweepReport{std::move(left), proctree::outcome_word(kill.outcome), reaped};
}

SweepReport sweep_orphans(const fs::path& path, const proctree::PsOptions& ps) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return SweepReport{};

  std::vector<LedgerEntry> entries;
  std::string text;
  const Read read = read_file(path, text);
  if (read != Read::vanished) {
    std::optional<std::vector<LedgerEntry>> parsed;
    if (read == Read::ok && kit::valid_utf8(text)) parsed = parse_ledger(text);
    if (!parsed) {
      // Kept as it is: the new engine's first ledger write replaces it.
      enginelog::warn("orphan_sweep", "reaped=0 retained=0 outcome=ledgerUnreadable");
      return SweepReport{{}, "ledgerUnreadable", 0};
    }
    entries = std::move(*parsed);
  }

  SweepReport report = reap_orphans(entries, ps);
  if (!report.retained.empty()) {
    if (auto written = write_ledger(path, report.retained); !written) {
      enginelog::warn("child_ledger_write", fmt::format("err={}", kit::kind_description(written.error().kind)));
    }
  } else {
    ::unlink(path.c_str());
  }
  log_sweep(report);
  return report;
}

}  // namespace reaper
