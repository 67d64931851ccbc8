/*
 * Answers a quota request from an in-memory entry per configuration folder and leaves the slow
 * fetch to a background refresh. quota_answer holds the cache mutex while it merges newer readings
 * from the shared files, decides whether a refresh is due and copies the reading out. The
 * `refreshing` mark is set under that same lock, and the refresh is started only after the lock is
 * released. Files, folders and the refresh itself are reached through QuotaSources, which
 * app_sources fills for the real command and tests replace.
 */
#include "agents-plugin/page_commands/dispatch/gui/quota_command.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/args.hpp"
#include "agents-plugin/providers/claude/quota/credentials.hpp"
#include "engine/enginelog/escape.hpp"
#include "kit/clock.hpp"
#include "kit/dirs.hpp"
#include "kit/posix_file.hpp"

namespace gui {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Being shorter than kRefresh, this gives the shared files a chance first: a reading that reaches
// 120 s is compared with them before a refresh is considered.
constexpr auto kReread = std::chrono::seconds(10);    // the shared sources are read again after this
constexpr auto kRefresh = std::chrono::seconds(120);  // a reading this old is refreshed

// The whole seconds since `at` (none when it lies in the future).
std::optional<std::chrono::seconds> age_of(Clock::time_point at, Clock::time_point now) {
  if (at > now) return std::nullopt;
  // Rounds down, so 9.9 s counts as 9 and is still under kReread.
  return std::chrono::duration_cast<std::chrono::seconds>(now - at);
}

// The usage tracker's reading with its file's modification time as the fetch time.
std::optional<quota::SharedCache> read_tracker(const fs::path& claude_dir) {
  const fs::path file = claude_dir / "claude_usage_tracker" / "oauth_usage.json";
  std::error_code ec;
  // The time is taken before the content. If the file is replaced in between, the new reading is
  // stamped too old, never too new.
  const auto mtime = fs::last_write_time(file, ec);
  if (ec) return std::nullopt;
  const auto since_epoch = std::chrono::file_clock::to_sys(mtime).time_since_epoch();
  // A time before 1970 would turn into a huge number in the unsigned field below.
  if (since_epoch.count() < 0) return std::nullopt;
  const auto bytes = kit::read_regular_file(file);
  if (!bytes) return std::nullopt;
  auto snapshot = quota::parse_limits(*bytes);
  if (!snapshot) return std::nullopt;
  quota::SharedCache record;
  record.fetched_at_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
  record.snapshot = std::move(snapshot);
  return record;
}

QuotaSources app_sources(api::App& app) {
  QuotaSources s;
  // The lambda below captures this shared pointer by value, which keeps the state alive as long as
  // the sources exist.
  std::shared_ptr<agents_plugin::AppState> state = app.state<agents_plugin::AppState>();
  s.quota_dir = [state]() -> std::optional<fs::path> {
    const kit::AppHandle dirs = state ? state->dirs() : kit::AppHandle{};
    auto data = kit::data_dir(dirs);
    if (!data) return std::nullopt;
    fs::path dir = *data / "quota";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::nullopt;
    return dir;
  };
  s.claude_dir = [] { return quota::RealStores().app_config_dir(); };
  s.spawn_refresh = [](std::string key, std::optional<fs::path> config_dir, std::optional<fs::path> shared) {
    quota::spawn_refresh(std::move(key), std::move(config_dir), std::move(shared), quota::app_refresh_config());
  };
  return s;
}

void qc_gui_quota(api::App& app, api::Invocation& invocation) {
  const auto config_dir = command_arg<std::optional<std::string>>("gui_quota", invocation, "configDir");
  if (!config_dir) return;
  invocation.resolver.json(quota_answer(quota::caches(), *config_dir, app_sources(app)));
}

const CommandRow kQuotaRows[] = {
    {"gui_quota", ArmKind::sync, &qc_gui_quota, nullptr},
};

}  // namespace

std::span<const CommandRow> quota_rows() { return kQuotaRows; }

std::string quota_file_name(const std::optional<std::string>& config_dir) {
  if (!config_dir || config_dir->empty()) return "account.json";
  std::uint64_t h = 0xcbf29ce484222325ull;
  // Reading the bytes as unsigned keeps those from 0x80 up from being sign-extended before the
  // XOR. The multiplication wraps at 64 bits, which the hash counts on.
  for (const unsigned char c : *config_dir) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return fmt::format("{:016x}.json", h);
}

std::string quota_answer(quota::Caches& caches, const std::optional<std::string>& config_dir,
                         const QuotaSources& sources) {
  // No folder and "" share one entry, yet they differ below: only a missing folder reads the usage
  // tracker.
  const std::string key = config_dir.value_or("");
  std::optional<fs::path> shared;
  if (sources.quota_dir) {
    if (auto dir = sources.quota_dir()) shared = *dir / quota_file_name(config_dir);
  }
  std::optional<quota::QuotaSnapshot> answer;
  bool refresh = false;
  {
    std::lock_guard lock(caches.mutex);
    quota::Cache& entry = caches.entry(key);
    const std::uint64_t now_ms = kit::now_ms();
    const Clock::time_point now = Clock::now();
    const auto age = entry.fetched_instant ? age_of(*entry.fetched_instant, now) : std::nullopt;
    // A fetch time in the future has no age and counts as recent; the refresh test below likewise
    // skips it.
    const bool recent = entry.fetched_instant && (!age || *age < kReread);
    if (!recent) {
      if (shared) {
        if (auto record = quota::read_shared_cache(*shared)) quota::merge_shared(entry, *record, now_ms);
      }
      if (!config_dir && sources.claude_dir) {
        if (auto dir = sources.claude_dir()) {
          if (auto record = read_tracker(*dir)) quota::merge_shared(entry, *record, now_ms);
        }
      }
    }
    // Computed again because a merge may have moved the fetch time: an entry 130 s old that took
    // over a 5 s old record needs no refresh.
    const auto fetched_age = entry.fetched_instant ? age_of(*entry.fetched_instant, now) : std::nullopt;
    refresh = !entry.refreshing && (!entry.retry_instant || *entry.retry_instant <= now) &&
              (!entry.fetched_instant || (fetched_age && *fetched_age >= kRefresh));
    if (entry.snapshot) {
      answer = entry.snapshot;
      // The age is set on the copy, so the cached snapshot isn't changed.
      answer->age_ms = 0;
      if (entry.fetched_instant && *entry.fetched_instant <= now)
        answer->age_ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now - *entry.fetched_instant).count());
    }
    if (refresh) entry.refreshing = true;
  }
  // Runs without the lock, since the catch block takes the same mutex again.
  if (refresh) {
    std::optional<fs::path> explicit_dir;
    if (config_dir) explicit_dir = fs::path(*config_dir);
    try {
      sources.spawn_refresh(key, std::move(explicit_dir), std::move(shared));
    } catch (const std::system_error& e) {
      // no thread: the entry must not stay marked as refreshing, or the key
      // would never refresh again
      {
        std::lock_guard lock(caches.mutex);
        caches.entry(key).refreshing = false;
      }
      applog::warn("quota.refresh_spawn_failed", fmt::format("error={}", enginelog::value(e.what())));
    }
  }
  std::string out;
  quota::write_optional_snapshot(out, answer);
  return out;
}

}  // namespace gui
