// Warns of a Claude Code sign-in about to run out: the refresh token's expiry
// from the credentials document, answered only when at most three days are
// left. Reads run on a short-lived thread of their own and are cached for ten
// minutes per configuration folder; a caller never waits past its budget.
// A successful sign-in empties the cache (clear_after_sign_in).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agents-plugin/providers/claude/quota/credentials.hpp"

namespace login_expiry {

using Instant = std::chrono::steady_clock::time_point;

// A warning: when the sign-in runs out and how many days are left (1 to 3).
struct LoginExpiry {
  std::uint64_t expires_at_ms = 0;  // ms since the Unix epoch
  std::uint8_t days_left = 0;
  friend bool operator==(const LoginExpiry&, const LoginExpiry&) = default;
};

// One configuration folder's entry.
struct Cache {
  bool has_expiry = false;
  std::uint64_t expires_at_ms = 0;
  std::uint8_t days_left = 0;
  std::optional<Instant> read_at;        // the last finished read
  std::optional<Instant> reading_since;  // the read in flight started then
};

// The entries by key (the folder's text; "" for the default account), the
// generation a sign-in moves on, and the wake-up of callers waiting for a read.
struct Expiries {
  std::mutex mutex;  // a leaf; guards entries and generation, never held over a read
  std::map<std::string, Cache, std::less<>> entries;
  std::uint64_t generation = 0;
  std::condition_variable read_done;
};

// The process-wide cache, made on first use and never destroyed.
Expiries& expiries();

// Empties the cache and moves its generation on, so the next call reads again
// and a read in flight does not store its result. Called after a successful
// Claude Code sign-in.
void clear_after_sign_in(Expiries& cache = expiries());

// Reads the credentials document of a folder (none: the default account):
// its bytes, nothing, or an error text.
using CredentialsReader =
    std::function<std::expected<std::optional<std::string>, std::string>(const std::optional<std::filesystem::path>&)>;
// quota::read_credentials over `stores` (the system's when null).
CredentialsReader credentials_reader(std::shared_ptr<const quota::CredentialStores> stores = nullptr);

struct Limits {
  std::chrono::seconds fresh{600};                       // a read answers for this long
  std::uint64_t warn_window_ms = 259'200'000;            // warn this close to the end (3 days)
  std::function<std::uint64_t()> wall_ms;                // ms since the epoch; kit::now_ms when empty
};

// The warning for `dir` (none: the default account), from the cache or from
// a read started now, waiting at most `budget`. None means no warning: no
// sign-in, nothing readable, more than three days left or already past, or
// no read finished in time.
std::optional<LoginExpiry> expiry_with(Expiries& cache, const std::optional<std::filesystem::path>& dir,
                                       const CredentialsReader& reader, std::chrono::milliseconds budget,
                                       const Limits& limits = {});

// One read for `key` (the body of the thread "login-expiry-read"): stores its
// result unless the cache's generation moved on from `generation`, then wakes
// the waiting callers.
void start_read(Expiries& cache, std::string key, std::optional<std::filesystem::path> dir,
                CredentialsReader reader, std::uint64_t generation, Limits limits = {});

}  // namespace login_expiry
