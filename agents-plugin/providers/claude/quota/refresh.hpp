// The Claude usage quota's refresh: the reading of the OAuth usage endpoint's
// body, the in-memory cache per Claude configuration folder with its back-off,
// the cache file several running instances share, and one refresh on a
// thread of its own. The page command that shows the quota reads the cache,
// adopts the shared file (merge_shared) and starts a refresh when one is due.
//
// The access token is read at run time and reaches curl only on its standard
// input; it is never logged, stored or put on a command line.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/providers/claude/quota/credentials.hpp"
#include "agents-plugin/providers/claude/quota/quota.hpp"

namespace quota {

using Instant = std::chrono::steady_clock::time_point;

// One configuration folder's cache entry. Wall-clock times are ms since the
// Unix epoch.
struct Cache {
  std::optional<std::uint64_t> fetched_at;     // the current reading's time
  std::optional<std::uint64_t> retry_after;    // no refresh starts before it
  std::optional<std::uint64_t> attempted_at;   // the last finished attempt
  std::optional<QuotaSnapshot> snapshot;       // the current reading
  std::optional<Instant> fetched_instant;      // the reading's age is measured on it
  std::optional<Instant> retry_instant;        // no refresh starts before it
  std::uint32_t failures = 0;                  // consecutive failed attempts, saturating
  bool refreshing = false;                     // a refresh thread for this entry runs
};

// The entries by key: the configuration folder's text, "" for the default.
struct Caches {
  std::mutex mutex;  // a leaf; guards entries. A refresh holds it only after its request
  std::map<std::string, Cache, std::less<>> entries;
  // The key's entry, made empty when missing. Call with `mutex` held.
  Cache& entry(std::string_view key);
};

// The process-wide cache map, made on first use and never destroyed.
Caches& caches();

// The shared cache file's record; every member optional on read.
struct SharedCache {
  std::optional<std::uint64_t> fetched_at_ms;    // "fetchedAtMs"
  std::optional<std::uint64_t> retry_after_ms;   // "retryAfterMs"
  std::uint32_t failures = 0;                    // "failures"
  std::optional<std::uint64_t> attempted_at_ms;  // "attemptedAtMs"
  std::optional<QuotaSnapshot> snapshot;         // "snapshot"
};

// Compact JSON, keys fetchedAtMs, retryAfterMs, failures, attemptedAtMs,
// snapshot; absent values as null.
std::string shared_cache_json(const SharedCache& record);
// The file read and decoded; none on any read or decoding error.
std::optional<SharedCache> read_shared_cache(const std::filesystem::path& path);

// A usage body read: the windows of a JSON object's "limits" list ("session",
// "weekly_all", "weekly_scoped"; a later one of a kind wins); none when the
// body is no object with a "limits" list.
std::optional<QuotaSnapshot> parse_limits(std::string_view body);

// Readings older than this are not adopted from a shared record.
inline constexpr std::uint64_t kMaxAdoptAgeMs = 43'200'000;

// Adopts the newer parts of a shared record into `entry`: its reading when
// that is no older than 12 hours and newer than the entry's, its attempt
// group (attempted at, failures, retry after) when its attempt is newer; the
// retry instant then follows the retry-after time.
void merge_shared(Cache& entry, const SharedCache& record, std::uint64_t now_ms);

// The ways a refresh ends.
enum class Outcome { ok, no_token, unreachable, refused, unparsed };

// The wait before the next attempt, by outcome: min(cap, base x 2^n) for n
// failures before the attempt (n at most 16).
struct Backoff {
  std::chrono::milliseconds base;
  std::chrono::milliseconds cap;
};

struct RefreshConfig {
  // The usage endpoint (HTTPS, path /api/oauth/usage).
  std::string endpoint = "https://api.anthropic.com/api/oauth/usage";
  std::string curl = "curl";  // the program
  // Where the sign-in is read; the system's when null.
  std::shared_ptr<const CredentialStores> stores;
  Backoff soft{std::chrono::seconds(5), std::chrono::seconds(120)};     // no-token, unreachable, unparsed
  Backoff refused{std::chrono::seconds(60), std::chrono::seconds(900)};  // an HTTP status outside 2xx
  // Bounds the run beyond curl's own four seconds (it should never be reached).
  std::chrono::milliseconds run_limit{10'000};
};

// The wait after a failed attempt of `outcome` with `failures_before` failures before it.
std::chrono::milliseconds backoff_wait(const RefreshConfig& config, Outcome outcome, std::uint32_t failures_before);

// The refresh the application runs: the defaults, the refused back-off's
// base taken from VANTORY_QUOTA_REFUSED_BACKOFF_MS when that holds a whole
// number of milliseconds from 1 to a day (tests shorten it), read now.
RefreshConfig app_refresh_config();

// One refresh of `key`'s entry in `caches`, on the calling thread: reads the
// sign-in (of `explicit_dir`, or the default), asks the endpoint through
// curl, updates the entry (clearing its refreshing flag) and, given
// `shared_path`, writes the shared cache file. Answers the outcome.
Outcome refresh(Caches& caches, const std::string& key, const std::optional<std::filesystem::path>& explicit_dir,
                const std::optional<std::filesystem::path>& shared_path, const RefreshConfig& config = {});

// The same on a new, unnamed, detached thread over the process-wide map;
// returns at once. The caller has set the entry's refreshing flag under the
// map's mutex.
void spawn_refresh(std::string key, std::optional<std::filesystem::path> explicit_dir,
                   std::optional<std::filesystem::path> shared_path, RefreshConfig config = {});

}  // namespace quota
