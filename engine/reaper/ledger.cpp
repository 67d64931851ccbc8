/*
 * Keeps a record on disk of this engine's children and of orphans still to be ended. record and
 * retain_live change the live map, retry_orphans the retained list, and their changes go through
 * persist, which joins both lists and hands them to write_ledger. One mutex guards the lists and
 * is held during the write, so the file follows the order of the changes. parse_ledger_line is the
 * reading counterpart, turning one line back into an entry.
 */
#include "engine/reaper/ledger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "engine/enginelog/enginelog.hpp"
#include "engine/reaper/sweep.hpp"
#include "engine/startup_env/startup_env.hpp"
#include "kit/posix_file.hpp"

namespace reaper {
namespace {

namespace fs = std::filesystem;

// One optional "+" and decimal digits only, within 32 bits.
std::optional<std::uint32_t> parse_pid(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // all_of is true for an empty range, so a lone "+" needs the separate empty test.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars reports a value above 4294967295 as out of range, so such a pid is refused, not
  // wrapped.
  if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

fs::path ledger_path(const fs::path& engine_dir, std::uint16_t port) {
  return engine_dir / "runtime" / fmt::format("children-{}", port);
}

kit::IoResult<> write_ledger(const fs::path& path, std::span<const LedgerEntry> entries) {
  const fs::path dir = path.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(kit::error_at(ec.value(), "create directory", dir));
  }

  std::string content;
  for (const LedgerEntry& entry : entries) {
    content += std::to_string(entry.pid);
    content += '\t';
    content += entry.start;
    content += '\n';
  }

  fs::path temp = path;
  // A name such as children-8080 has no dot, so this appends: with pid 321 it becomes
  // children-8080.tmp-321. Staying in the same directory keeps the rename on one file system.
  temp.replace_extension(fmt::format("tmp-{}", static_cast<long long>(::getpid())));
  {
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(kit::error_at(errno, "create", temp));
    kit::Fd file(fd);
    if (auto written = kit::write_all(file.get(), content, temp); !written) return written;
    // release gives up the descriptor so that Fd does not close it a second time; closing by hand
    // exposes a late write error before the rename replaces the old file.
    if (::close(file.release()) != 0) return std::unexpected(kit::error_at(errno, "close", temp));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) return std::unexpected(kit::error_at(errno, "rename", temp));
  return {};
}

std::optional<LedgerEntry> parse_ledger_line(std::string_view line) {
  const std::size_t tab = line.find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  const std::optional<std::uint32_t> pid = parse_pid(engine::trim_space(line.substr(0, tab)));
  // Pid 1 is the init process and kill treats 0 as the caller's own process group, so neither may
  // become an entry.
  if (!pid || *pid <= 1) return std::nullopt;
  // Only the first tab separates: "42\tMon\tx" gives pid 42 and the start text "Mon\tx".
  const std::string_view start = engine::trim_space(line.substr(tab + 1));
  if (start.empty()) return std::nullopt;
  return LedgerEntry{*pid, std::string(start)};
}

// ---- ChildLedger ------------------------------------------------------------

ChildLedger::ChildLedger(fs::path path, std::vector<LedgerEntry> retained, proctree::PsOptions ps)
    : path_(std::move(path)), ps_(std::move(ps)), retained_(std::move(retained)) {
  std::lock_guard lock(mutex_);
  if (!retained_.empty()) persist();
}

void ChildLedger::record(std::uint32_t pid) {
  // Runs before the lock is taken, so a slow ps does not hold up other users of the lists.
  const std::optional<proctree::Proc> row = proctree::read_proc(pid, ps_);
  if (!row) return;  // gone already, or no process table: nothing to find later
  std::lock_guard lock(mutex_);
  live_[pid] = row->start;
  persist();
}

void ChildLedger::retain_live(std::span<const std::uint32_t> pids) {
  const std::unordered_set<std::uint32_t> keep(pids.begin(), pids.end());
  std::lock_guard lock(mutex_);
  // The step below can only erase, so comparing sizes is enough to detect a change.
  const std::size_t before = live_.size();
  std::erase_if(live_, [&](const auto& entry) { return !keep.contains(entry.first); });
  if (live_.size() != before) {
    persist();
    return;
  }
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) persist();  // deleted by hand: write it again
}

void ChildLedger::retry_orphans() {
  std::vector<LedgerEntry> orphans;
  {
    std::lock_guard lock(mutex_);
    orphans = retained_;
  }
  if (orphans.empty()) return;

  // Signals and waits run without the lock: records made meanwhile are kept.
  SweepReport report = reap_orphans(orphans, ps_);
  // With the same orphans left, the file needs no rewrite and the log stays quiet.
  if (report.retained == orphans) return;

  // Counted here because the move below takes the list out of the report.
  const std::size_t left = report.retained.size();
  {
    std::lock_guard lock(mutex_);
    // Children recorded during the sweep went into live_, so replacing retained_ loses none of
    // them.
    retained_ = std::move(report.retained);
    persist();
  }
  const std::string fields = fmt::format("reaped={} retained={} outcome={}", report.reaped, left, report.outcome);
  if (left != 0) {
    enginelog::warn("orphan_retry", fields);
  } else {
    enginelog::info("orphan_retry", fields);
  }
}

std::vector<LedgerEntry> ChildLedger::retained() const {
  std::lock_guard lock(mutex_);
  return retained_;
}

std::map<std::uint32_t, std::string> ChildLedger::live() const {
  std::lock_guard lock(mutex_);
  return live_;
}

bool ChildLedger::has_retained() const {
  std::lock_guard lock(mutex_);
  return !retained_.empty();
}

void ChildLedger::persist() {
  std::vector<LedgerEntry> entries;
  entries.reserve(live_.size() + retained_.size());
  for (const auto& [pid, start] : live_) entries.push_back(LedgerEntry{pid, start});
  entries.insert(entries.end(), retained_.begin(), retained_.end());
  if (auto written = write_ledger(path_, entries); !written) {
    // The lists keep their content; the next change or tick writes them again.
    enginelog::warn("child_ledger_write", fmt::format("err={}", kit::kind_description(written.error().kind)));
  }
}

}  // namespace reaper
