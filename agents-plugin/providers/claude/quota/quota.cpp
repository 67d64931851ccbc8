#include "agents-plugin/providers/claude/quota/quota.hpp"

#include <limits>
#include <utility>

#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"

namespace quota {
namespace {

using json::Field;
using json::Presence;

constexpr Field kSnapshotFields[] = {
    {"fiveHour", Presence::optional},
    {"sevenDay", Presence::optional},
    {"scoped", Presence::optional},
    {"ageMs", Presence::defaulted},
};
constexpr Field kWindowFields[] = {
    {"percent", Presence::required},
    {"resetsAt", Presence::optional},
    {"label", Presence::optional},
};

// Any number, integers converted. The writer puts null for a value that is
// not finite, so null reads as NaN: refusing it would fail the whole cache
// the application wrote itself.
json::Result<double> to_percent(const json::Buffered& v) {
  switch (v.kind()) {
    case json::Kind::uint: return static_cast<double>(v.as_uint());
    case json::Kind::sint: return static_cast<double>(v.as_sint());
    case json::Kind::real: return v.as_real();
    case json::Kind::null: return std::numeric_limits<double>::quiet_NaN();
    default: return std::unexpected(json::wrong_type(v, "f64"));
  }
}

json::Result<QuotaWindow> read_window(const json::Buffered& v) {
  json::Fields f;
  VANTORY_TRY(f, json::Fields::match(v, "struct QuotaWindow", kWindowFields));
  QuotaWindow w;
  VANTORY_TRY(w.percent, f.required(0, to_percent));
  VANTORY_TRY(w.resets_at, f.optional(1, json::to_string));
  VANTORY_TRY(w.label, f.optional(2, json::to_string));
  return w;
}

}  // namespace

void write_optional_snapshot(std::string& out, const std::optional<QuotaSnapshot>& snapshot) {
  json::StringSink sink(out);
  json::Writer w(sink);
  if (!snapshot) {
    w.null();
    return;
  }
  w.begin_object();
  write_window_member(w, "fiveHour", snapshot->five_hour);
  write_window_member(w, "sevenDay", snapshot->seven_day);
  write_window_member(w, "scoped", snapshot->scoped);
  w.key("ageMs");
  w.u64(snapshot->age_ms);
  w.end_object();
}

json::Result<std::optional<QuotaWindow>> read_optional_window(const json::Buffered& value) {
  if (value.is_null()) return std::nullopt;
  QuotaWindow w;
  VANTORY_TRY(w, read_window(value));
  return std::optional(std::move(w));
}

json::Result<std::optional<QuotaSnapshot>> read_optional_snapshot(const json::Buffered& value) {
  if (value.is_null()) return std::nullopt;
  json::Fields f;
  VANTORY_TRY(f, json::Fields::match(value, "struct QuotaSnapshot", kSnapshotFields));
  QuotaSnapshot s;
  VANTORY_TRY(s.five_hour, f.optional(0, read_window));
  VANTORY_TRY(s.seven_day, f.optional(1, read_window));
  VANTORY_TRY(s.scoped, f.optional(2, read_window));
  VANTORY_TRY(s.age_ms, f.defaulted(3, json::to_u64, std::uint64_t{0}));
  return std::optional(std::move(s));
}

json::Result<std::optional<QuotaSnapshot>> read_optional_snapshot(std::string_view text) {
  json::Arena arena;
  json::Buffered value;
  VANTORY_TRY(value, json::read_document(text, arena));
  return read_optional_snapshot(value);
}

}  // namespace quota
