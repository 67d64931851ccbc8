/*
 * Converts between calendar dates and day counts from 1970-01-01, and splits ISO-like date-time
 * text into fields that can be turned into epoch seconds. The reader moves one position through
 * the text and checks shape only: a month of 13 passes, so ranges are the caller's to check, for
 * instance with days_in_month. Text after the last field is not refused; its position is left in
 * end.
 */
#include "kit/civil_time.hpp"

#include "kit/decimal.hpp"

namespace kit {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Exactly `n` digits at `at`, or with `n` 0 a run of one to nine; `at` is
// moved past them.
std::optional<unsigned> number_at(std::string_view s, std::size_t& at, std::size_t n) {
  std::size_t end = at + n;
  if (n == 0) {
    while (end < s.size() && is_digit(s[end])) ++end;
    // Nine digits at most, so the value fits an unsigned.
    if (end - at > 9) return std::nullopt;
  }
  const std::optional<std::int64_t> v = parse_decimal_range(s, at, end);
  if (!v) return std::nullopt;
  at = end;
  return static_cast<unsigned>(*v);
}

bool byte_at(std::string_view s, std::size_t& at, char c) {
  if (at >= s.size() || s[at] != c) return false;
  ++at;
  return true;
}

}  // namespace

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // Years are counted from March, which puts the leap day last. For 1970-01-01, y is 1969, era 4,
  // yoe 369, mp 10 and doy 306; doe is 135080, and 584388 + 135080 - 719468 gives 0.
  const std::int64_t y = month <= 2 ? year - 1 : year;
  // Division truncates toward zero, so negative years are shifted to round down: -1 lands in era
  // -1 with yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;  // [0, 399]
  const std::int64_t mp = month > 2 ? static_cast<std::int64_t>(month) - 3 : static_cast<std::int64_t>(month) + 9;
  const std::int64_t doy = (153 * mp + 2) / 5 + static_cast<std::int64_t>(day) - 1;  // [0, 365] for a real date
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;                    // [0, 146096]
  return era * 146'097 + doe - 719'468;
}

CivilDate civil_from_days(std::int64_t days) {
  days += 719'468;
  const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
  const std::int64_t doe = days - era * 146'097;                                  // [0, 146096]
  // Takes the leap days out before dividing. The last term matters on the final day of an era:
  // 146096 becomes 145999, which gives year 399 and not 400.
  const std::int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;  // [0, 399]
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);               // [0, 365]
  const std::int64_t mp = (5 * doy + 2) / 153;                                    // [0, 11]
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

bool leap_year(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // No day from 1 up fits in 0, so a bad month fails a day check as well.
  if (month < 1 || month > 12) return 0;
  return kDays[month - 1] + (month == 2 && leap_year(year) ? 1 : 0);
}

std::int64_t IsoFields::offset_seconds() const {
  // Text without a zone is counted as UTC.
  if (zone != IsoZone::offset) return 0;
  const std::int64_t s =
      static_cast<std::int64_t>(offset_hours) * 3'600 + static_cast<std::int64_t>(offset_minutes) * 60;
  return zone_mark == '-' ? -s : s;
}

std::int64_t IsoFields::epoch_seconds() const {
  return days_from_civil(year, month, day) * 86'400 + static_cast<std::int64_t>(hour) * 3'600 +
         static_cast<std::int64_t>(minute) * 60 + static_cast<std::int64_t>(second) - offset_seconds();
}

// Pads or cuts to the asked places: "25" in 3 places is 250, "123456" is 123. Up to 19 places fit
// the result.
std::uint64_t IsoFields::fraction_in(unsigned places) const {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < places; ++i) {
    v = v * 10 + (i < fraction.size() ? static_cast<std::uint64_t>(fraction[i] - '0') : 0);
  }
  return v;
}

std::optional<IsoFields> read_iso_fields(std::string_view s, std::string_view separators, IsoWidths widths) {
  const bool fixed = widths == IsoWidths::fixed;
  const std::size_t two = fixed ? 2 : 0;
  IsoFields f;
  std::size_t at = 0;
  const auto year = number_at(s, at, fixed ? 4 : 0);
  if (!year || !byte_at(s, at, '-')) return std::nullopt;
  const auto month = number_at(s, at, two);
  if (!month || !byte_at(s, at, '-')) return std::nullopt;
  const auto day = number_at(s, at, two);
  if (!day || at >= s.size() || separators.find(s[at]) == std::string_view::npos) return std::nullopt;
  f.separator = s[at++];
  const auto hour = number_at(s, at, two);
  if (!hour || !byte_at(s, at, ':')) return std::nullopt;
  const auto minute = number_at(s, at, two);
  if (!minute || !byte_at(s, at, ':')) return std::nullopt;
  const auto second = number_at(s, at, two);
  if (!second) return std::nullopt;
  f.year = *year;
  f.month = *month;
  f.day = *day;
  f.hour = *hour;
  f.minute = *minute;
  f.second = *second;
  // A point with no digits after it is accepted, with an empty fraction.
  if (byte_at(s, at, '.')) {
    f.point = true;
    const std::size_t first = at;
    while (at < s.size() && is_digit(s[at])) ++at;
    f.fraction = s.substr(first, at - first);
  }
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    f.zone = IsoZone::utc;
    f.zone_mark = s[at++];
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-') && at + 6 <= s.size()) {
    std::size_t hours_at = at + 1;
    std::size_t minutes_at = at + 4;
    const auto oh = number_at(s, hours_at, 2);
    const auto om = number_at(s, minutes_at, 2);
    // If either number fails, the position stays on the sign and the zone stays unset. The
    // character between them is not checked, only handed over in offset_colon.
    if (oh && om) {
      f.zone = IsoZone::offset;
      f.zone_mark = s[at];
      f.offset_hours = *oh;
      f.offset_minutes = *om;
      f.offset_colon = s[at + 3];
      at += 6;
    }
  }
  f.end = at;
  return f;
}

}  // namespace kit
