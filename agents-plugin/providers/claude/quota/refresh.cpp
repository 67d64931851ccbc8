#include "agents-plugin/providers/claude/quota/refresh.hpp"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "agents-plugin/base/applog/applog.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "kit/capture.hpp"
#include "kit/clock.hpp"
#include "kit/decimal.hpp"
#include "kit/env_millis.hpp"
#include "kit/posix_file.hpp"
#include "kit/spawn_gate.hpp"

namespace quota {
namespace {

using json::Field;
using json::Presence;

constexpr std::string_view kStatusMarker = "\nvantory_http_status=";

constexpr Field kSharedFields[] = {
    {"fetchedAtMs", Presence::optional},  {"retryAfterMs", Presence::optional},
    {"failures", Presence::defaulted},    {"attemptedAtMs", Presence::optional},
    {"snapshot", Presence::optional},
};

std::optional<std::string> qr_text(const json::Buffered* v) {
  if (v == nullptr || v->kind() != json::Kind::string) return std::nullopt;
  return std::string(v->as_string());
}

std::optional<double> qr_number(const json::Buffered* v) {
  if (v == nullptr) return std::nullopt;
  switch (v->kind()) {
    case json::Kind::uint: return static_cast<double>(v->as_uint());
    case json::Kind::sint: return static_cast<double>(v->as_sint());
    case json::Kind::real: return v->as_real();
    default: return std::nullopt;
  }
}

json::Result<std::optional<QuotaSnapshot>> qr_snapshot(const json::Buffered& v) { return read_optional_snapshot(v); }

void qr_optional_u64(json::Writer<json::StringSink>& w, std::string_view key, const std::optional<std::uint64_t>& v) {
  w.key(key);
  if (v) w.u64(*v);
  else w.null();
}

// The access token of a credentials document, trimmed; none when there is
// none. A token with a control character is refused too: curl turns the
// escaped line breaks of its configuration back into line breaks, and one
// inside a header value would add headers of the document's choosing.
std::optional<std::string> qr_token(const std::optional<std::string>& document) {
  if (!document) return std::nullopt;
  json::Arena arena;
  const auto doc = json::read_document(*document, arena);
  if (!doc || doc->kind() != json::Kind::object) return std::nullopt;
  const json::Buffered* oauth = member(*doc, "claudeAiOauth");
  if (oauth == nullptr || oauth->kind() != json::Kind::object) return std::nullopt;
  auto token = qr_text(member(*oauth, "accessToken"));
  if (!token) return std::nullopt;
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const std::size_t first = token->find_first_not_of(kSpace);
  if (first == std::string::npos) return std::nullopt;
  std::string trimmed = token->substr(first, token->find_last_not_of(kSpace) - first + 1);
  for (const char c : trimmed) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  return trimmed;
}

// A value between the double quotes of a curl configuration line.
std::string qr_config_quoted(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  for (const char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

struct Response {
  Outcome outcome = Outcome::unreachable;
  std::optional<QuotaSnapshot> snapshot;
  std::uint32_t status = 0;  // refused: the HTTP status
};

Response qr_request(const std::string& token, const RefreshConfig& config) {
  auto command = spawn_gate::command(config.curl);
  command.args({"-sS", "--max-time", "4", "-w", "\nvantory_http_status=%{http_code}\n", "-K", "-"});
  command.arg(config.endpoint);
  const std::string headers = "header = \"" + qr_config_quoted("Authorization: Bearer " + token) + "\"\n" +
                              "header = \"" + qr_config_quoted("anthropic-beta: oauth-2025-04-20") + "\"\n";
  subprocess::CaptureBudget budget;
  budget.timeout = config.run_limit;
  budget.grace = std::chrono::milliseconds(1000);
  budget.stdout_cap = 1 << 20;
  budget.stderr_cap = 4096;
  auto run = subprocess::capture_until(command, headers, budget);
  Response r;
  if (!run || !run->stdin_complete || !run->status.success()) return r;
  std::string_view body = run->stdout_bytes;
  if (const std::size_t at = body.rfind(kStatusMarker); at != std::string_view::npos) {
    std::string_view status = body.substr(at + kStatusMarker.size());
    if (!status.empty() && status.back() == '\n') status.remove_suffix(1);
    const auto code = kit::parse_unsigned(status, 65'535);
    if (code) {
      if (*code < 200 || *code > 299) {
        r.outcome = Outcome::refused;
        r.status = static_cast<std::uint32_t>(*code);
        return r;
      }
      body = body.substr(0, at);
    }
  }
  r.snapshot = parse_limits(body);
  r.outcome = r.snapshot ? Outcome::ok : Outcome::unparsed;
  return r;
}

std::string_view qr_outcome_name(Outcome outcome) {
  switch (outcome) {
    case Outcome::ok: return "ok";
    case Outcome::no_token: return "no-token";
    case Outcome::unreachable: return "unreachable";
    case Outcome::refused: return "refused";
    case Outcome::unparsed: return "unparsed";
  }
  return "unparsed";
}

// The record written to the shared file: the entry's, with the newer parts
// of the file's record taken instead.
SharedCache qr_record_to_write(const Cache& entry, const std::optional<SharedCache>& file, std::uint64_t now) {
  SharedCache out{entry.fetched_at, entry.retry_after, entry.failures, entry.attempted_at, entry.snapshot};
  if (!file) return out;
  if (file->fetched_at_ms) {
    const std::uint64_t f = *file->fetched_at_ms;
    const std::uint64_t age = now > f ? now - f : 0;
    if (age <= kMaxAdoptAgeMs && (!entry.fetched_at || *entry.fetched_at < f)) {
      out.fetched_at_ms = f;
      out.snapshot = file->snapshot;
    }
  }
  if (file->attempted_at_ms && (!entry.attempted_at || *entry.attempted_at < *file->attempted_at_ms)) {
    out.retry_after_ms = file->retry_after_ms;
    out.failures = file->failures;
    out.attempted_at_ms = file->attempted_at_ms;
  }
  return out;
}

// Replaces `path` through "<name>.tmp<pid>" beside it; silent on failure.
void qr_write_shared(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::path tmp = path;
  tmp.replace_extension("tmp" + std::to_string(::getpid()));
  (void)kit::replace_through(path, tmp, bytes);
}

}  // namespace

Cache& Caches::entry(std::string_view key) {
  auto it = entries.find(key);
  if (it == entries.end()) it = entries.emplace(std::string(key), Cache{}).first;
  return it->second;
}

Caches& caches() {
  static auto& map = *new Caches;
  return map;
}

std::optional<QuotaSnapshot> parse_limits(std::string_view body) {
  json::Arena arena;
  const auto doc = json::read_document(body, arena);
  if (!doc || doc->kind() != json::Kind::object) return std::nullopt;
  const json::Buffered* limits = member(*doc, "limits");
  if (limits == nullptr || limits->kind() != json::Kind::array) return std::nullopt;
  QuotaSnapshot snapshot;
  for (const json::Buffered& item : limits->items()) {
    if (item.kind() != json::Kind::object) continue;
    const auto percent = qr_number(member(item, "percent"));
    if (!percent) continue;
    QuotaWindow window{*percent, qr_text(member(item, "resets_at")), std::nullopt};
    const auto kind = qr_text(member(item, "kind"));
    if (kind == "session") {
      snapshot.five_hour = std::move(window);
    } else if (kind == "weekly_all") {
      snapshot.seven_day = std::move(window);
    } else if (kind == "weekly_scoped") {
      const json::Buffered* scope = member(item, "scope");
      const json::Buffered* model = scope != nullptr ? member(*scope, "model") : nullptr;
      if (model != nullptr) window.label = qr_text(member(*model, "display_name"));
      snapshot.scoped = std::move(window);
    }
  }
  return snapshot;
}

std::string shared_cache_json(const SharedCache& record) {
  std::string out;
  json::StringSink sink(out);
  json::Writer w(sink);
  w.begin_object();
  qr_optional_u64(w, "fetchedAtMs", record.fetched_at_ms);
  qr_optional_u64(w, "retryAfterMs", record.retry_after_ms);
  w.key("failures");
  w.u64(record.failures);
  qr_optional_u64(w, "attemptedAtMs", record.attempted_at_ms);
  w.key("snapshot");
  std::string snapshot;
  write_optional_snapshot(snapshot, record.snapshot);
  w.raw(snapshot);
  w.end_object();
  return out;
}

std::optional<SharedCache> read_shared_cache(const std::filesystem::path& path) {
  const auto text = kit::read_regular_file(path);
  if (!text) return std::nullopt;
  json::Arena arena;
  const auto doc = json::read_document(*text, arena);
  if (!doc) return std::nullopt;
  const auto fields = json::Fields::match(*doc, "struct SharedCache", kSharedFields);
  if (!fields) return std::nullopt;
  SharedCache r;
  auto fetched = fields->optional(0, json::to_u64);
  auto retry = fields->optional(1, json::to_u64);
  auto failures = fields->defaulted(2, json::to_u32, std::uint32_t{0});
  auto attempted = fields->optional(3, json::to_u64);
  if (!fetched || !retry || !failures || !attempted) return std::nullopt;
  if (const json::Buffered* snapshot = fields->get(4)) {
    auto read = qr_snapshot(*snapshot);
    if (!read) return std::nullopt;
    r.snapshot = std::move(*read);
  }
  r.fetched_at_ms = *fetched;
  r.retry_after_ms = *retry;
  r.failures = *failures;
  r.attempted_at_ms = *attempted;
  return r;
}

void merge_shared(Cache& entry, const SharedCache& record, std::uint64_t now_ms) {
  const Instant now = std::chrono::steady_clock::now();
  if (record.fetched_at_ms) {
    const std::uint64_t f = *record.fetched_at_ms;
    const std::uint64_t age = now_ms > f ? now_ms - f : 0;
    if (age <= kMaxAdoptAgeMs && (!entry.fetched_at || *entry.fetched_at < f)) {
      entry.fetched_at = f;
      entry.snapshot = record.snapshot;
      entry.fetched_instant = now - std::chrono::milliseconds(age);
    }
  }
  const std::optional<std::uint64_t> retry_before = entry.retry_after;
  if (record.attempted_at_ms && (!entry.attempted_at || *entry.attempted_at < *record.attempted_at_ms)) {
    entry.attempted_at = record.attempted_at_ms;
    entry.failures = record.failures;
    entry.retry_after = record.retry_after_ms;
  }
  if (!entry.retry_after) {
    entry.retry_instant.reset();
  } else if (entry.retry_after != retry_before) {
    const std::uint64_t r = *entry.retry_after;
    entry.retry_instant = r > now_ms ? now + std::chrono::milliseconds(r - now_ms) : now;
  }
}

std::chrono::milliseconds backoff_wait(const RefreshConfig& config, Outcome outcome, std::uint32_t failures_before) {
  const Backoff& b = outcome == Outcome::refused ? config.refused : config.soft;
  const auto grown = b.base * (std::int64_t{1} << std::min<std::uint32_t>(failures_before, 16));
  return std::min(grown, b.cap);
}

Outcome refresh(Caches& caches, const std::string& key, const std::optional<std::filesystem::path>& explicit_dir,
                const std::optional<std::filesystem::path>& shared_path, const RefreshConfig& config) {
  const std::shared_ptr<const CredentialStores> stores =
      config.stores ? config.stores : std::make_shared<const RealStores>();
  const auto token = qr_token(read_credentials(*stores, explicit_dir));
  Response response;
  if (!token) response.outcome = Outcome::no_token;
  else response = qr_request(*token, config);

  std::lock_guard lock(caches.mutex);
  Cache& entry = caches.entry(key);
  const std::uint64_t now_ms = kit::now_ms();
  const Instant now = std::chrono::steady_clock::now();
  entry.refreshing = false;
  entry.attempted_at = now_ms;
  if (response.outcome == Outcome::ok) {
    const QuotaSnapshot& s = *response.snapshot;
    applog::info("gui.quota", fmt::format("outcome=ok token=present five_hour={} seven_day={} scoped={}",
                                          s.five_hour.has_value(), s.seven_day.has_value(), s.scoped.has_value()));
    entry.snapshot = std::move(response.snapshot);
    entry.fetched_at = now_ms;
    entry.fetched_instant = now;
    entry.retry_after.reset();
    entry.retry_instant.reset();
    entry.failures = 0;
  } else {
    const auto wait = backoff_wait(config, response.outcome, entry.failures);
    if (entry.failures < std::numeric_limits<std::uint32_t>::max()) ++entry.failures;
    entry.retry_instant = now + wait;
    entry.retry_after = now_ms + static_cast<std::uint64_t>(wait.count());
    const std::string suffix = response.outcome == Outcome::refused ? fmt::format(" status={}", response.status) : "";
    applog::write(response.outcome == Outcome::no_token ? applog::Level::info : applog::Level::warn, "gui.quota",
                  fmt::format("outcome={}{} token={} failures={} retry_in_s={}", qr_outcome_name(response.outcome),
                              suffix, response.outcome == Outcome::no_token ? "absent" : "present", entry.failures,
                              std::chrono::duration_cast<std::chrono::seconds>(wait).count()));
  }
  if (shared_path) {
    const SharedCache record = qr_record_to_write(entry, read_shared_cache(*shared_path), now_ms);
    qr_write_shared(*shared_path, shared_cache_json(record));
  }
  return response.outcome;
}

RefreshConfig app_refresh_config() {
  RefreshConfig config;
  config.refused.base = kit::millis_from_env("QUOTA_REFUSED_BACKOFF_MS", config.refused.base);
  return config;
}

void spawn_refresh(std::string key, std::optional<std::filesystem::path> explicit_dir,
                   std::optional<std::filesystem::path> shared_path, RefreshConfig config) {
  const std::string entry_key = key;
  try {
    std::thread([key = std::move(key), dir = std::move(explicit_dir), shared = std::move(shared_path),
                 config = std::move(config)] { refresh(caches(), key, dir, shared, config); })
        .detach();
  } catch (const std::system_error&) {
    // No thread: the entry must not stay marked as refreshing for ever.
    std::lock_guard lock(caches().mutex);
    caches().entry(entry_key).refreshing = false;
  }
}

}  // namespace quota
