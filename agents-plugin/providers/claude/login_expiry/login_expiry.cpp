/*
 * Tells whether a stored Claude login's refresh token is about to run out, from a cache that
 * detached threads fill. expiry_with answers from a fresh entry, or starts a read for the key and
 * waits on the condition variable; start_read stores the result and wakes the waiters. The cache's
 * mutex guards its entries and the generation, which a sign-in raises so that reads begun before
 * it store nothing.
 */
#include "agents-plugin/providers/claude/login_expiry/login_expiry.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "agents-plugin/base/applog/applog.hpp"
#include "json/reader.hpp"
#include "kit/clock.hpp"

namespace login_expiry {
namespace {

constexpr std::uint64_t kDayMs = 86'400'000;

std::string_view le_scope(const std::optional<std::filesystem::path>& dir) { return dir ? "bare" : "account"; }

std::uint64_t le_now_ms(const Limits& limits) { return limits.wall_ms ? limits.wall_ms() : kit::now_ms(); }

// Days are rounded up: 1 ms left gives 1, and 86,400,001 ms gives 2. An expiry already reached
// gives none, which also keeps the subtraction from wrapping. The narrowing cast keeps the value
// only while the warning window is at most 255 days.
std::optional<LoginExpiry> le_within(std::uint64_t expires_at, std::uint64_t now, const Limits& limits) {
  if (expires_at <= now) return std::nullopt;
  const std::uint64_t remaining = expires_at - now;
  if (remaining > limits.warn_window_ms) return std::nullopt;
  return LoginExpiry{expires_at, static_cast<std::uint8_t>((remaining + kDayMs - 1) / kDayMs)};
}

std::optional<std::uint64_t> le_non_negative(const json::Buffered* v) {
  if (v == nullptr) return std::nullopt;
  if (v->kind() == json::Kind::uint) return v->as_uint();
  if (v->kind() == json::Kind::sint && v->as_sint() >= 0) return static_cast<std::uint64_t>(v->as_sint());
  return std::nullopt;
}

// The refresh token's expiry as the warning needs it; none for no warning.
std::optional<LoginExpiry> le_read(const std::optional<std::filesystem::path>& dir, const CredentialsReader& reader,
                                   const Limits& limits) {
  const auto bytes = reader(dir);
  // A failed read and absent credentials both end as no warning, and start_read caches that like
  // any other result.
  if (!bytes || !*bytes) return std::nullopt;
  json::Arena arena;
  const auto doc = json::read_document(**bytes, arena);
  if (!doc || doc->kind() != json::Kind::object) return std::nullopt;
  const json::Buffered* oauth = quota::member(*doc, "claudeAiOauth");
  if (oauth == nullptr || oauth->kind() != json::Kind::object) return std::nullopt;
  const auto refresh_ends = le_non_negative(quota::member(*oauth, "refreshTokenExpiresAt"));
  if (!refresh_ends) return std::nullopt;
  // An access token that outlives the refresh token by more than the window
  // is not one this warning knows about.
  if (const auto access_ends = le_non_negative(quota::member(*oauth, "expiresAt"));
      access_ends && *refresh_ends <= UINT64_MAX - limits.warn_window_ms &&
      *access_ends > *refresh_ends + limits.warn_window_ms)
    return std::nullopt;
  return le_within(*refresh_ends, le_now_ms(limits), limits);
}

// Call with the cache's mutex held, and do not keep the reference across a wait: a sign-in clears
// the map.
Cache& le_entry(Expiries& cache, std::string_view key) {
  auto it = cache.entries.find(key);
  if (it == cache.entries.end()) it = cache.entries.emplace(std::string(key), Cache{}).first;
  return it->second;
}

}  // namespace

// Never destroyed, because detached reader threads may still use it while the process exits.
Expiries& expiries() {
  static auto& cache = *new Expiries;
  return cache;
}

void clear_after_sign_in(Expiries& cache) {
  {
    std::lock_guard lock(cache.mutex);
    cache.entries.clear();
    // Raised under the same lock as the clearing, so a read still running cannot put the old
    // login's expiry back.
    ++cache.generation;
  }
  // Woken callers find their entry gone and start a new read if their own time allows.
  cache.read_done.notify_all();
}

CredentialsReader credentials_reader(std::shared_ptr<const quota::CredentialStores> stores) {
  if (!stores) stores = std::make_shared<const quota::RealStores>();
  // The lambda shares ownership of the stores, so they outlive a caller that gave up while its
  // read was still running.
  return [stores](const std::optional<std::filesystem::path>& dir)
             -> std::expected<std::optional<std::string>, std::string> { return quota::read_credentials(*stores, dir); };
}

void start_read(Expiries& cache, std::string key, std::optional<std::filesystem::path> dir, CredentialsReader reader,
                std::uint64_t generation, Limits limits) {
  // Done before taking the lock, so a slow credential store does not block callers of other keys.
  const auto found = le_read(dir, reader, limits);
  {
    std::lock_guard lock(cache.mutex);
    // On a mismatch the entry is left alone, since its reading_since may belong to a newer read.
    if (cache.generation == generation) {
      Cache& e = le_entry(cache, key);
      e.has_expiry = found.has_value();
      e.expires_at_ms = found ? found->expires_at_ms : 0;
      e.days_left = found ? found->days_left : 0;
      e.read_at = std::chrono::steady_clock::now();
      e.reading_since.reset();
      if (found) applog::warn("gui.login_expiry", fmt::format("days_left={} scope={}", found->days_left, le_scope(dir)));
    }
  }
  cache.read_done.notify_all();
}

std::optional<LoginExpiry> expiry_with(Expiries& cache, const std::optional<std::filesystem::path>& dir,
                                       const CredentialsReader& reader, std::chrono::milliseconds budget,
                                       const Limits& limits) {
  const std::string key = dir ? dir->string() : std::string();
  const Instant started = std::chrono::steady_clock::now();
  const Instant deadline = started + budget;
  std::unique_lock lock(cache.mutex);
  bool waited = false;
  for (;;) {
    // Looked up again after every wait: a sign-in may have emptied the map.
    Cache& e = le_entry(cache, key);
    const Instant now = std::chrono::steady_clock::now();
    // A cached "no expiry" also counts as an answer until it goes stale. A cached expiry is
    // measured against the present time again, so the days left stay current.
    if (e.read_at && now - *e.read_at < limits.fresh) {
      if (!e.has_expiry) return std::nullopt;
      return le_within(e.expires_at_ms, le_now_ms(limits), limits);
    }
    // A set reading_since means a read is under way; later callers for the key join it instead of
    // starting another thread.
    if (!e.reading_since) {
      // A read this call starts is as old as the call's own budget: a call
      // after this one's deadline finds the read's budget spent too, however
      // long this one took to reach the lock.
      e.reading_since = waited ? now : started;
      try {
        // The thread gets copies because it may outlive this call. It cannot store its result
        // before the wait below releases the mutex, so its notification is not missed.
        std::thread([&cache, key, dir, reader, generation = cache.generation, limits] {
          ::pthread_setname_np(::pthread_self(), "login-expiry-rd");
          start_read(cache, key, dir, reader, generation, limits);
        }).detach();
      } catch (const std::system_error&) {
        // Without this reset, later callers would wait for a read that never started.
        if (auto it = cache.entries.find(key); it != cache.entries.end()) it->second.reading_since.reset();
        return std::nullopt;
      }
    }
    // The wait is bounded by the read's age as well as by this call. With a budget of 500 ms and a
    // read begun at 0, a call at 300 waits until 500, not 800, and a call at 600 returns at once
    // without logging.
    const Instant wait_until = std::min(deadline, *e.reading_since + budget);
    if (now >= wait_until) {
      if (waited)
        applog::warn("gui.login_expiry",
                     fmt::format("outcome=deadline scope={} deadline_ms={}", le_scope(dir), budget.count()));
      return std::nullopt;
    }
    // Wakes for other keys or without cause are harmless, as the loop checks the entry again.
    cache.read_done.wait_until(lock, wait_until);
    waited = true;
  }
}

}  // namespace login_expiry
