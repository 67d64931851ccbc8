#include "app/app_update/status.hpp"

#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "app/log_safe.hpp"
#include "kit/spawn_gate.hpp"

namespace app_update {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;


void quoted(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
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

void member(std::string& out, std::string_view key, std::string_view value) {
  out += ",\"";
  out += key;
  out += "\":";
  quoted(out, value);
}
void member(std::string& out, std::string_view key, const std::optional<std::string>& value) {
  if (value) return member(out, key, std::string_view(*value));
  out += ",\"";
  out += key;
  out += "\":null";
}

std::string reason_prefix(const std::optional<FailReason>& reason) {
  return reason ? fmt::format("reason={} ", reason_name(*reason)) : std::string();
}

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

std::string_view stage_name(UpdateStage stage) {
  switch (stage) {
    case UpdateStage::Check: return "check";
    case UpdateStage::Download: return "download";
    case UpdateStage::Install: return "install";
  }
  return "check";
}

std::string_view reason_name(FailReason reason) {
  switch (reason) {
    case FailReason::WrongChannel: return "wrongChannel";
    case FailReason::Timeout: return "timeout";
    case FailReason::TooLarge: return "tooLarge";
  }
  return "timeout";
}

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
                   member(out, "reason",
                          f.reason ? std::optional<std::string>(std::string(reason_name(*f.reason))) : std::nullopt);
                 },
             },
             s.state);
  out += '}';
  return out;
}

bool may_start_check(const UpdateStatus& s) {
  return s.is<status::Idle>() || s.is<status::UpToDate>() || s.is<status::Failed>();
}

void transition(UpdateStatus& s, std::optional<std::vector<std::uint8_t>>& pending_archive, UpdateEvent ev,
                const std::function<void(const std::string&)>& emit) {
  log_event(s, ev);
  const bool disabled = s.is<status::Disabled>();
  std::visit(Overloaded{
                 [&](event::CheckStarted&) {
                   if (may_start_check(s)) s.state = status::Checking{};
                 },
                 [&](event::UpToDate& e) {
                   if (!disabled) s.state = status::UpToDate{std::move(e.checked_at)};
                 },
                 [&](event::Available& e) {
                   if (!s.is<status::Checking>()) return;
                   s.state = status::Downloading{std::move(e.version), 0, std::nullopt};
                   pending_archive.reset();
                 },
                 [&](event::Progress& e) {
                   auto* d = std::get_if<status::Downloading>(&s.state);
                   if (!d) return;
                   d->downloaded = e.downloaded;
                   if (e.total) d->total = e.total;
                 },
                 [&](event::Downloaded& e) {
                   auto* d = std::get_if<status::Downloading>(&s.state);
                   if (!d) return;
                   std::string version = std::move(d->version);
                   s.state = status::Ready{std::move(version), std::move(e.notes), std::move(e.pub_date)};
                   pending_archive = std::move(e.archive);
                 },
                 [&](event::Failed& e) {
                   if (disabled) return;
                   s.state = status::Failed{e.stage, std::move(e.message), std::move(e.checked_at), e.reason};
                   pending_archive.reset();
                 },
                 [&](event::InstallStarted&) {
                   auto* r = std::get_if<status::Ready>(&s.state);
                   if (!r) return;
                   std::string version = std::move(r->version);
                   s.state = status::Installing{std::move(version)};
                 },
             },
             ev);
  if (emit) emit(status_json(s));
}

std::string format_rfc3339(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto since = time.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs).count();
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
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

std::string now_rfc3339() { return format_rfc3339(std::chrono::system_clock::now()); }

std::optional<std::string> normalize_rfc3339(std::string_view text) {
  auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    if (at + n > text.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  auto at = [&](std::size_t i, std::string_view set) { return i < text.size() && set.find(text[i]) != std::string_view::npos; };
  const auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2), hour = digits(11, 2), minute = digits(14, 2),
             second = digits(17, 2);
  if (!year || !month || !day || !hour || !minute || !second || !at(4, "-") || !at(7, "-") || !at(10, "Tt ") ||
      !at(13, ":") || !at(16, ":")) {
    return std::nullopt;
  }
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  std::size_t i = 19;
  std::string frac;
  if (at(i, ".")) {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') frac += text[i++];
    if (frac.empty() || frac.size() > 9) return std::nullopt;
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
  }
  std::string offset;
  if (at(i, "Zz")) {
    offset = "Z";
    ++i;
  } else if (at(i, "+-")) {
    const char sign = text[i];
    const auto oh = digits(i + 1, 2), om = digits(i + 4, 2);
    if (!oh || !om || !at(i + 3, ":") || *oh > 23 || *om > 59) return std::nullopt;
    offset = (*oh == 0 && *om == 0) ? "Z" : fmt::format("{}{:02}:{:02}", sign, *oh, *om);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", *year, *month, *day, *hour, *minute, *second);
  if (!frac.empty()) out += "." + frac;
  return out + offset;
}

}  // namespace app_update
