/*
 * Holds the rules of the updater's state machine: events go in through transition, which logs
 * them, changes UpdateStatus where the current state allows it, and hands the new status to a
 * callback as JSON. The archive's bytes travel beside the status in pending_archive, so they do
 * not appear in the JSON. The log reads the state before the change, because versions are taken
 * from there. The time functions produce the RFC 3339 text that events and statuses carry.
 */
#include "app/app_update/status.hpp"

#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "app/log_safe/log_safe.hpp"
#include "kit/civil_time.hpp"
#include "kit/spawn_gate.hpp"

namespace app_update {
namespace {

// Merges several lambdas into one callable for std::visit, which picks the one matching the held
// type. The visits here have no catch-all lambda, so a new event or state without its own handler
// fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;


void quoted(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the `< 0x20` test as
    // control characters; the cast prevents that.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20) {
      out += fmt::format("\\u{:04x}", u);
    } else {
      out += c;
    }
  }
  out += '"';
}

// Starts with a comma, so the object must already have its first member. The key is written
// unescaped and has to be a plain literal.
void member(std::string& out, std::string_view key, std::string_view value) {
  out += ",\"";
  out += key;
  out += "\":";
  quoted(out, value);
}
// An empty optional is written as null, not left out, so the key is present either way.
void member(std::string& out, std::string_view key, const std::optional<std::string>& value) {
  if (value) return member(out, key, std::string_view(*value));
  out += ",\"";
  out += key;
  out += "\":null";
}

// Ends with a space when there is a reason and is empty otherwise, so the log line needs no
// separate case.
std::string reason_prefix(const std::optional<FailReason>& reason) {
  return reason ? fmt::format("reason={} ", reason_name(*reason)) : std::string();
}

// Must run before the state changes and before the event's strings are moved out: a Downloaded
// event carries no version, so it is read from the Downloading state still in place. An event that
// transition then ignores is logged as well, with "?" if the state holds no version.
void log_event(const UpdateStatus& status, const UpdateEvent& ev) {
  auto log = [](const std::string& line) { spawn_gate::log_line(line); };
  std::visit(Overloaded{
                 [&](const event::CheckStarted&) { log("[vantory] INFO update.check_started current=" + status.current); },
                 [&](const event::UpToDate& e) {
                   log(fmt::format("[vantory] INFO update.up_to_date current={} checked_at={}", status.current,
                                   e.checked_at));
                 },
                 [&](const event::Available& e) { log("[vantory] INFO update.available version=" + shell::log_safe(e.version)); },
                 [&](const event::Progress&) {},
                 [&](const event::Downloaded& e) {
                   const auto* d = std::get_if<status::Downloading>(&status.state);
                   const std::string version = d ? shell::log_safe(d->version) : "?";
                   log(fmt::format("[vantory] INFO update.download_finished version={} bytes={} duration_ms={}", version,
                                   e.archive.size(), e.duration_ms));
                   log("[vantory] INFO update.ready version=" + version);
                 },
                 [&](const event::Failed& e) {
                   // Failed checks and downloads are warnings, while a failed install is logged as
                   // an error.
                   const char* what = e.stage == UpdateStage::Check      ? "WARN update.check_failed"
                                      : e.stage == UpdateStage::Download ? "WARN update.download_failed"
                                                                         : "ERROR update.install_failed";
                   log(fmt::format("[vantory] {} {}err={}", what, reason_prefix(e.reason), shell::log_safe(e.message)));
                 },
                 [&](const event::InstallStarted&) {
                   const auto* r = std::get_if<status::Ready>(&status.state);
                   log("[vantory] INFO update.install_started version=" + (r ? shell::log_safe(r->version) : "?"));
                 },
             },
             ev);
}

}  // namespace

// These names go into the status JSON, so changing one changes what its readers receive.
std::string_view stage_name(UpdateStage stage) {
  switch (stage) {
    case UpdateStage::Check: return "check";
    case UpdateStage::Download: return "download";
    case UpdateStage::Install: return "install";
  }
  return "check";
}

