/*
 * Keeps a table of model ids and effort levels current. run_refresh_loop first loads the cached
 * table, then runs fetch_round at each interval: curl downloads the feed, parse_feed checks it,
 * store_if_changed puts it into Held, and only a changed table is written to the cache and
 * emitted. Cache and feed share one JSON shape, so the same parser guards both. Held's mutex
 * protects the table between the loop and its readers, and a stop request reaches a running curl
 * through an atomic flag.
 */
#include "agents-plugin/providers/claude/effort_defaults/feed.hpp"

#include <unistd.h>

#include <utility>

#include <fmt/format.h>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/base/stop_wait/stop_wait.hpp"
#include "engine/enginelog/escape.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "kit/capture.hpp"
#include "kit/posix_file.hpp"
#include "kit/spawn_gate.hpp"
#include "names/names.hpp"

namespace effort_defaults {
namespace {

using json::Field;
using json::Presence;

// The order matters: parse_feed asks for these fields by index, 0 for the version and 1 for the
// models.
constexpr Field kFeedFields[] = {
    {"schemaVersion", Presence::required},
    {"models", Presence::required},
};
constexpr std::string_view kLevels[] = {"low", "medium", "high", "xhigh", "max"};
constexpr std::string_view kCacheName = "effort-defaults.json";

bool ed_all_of(std::string_view text, char lo, char hi) {
  // Empty text fails, which is how is_model_id refuses empty parts, as in "claude--1" or
  // "claude-opus-".
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < lo || c > hi) return false;
  }
  return true;
}

json::Result<Table> ed_models(const json::Buffered& v) {
  if (v.kind() != json::Kind::object) return std::unexpected(json::wrong_type(v, "a map"));
  Table table;
  for (const json::Member& m : v.members()) {
    if (m.value.kind() != json::Kind::string) return std::unexpected(json::wrong_type(m.value, "a string"));
    // emplace does not overwrite, so a repeated model id is reported as an error and no entry
    // silently wins.
    if (!table.emplace(std::string(m.key), std::string(m.value.as_string())).second)
      return json::fail(fmt::format("duplicate field `{}`", m.key));
  }
  return table;
}

std::uint64_t ed_elapsed_ms(std::chrono::steady_clock::time_point since) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
  // A negative count would become a huge number when cast to unsigned.
  return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

// Replaces `path` through "<name>.tmp<pid>" beside it; the error text when
// the write or the rename fails (the temporary file is removed then).
std::expected<void, std::string> ed_write_cache(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::path tmp = path;
  // "effort-defaults.json" gives "effort-defaults.tmp" plus the process id, so two processes do
  // not share a temporary file. Being in the same directory keeps the rename within one file
  // system.
  tmp.replace_extension("tmp" + std::to_string(::getpid()));
  if (auto written = kit::replace_through(path, tmp, bytes); !written)
    return std::unexpected(kit::describe(written.error()));
  return {};
}

}  // namespace

bool is_model_id(std::string_view id) {
  constexpr std::string_view kPrefix = "claude-";
  // The limit of 64 bytes includes the prefix.
  if (id.size() > 64 || !id.starts_with(kPrefix)) return false;
  std::string_view rest = id.substr(kPrefix.size());
  const std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos || !ed_all_of(rest.substr(0, dash), 'a', 'z')) return false;
  rest.remove_prefix(dash + 1);
  // Each remaining part must be digits: "claude-opus-4-5" passes "opus" as letters, then "4" and
  // "5", and returns true at the last part. "claude-opus-4x" fails on "4x", and "claude-opus" has
  // already failed for want of a second dash.
  for (;;) {
    const std::size_t next = rest.find('-');
    if (!ed_all_of(rest.substr(0, next), '0', '9')) return false;
    if (next == std::string_view::npos) return true;
    rest.remove_prefix(next + 1);
  }
}

bool is_level(std::string_view level) {
  for (const std::string_view l : kLevels) {
    if (l == level) return true;
  }
  return false;
}

std::expected<Table, std::string> parse_feed(std::string_view text) {
  // Checked before parsing, so oversized text costs no parse.
  if (text.size() > kMaxFeedBytes) return std::unexpected(fmt::format("too large ({} bytes)", text.size()));
  // The lambda gives the VANTORY_TRY steps one place to return a JSON error, turned into text
  // below. The arena ends with it, which is fine because ed_models copies keys and levels into
  // strings.
  const auto shape = [&]() -> json::Result<std::pair<std::uint32_t, Table>> {
    json::Arena arena;
    json::Buffered doc;
    VANTORY_TRY(doc, json::read_document(text, arena));
    json::Fields f;
    VANTORY_TRY(f, json::Fields::match(doc, "struct EffortDefaultsFeed", kFeedFields));
    std::pair<std::uint32_t, Table> out;
    VANTORY_TRY(out.first, f.required(0, json::to_u32));
    VANTORY_TRY(out.second, f.required(1, ed_models));
    return out;
  }();
  if (!shape) return std::unexpected("not the expected JSON: " + shape.error().description);
  const auto& [version, table] = *shape;
  if (version != 1) return std::unexpected(fmt::format("unsupported schemaVersion {}", version));
  // An empty table is refused, so a blank feed cannot replace a good table.
  if (table.empty() || table.size() > kMaxModels)
    return std::unexpected(fmt::format("implausible model count {}", table.size()));
  for (const auto& [id, level] : table) {
    // The bad id is left out of the message; the level error below may name the id because it has
    // passed this check.
    if (!is_model_id(id)) return std::unexpected(std::string("malformed model id"));
    if (!is_level(level)) return std::unexpected(fmt::format("unknown level for {}", id));
  }
  return std::move(shape->second);
}

