// Dates of the proleptic Gregorian calendar: the one day count (both ways)
// and the one reader of ISO-8601 date-time fields ("2024-05-01T10:00:00.5+02:00").
//
// The reader reads fields, it does not judge them: the texts come from
// different programs (transcripts, journals, status files, the tailnet's
// status), and each caller keeps its own rule of which separators, zones,
// fractions and ranges it takes. Pure; no time zone database, no locale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kit {

// Days since 1970-01-01 (negative before it). A month or day out of its range
// is counted on from the year's March (month 0 is the December before).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

struct CivilDate {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1 to 12
  unsigned day = 1;    // 1 to 31

  bool operator==(const CivilDate&) const = default;
};

// The date of a day count: the inverse of `days_from_civil`.
CivilDate civil_from_days(std::int64_t days);

bool leap_year(std::int64_t year);

// The days of `month` (1 to 12) of `year`.
unsigned days_in_month(std::int64_t year, unsigned month);

enum class IsoZone : std::uint8_t {
  none,    // nothing that reads as a zone follows
  utc,     // "Z" or "z"
  offset,  // a sign, two digits, one byte, two digits
};

// What `read_iso_fields` read, as written.
struct IsoFields {
  std::int64_t year = 0;
  unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
  char separator = 0;          // the byte between the date and the time
  bool point = false;          // a "." followed the seconds
  std::string_view fraction;   // the digits after it (maybe none)
  IsoZone zone = IsoZone::none;
  char zone_mark = 0;          // 'Z' or 'z', or the offset's '+' or '-'
  unsigned offset_hours = 0, offset_minutes = 0;
  char offset_colon = 0;       // the byte between the offset's hours and minutes
  std::size_t end = 0;         // the bytes read; what follows is the caller's

  // The offset east of UTC; 0 without one.
  std::int64_t offset_seconds() const;
  // The fields as seconds since 1970-01-01T00:00:00Z, the fraction left out.
  std::int64_t epoch_seconds() const;
  // The fraction's first `places` digits, padded with zeros: places 3 gives
  // milliseconds, 6 microseconds.
  std::uint64_t fraction_in(unsigned places) const;
};

enum class IsoWidths : std::uint8_t {
  fixed,  // "YYYY-MM-DD?HH:MM:SS": four digits, then two for each field
  loose,  // each of the six numbers one to nine digits
};

// The fields at the start of `text`: year "-" month "-" day, one byte of
// `separators`, hour ":" minute ":" second, then when present a "." and its
// digits, then a zone. None when the date and time up to the seconds are not
// there; the fraction and the zone are read only as far as they read.
std::optional<IsoFields> read_iso_fields(std::string_view text, std::string_view separators,
                                         IsoWidths widths = IsoWidths::fixed);

}  // namespace kit