// Used for both the JSON and the log, which keeps the two spellings the same.
std::string_view reason_name(FailReason reason) {
  switch (reason) {
    case FailReason::WrongChannel: return "wrongChannel";
    case FailReason::Timeout: return "timeout";
    case FailReason::TooLarge: return "tooLarge";
  }
  return "timeout";
}

// Writes "state" first, without a comma, then lets member append the rest. The string_view casts
// are needed: a std::string converts equally well to both overloads of member, and the call would
// be ambiguous.
std::string status_json(const UpdateStatus& s) {
  std::string out = "{\"state\":";
  std::visit(Overloaded{
                 [&](const status::Disabled&) { out += "\"disabled\""; member(out, "current", std::string_view(s.current)); },
                 [&](const status::Idle&) { out += "\"idle\""; member(out, "current", std::string_view(s.current)); },
                 [&](const status::Checking&) { out += "\"checking\""; member(out, "current", std::string_view(s.current)); },
                 [&](const status::UpToDate& u) {
                   out += "\"upToDate\"";
                   member(out, "current", std::string_view(s.current));
                   member(out, "checkedAt", std::string_view(u.checked_at));
                 },
                 [&](const status::Downloading& d) {
                   out += "\"downloading\"";
                   member(out, "current", std::string_view(s.current));
                   member(out, "version", std::string_view(d.version));
                   out += fmt::format(",\"downloaded\":{},\"total\":", d.downloaded);
                   // An unknown total is written as null, which keeps it distinct from a total of
                   // 0.
                   out += d.total ? std::to_string(*d.total) : "null";
                 },
                 [&](const status::Ready& r) {
                   out += "\"ready\"";
                   member(out, "current", std::string_view(s.current));
                   member(out, "version", std::string_view(r.version));
                   member(out, "notes", std::string_view(r.notes));
                   member(out, "pubDate", r.pub_date);
                 },
                 [&](const status::Installing& i) {
                   out += "\"installing\"";
                   member(out, "current", std::string_view(s.current));
                   member(out, "version", std::string_view(i.version));
                 },
                 [&](const status::Failed& f) {
                   out += "\"failed\"";
                   member(out, "current", std::string_view(s.current));
                   member(out, "stage", stage_name(f.stage));
                   member(out, "message", std::string_view(f.message));
                   member(out, "checkedAt", f.checked_at);
                   // The name is wrapped in an optional to select the overload that writes null
                   // when there is no reason.
                   member(out, "reason",
                          f.reason ? std::optional<std::string>(std::string(reason_name(*f.reason))) : std::nullopt);
                 },
             },
             s.state);
  out += '}';
  return out;
}

// A check may start from rest or after a finished or failed one. Disabled, a running check, a
// download, a ready update and an install all refuse it.
bool may_start_check(const UpdateStatus& s) {
  return s.is<status::Idle>() || s.is<status::UpToDate>() || s.is<status::Failed>();
}