std::string cache_document(const Table& table) {
  std::string out;
  json::StringSink sink(out);
  json::Writer w(sink);
  w.begin_object();
  w.key("schemaVersion");
  // Must stay the version parse_feed accepts, or the cache would be refused at the next start.
  w.u64(1);
  w.key("models");
  w.begin_object();
  for (const auto& [id, level] : table) {
    w.key(id);
    w.string(level);
  }
  w.end_object();
  w.end_object();
  return out;
}

Table Held::copy() const {
  // The copy is made under the lock, so the caller can use it without holding the mutex.
  std::lock_guard lock(mutex);
  return table;
}

bool store_if_changed(Held& held, Table table) {
  std::lock_guard lock(held.mutex);
  // Compared and replaced under one lock, so no other writer can get in between.
  if (held.table == table) return false;
  held.table = std::move(table);
  return true;
}

std::string feed_url() {
  auto value = vantory_names::env::var("EFFORT_DEFAULTS_URL");
  if (value && value->size() >= 8 && value->starts_with("https://")) return std::move(*value);
  return std::string(kBuiltInFeedUrl);
}

void fetch_round(Held& held, const LoopConfig& config, const std::optional<std::filesystem::path>& cache,
                 const std::atomic<bool>* cancel) {
  const auto started = std::chrono::steady_clock::now();
  const std::string url = feed_url();
  auto command = spawn_gate::command(config.curl);
  // The options keep redirects on HTTPS too, and -f makes curl fail on HTTP errors, so a 404 shows
  // up as "curl exit 22" and its error page is not parsed.
  command.args({"-fsS", "--max-time", "10", "--max-filesize", "65536", "--proto", "=https", "--proto-redir",
                "=https", "-H", "Accept: application/json", "-A", "vantory/0.1.0"});
  command.arg(url);
  subprocess::CaptureBudget budget;
  budget.timeout = config.run_limit;
  budget.grace = std::chrono::milliseconds(1000);
  budget.stdout_cap = kMaxFeedBytes + 1;  // one more byte tells the parser it was too large
  budget.stderr_cap = 4096;
  const auto run = subprocess::capture_until(command, "", budget, cancel);
  // Tested before the result is judged, so a stop is not logged as a failed fetch; a download that
  // finished just then is dropped as well.
  if (cancel != nullptr && cancel->load(std::memory_order_acquire)) return;
  std::string reason;
  if (!run) {
    reason = run.error().kind == subprocess::CaptureError::Kind::TimedOut
                 ? "curl exit signal"
                 : "curl did not start: " + run.error().describe();
  } else if (!run->status.success()) {
    const auto code = run->status.code();
    reason = code ? fmt::format("curl exit {}", *code) : std::string("curl exit signal");
  } else if (!vantory_names::is_valid_utf8(run->stdout_bytes)) {
    reason = "response is not UTF-8";
  }
  if (!reason.empty()) {
    applog::warn("effort_defaults.fetch_failed",
                 fmt::format("reason={} duration_ms={}", enginelog::escaped(reason), ed_elapsed_ms(started)));
    // Failed rounds leave the held table and the cache as they were; the next round tries again.
    return;
  }
  auto table = parse_feed(run->stdout_bytes);
  if (!table) {
    applog::warn("effort_defaults.invalid",
                 fmt::format("reason={} bytes={}", enginelog::escaped(table.error()), run->stdout_bytes.size()));
    return;
  }
  const std::size_t models = table->size();
  // Taken before the move below, because the cache and the emit still need the table.
  const Table copy = *table;
  const bool changed = store_if_changed(held, std::move(*table));
  applog::info("effort_defaults.fetched",
               fmt::format("models={} changed={} duration_ms={}", models, changed, ed_elapsed_ms(started)));
  if (!changed) return;
  if (cache) {
    // A failed cache write is only logged, and the table is still emitted.
    if (auto written = ed_write_cache(*cache, cache_document(copy)); !written)
      applog::warn("effort_defaults.cache_write_failed", "err=" + enginelog::escaped(written.error()));
  }
  if (config.emit) {
    if (auto emitted = config.emit(copy); !emitted)
      applog::warn("effort_defaults.emit_failed", "err=" + enginelog::escaped(emitted.error()));
  }
}

void run_refresh_loop(Held& held, const LoopConfig& config, std::stop_token stop) {
  std::optional<std::filesystem::path> cache;
  // With no data_dir function, or none returned by it, the loop runs without a cache.
  if (config.data_dir) {
    if (auto dir = config.data_dir()) cache = *dir / kCacheName;
  }
  if (cache) {
    if (const auto text = kit::read_regular_file(*cache)) {
      // An unreadable or invalid cache is skipped silently, since the first fetch follows at once.
      if (auto table = parse_feed(*text)) {
        applog::info("effort_defaults.cache_loaded", fmt::format("models={}", table->size()));
        const Table copy = *table;
        if (store_if_changed(held, std::move(*table)) && config.emit) (void)config.emit(copy);
      }
    }
  }
  std::atomic<bool> cancel{false};
  // Declared after `cancel`, so it is destroyed first and cannot write to a dead flag. If the stop
  // was already requested, the callback runs right here.
  const std::stop_callback on_stop(stop, [&cancel] { cancel.store(true, std::memory_order_release); });
  // The first round runs without waiting, and on_round is called after failed and cancelled rounds
  // too.
  do {
    fetch_round(held, config, cache, &cancel);
    if (config.on_round) config.on_round();
  } while (stop_wait::wait_or_stop(stop, config.interval));
}

}  // namespace effort_defaults
