// The effort defaults feed: a small table from Claude model identifiers to a
// recommended effort level, fetched from the product's web service every six
// hours and cached in `effort-defaults.json` in the data folder. The table is
// held by the plug-in's state (`Held`); the loop below is its only writer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace effort_defaults {

// Model identifier -> effort level, in byte order of the identifiers.
using Table = std::map<std::string, std::string>;

inline constexpr std::size_t kMaxFeedBytes = 65'536;
inline constexpr std::size_t kMaxModels = 256;

// "claude-" + lowercase family + one or more "-<digits>" groups, at most 64 bytes.
bool is_model_id(std::string_view id);
// One of "low", "medium", "high", "xhigh", "max".
bool is_level(std::string_view level);

// The feed document (also the cache file): {"schemaVersion":1,"models":{...}}
// with 1 to 256 models, other keys ignored, no key twice, nothing but white
// space after it. The error is the message the log shows.
std::expected<Table, std::string> parse_feed(std::string_view text);

// The cache document: compact, schemaVersion 1, then the models in key order.
std::string cache_document(const Table& table);

// The table as the plug-in's state holds it; empty until the first load.
struct Held {
  mutable std::mutex mutex;  // a leaf; guards table
  Table table;
  Table copy() const;
};

// Replaces the held table unless it is equal entry by entry; true when it
// was replaced.
bool store_if_changed(Held& held, Table table);

// The feed's address: VANTORY_EFFORT_DEFAULTS_URL when it is valid UTF-8, at
// least 8 bytes and starts with "https://", else the built-in address. Read
// again on every call.
std::string feed_url();
inline constexpr std::string_view kBuiltInFeedUrl = "https://vantory.app/agents/v1/effort-defaults.json";

// What the loop is given besides the table.
struct LoopConfig {
  // The data folder, made when missing; none when it cannot be: the loop then
  // never reads or writes a cache file.
  std::function<std::optional<std::filesystem::path>()> data_dir;
  // Announces a changed table ("agents:effort-defaults-changed"); an error text on failure.
  std::function<std::expected<void, std::string>(const Table&)> emit;
  std::chrono::milliseconds interval{std::chrono::hours(6)};  // between rounds, whatever their outcome
  std::string curl = "curl";                                   // the program
  std::chrono::milliseconds run_limit{30'000};                 // beyond curl's own ten seconds
  std::function<void()> on_round;  // called after each round (tests follow the loop with it)
};

// Loads the cache, then fetches the feed every `interval` until `stop` is
// requested. Runs on the calling thread.
void run_refresh_loop(Held& held, const LoopConfig& config, std::stop_token stop);

// One round's fetch, parse, store, cache write and event; `cache` is the
// cache file when one is known. `cancel`, once set, ends a running curl and
// the round with it, silently (the application is ending).
void fetch_round(Held& held, const LoopConfig& config, const std::optional<std::filesystem::path>& cache,
                 const std::atomic<bool>* cancel = nullptr);

}  // namespace effort_defaults