// Applies one event; handlers return without a change when the event does not fit the state.
// `pending_archive` belongs to the caller and is updated here together with the state. `ev` is
// taken by value so that its strings and the archive can be moved, not copied.
void transition(UpdateStatus& s, std::optional<std::vector<std::uint8_t>>& pending_archive, UpdateEvent ev,
                const std::function<void(const std::string&)>& emit) {
  log_event(s, ev);
  // Taken once before the visit, for the handlers that accept an event from any state but
  // Disabled.
  const bool disabled = s.is<status::Disabled>();
  std::visit(Overloaded{
                 [&](event::CheckStarted&) {
                   if (may_start_check(s)) s.state = status::Checking{};
                 },
                 [&](event::UpToDate& e) {
                   if (!disabled) s.state = status::UpToDate{std::move(e.checked_at)};
                 },
                 [&](event::Available& e) {
                   // Only a running check can lead to a download, so a late or repeated Available
                   // cannot restart one.
                   if (!s.is<status::Checking>()) return;
                   s.state = status::Downloading{std::move(e.version), 0, std::nullopt};
                   // Drops the bytes of an earlier archive, so they cannot be paired with the
                   // version now being downloaded.
                   pending_archive.reset();
                 },
                 [&](event::Progress& e) {
                   auto* d = std::get_if<status::Downloading>(&s.state);
                   if (!d) return;
                   d->downloaded = e.downloaded;
                   // A later event without a total keeps the one already known, so the total does
                   // not fall back to null midway.
                   if (e.total) d->total = e.total;
                 },
                 [&](event::Downloaded& e) {
                   auto* d = std::get_if<status::Downloading>(&s.state);
                   if (!d) return;
                   // `d` points into the state that the next assignment destroys, so the version
                   // is taken out first and `d` must not be used after it.
                   std::string version = std::move(d->version);
                   s.state = status::Ready{std::move(version), std::move(e.notes), std::move(e.pub_date)};
                   // Stored before the callback runs, so a listener told "ready" finds the archive
                   // in place.
                   pending_archive = std::move(e.archive);
                 },
                 [&](event::Failed& e) {
                   if (disabled) return;
                   s.state = status::Failed{e.stage, std::move(e.message), std::move(e.checked_at), e.reason};
                   // A failure at any stage drops the archive, so trying again means a new check
                   // and download.
                   pending_archive.reset();
                 },
                 [&](event::InstallStarted&) {
                   // An install can start only from Ready, and a second InstallStarted changes
                   // nothing. pending_archive is left as it is here.
                   auto* r = std::get_if<status::Ready>(&s.state);
                   if (!r) return;
                   std::string version = std::move(r->version);
                   s.state = status::Installing{std::move(version)};
                 },
             },
             ev);
  // Runs for ignored events too, so the callback may receive the same status twice.
  if (emit) emit(status_json(s));
}

std::string format_rfc3339(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto since = time.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs).count();
  // Times before 1970 leave a negative remainder, because duration_cast rounds toward zero. For
  // -0.25 s, secs is 0 and nanos is -250000000; borrowing one second gives -1 and 750000000,
  // written as 1969-12-31T23:59:59.75Z.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= seconds(1);
  }
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  if (::gmtime_r(&t, &tm) == nullptr) return "1970-01-01T00:00:00Z";
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    // Padding to nine digits keeps the leading zeros: 5000000 ns becomes "005000000" and then
    // ".005". The trimming loop ends because nanos is not 0.
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

std::string now_rfc3339() { return format_rfc3339(std::chrono::system_clock::now()); }

// Checks the text and rewrites it in one form: "2024-05-01t10:00:00.500+02:00" becomes
// "2024-05-01T10:00:00.5+02:00". The offset is kept, not converted to UTC; text that breaks the
// rules gives nullopt.
std::optional<std::string> normalize_rfc3339(std::string_view text) {
  const std::optional<kit::IsoFields> f = kit::read_iso_fields(text, "Tt ");
  if (!f) return std::nullopt;
  // Second 60 is allowed for leap seconds.
  if (f->month < 1 || f->month > 12 || f->day < 1 || f->day > 31 || f->hour > 23 || f->minute > 59 || f->second > 60)
    return std::nullopt;
  // RFC 3339 itself: a fraction of one to nine digits, a zone of "Z" or
  // "+hh:mm" in range, and nothing after it.
  if (f->point && (f->fraction.empty() || f->fraction.size() > 9)) return std::nullopt;
  if (f->zone == kit::IsoZone::none || f->end != text.size()) return std::nullopt;
  if (f->zone == kit::IsoZone::offset && (f->offset_colon != ':' || f->offset_hours > 23 || f->offset_minutes > 59))
    return std::nullopt;
  std::string_view fraction = f->fraction;
  while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", f->year, f->month, f->day, f->hour, f->minute,
                                f->second);
  // A fraction of zeros only is now empty, so its point is dropped as well.
  if (!fraction.empty()) out += fmt::format(".{}", fraction);
  // A zero offset such as "+00:00" is written as "Z", so equal times in UTC get the same text.
  if (f->offset_seconds() == 0) return out + "Z";
  return out + fmt::format("{}{:02}:{:02}", f->zone_mark, f->offset_hours, f->offset_minutes);
}

}  // namespace app_update
